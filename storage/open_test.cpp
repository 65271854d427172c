// Open: every header check with its error number, the not-closed marker,
// the share locks; close leaves an unchanged file untouched.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "storage/file_io.h"
#include "storage/files.h"
#include "storage/records.h"
#include "storage/storage_testing.h"

namespace storage {
namespace {

using testing::ReadFileBytes;
using testing::U32At;
using testing::WriteFileBytes;

// Each test starts from three closed files: T.dat, a huge data file; D.dat, a data file with
// 4-byte positions; and T.idx, an index with one added member. All are built on file number 0,
// which is closed after each step so that the tests find every number free.
class OpenTest : public testing::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    CreateHugeData(0, "T.dat", 640);
    ASSERT_EQ(CloseFile(0), 0);
    ASSERT_EQ(CreateDataFile(0, "D.dat", 640, 6400, 0x0003, nullptr), 0);  // 4-byte positions
    ASSERT_EQ(CloseFile(0), 0);
    const ExtCreateBlock blk = testing::HugeIndexBlock();
    ASSERT_EQ(CreateIndexFile(0, "T.idx", 0, testing::KeyParams(10, 0, true), 1, 0, 0x0003, &blk), 0);
    ASSERT_EQ(AddIndexMember(0, 1, 0, testing::KeyParams(18, 1, true)), 0);
    ASSERT_EQ(CloseFile(0), 0);
  }
};

TEST_F(OpenTest, CleanFileOpensAndClosesWithoutAWrite) {
  // The whole file is compared byte for byte, so even a changed header counter or marker would
  // show.
  const auto before = ReadFileBytes("T.dat");
  ASSERT_EQ(OpenFile(3, "T.dat", 0x0002), 0);
  EXPECT_EQ(Fcb(3).state, FileState::kOpen);
  EXPECT_TRUE(Fcb(3).deferred);
  EXPECT_TRUE(Fcb(3).huge);
  ASSERT_EQ(CloseFile(3), 0);
  EXPECT_EQ(ReadFileBytes("T.dat"), before);
  EXPECT_EQ(Fcb(3).state, FileState::kFree);

  ASSERT_EQ(OpenFile(3, "T.idx", 0x0002), 0);
  // Opening an index on number 3 also fills number 4 with its member, which uses the control block
  // of number 3 as its host. Key length 18 and member number 1 show that the member's own header
  // was loaded, and closing number 3 frees both.
  EXPECT_EQ(Fcb(4).state, FileState::kOpen);
  EXPECT_EQ(Fcb(4).host, &Fcb(3));
  EXPECT_EQ(Fcb(4).header.keylen(), 18);
  EXPECT_EQ(Fcb(4).header.mbrnum(), 1);
  ASSERT_EQ(CloseFile(3), 0);
  EXPECT_EQ(Fcb(4).state, FileState::kFree);
}

TEST_F(OpenTest, FileLeftWithChangesAnswers14AndStaysOpen) {
  ASSERT_EQ(OpenFile(0, "T.dat", 0x0002), 0);
  // Taking a slot changes the header, which puts the update marker 0xFF at offset 56 on disk. The
  // copy must be made before CloseFile, because a clean close sets that byte back to 0.
  ASSERT_NE(NewRecordSlot(0), 0u);
  // The process "ends" here: a copy of the file as it is on disk now.
  std::filesystem::copy_file("T.dat", "Crash.dat");
  ASSERT_EQ(CloseFile(0), 0);
  EXPECT_EQ(ReadFileBytes("T.dat")[56], 0);  // the clean close

  EXPECT_EQ(ReadFileBytes("Crash.dat")[56], 0xFF);
  // The error is a warning here: the file is open all the same and must be closed. The open
  // replaces 0xFF by the rebuild mark in the control block, and the close leaves that mark on
  // disk.
  EXPECT_EQ(OpenFile(1, "Crash.dat", 0x0002), kErrNotClosed);
  EXPECT_EQ(Fcb(1).state, FileState::kOpen);
  EXPECT_EQ(Fcb(1).header.updmrk(), kUpdmrkRebuild);
  ASSERT_EQ(CloseFile(1), 0);
  // The rebuild mark stays: the next open answers 14 again, unless asked not to.
  EXPECT_EQ(ReadFileBytes("Crash.dat")[56], kUpdmrkRebuild);
  EXPECT_EQ(OpenFile(1, "Crash.dat", 0x0002), kErrNotClosed);
  ASSERT_EQ(CloseFile(1), 0);
  EXPECT_EQ(OpenFile(1, "Crash.dat", 0x0002 | kModeIgnoreMarker), 0);
}

TEST_F(OpenTest, SharingFollowsTheOpenMode) {
  ASSERT_EQ(OpenFile(0, "T.dat", 0x0002), 0);
  // A refused open leaves its file number free, so number 1 can be tried again at once, and number
  // 2 likewise further down.
  EXPECT_EQ(OpenFile(1, "T.dat", 0x0002), kErrOpenFailed);  // exclusive: a second opener is refused
  EXPECT_EQ(Fcb(1).state, FileState::kFree);
  EXPECT_EQ(OpenFile(1, "T.dat", 0x0003), kErrOpenFailed);
  ASSERT_EQ(CloseFile(0), 0);
  ASSERT_EQ(OpenFile(0, "T.dat", 0x0008), 0);  // read-only openers share
  EXPECT_EQ(OpenFile(1, "T.dat", 0x0008), 0);
  EXPECT_EQ(OpenFile(2, "T.dat", 0x0002), kErrOpenFailed);
  EXPECT_EQ(OpenFile(2, "Missing.dat", 0x0002), kErrFileNotFound);
  EXPECT_EQ(OpenFile(2, "nofolder/T.dat", 0x0002), kErrFileNotFound);
  // Number 1 still holds the read-only open made above, so the number itself is refused, whatever
  // the file or mode.
  EXPECT_EQ(OpenFile(1, "T.dat", 0x0002), kErrFileNumberInUse);
  EXPECT_EQ(OpenFile(-1, "T.dat", 0x0002), kErrBadFileNumber);
  EXPECT_EQ(OpenFile(2, "", 0x0002), kErrEmptyFileName);
}

// A read-only open held alone claims the file as an exclusive open does, and
// its transfers (data file and every index member) go without range locks; a
// plain read-only open locks each transfer and lets other readers in. The
// mode bit is the open's only: filmod never carries it.
TEST_F(OpenTest, ReadOnlyHeldAloneClaimsTheFileAndLocksNoTransfer) {
  constexpr std::uint16_t kHeldAloneRead = kModeReadOnly | kModeHeldAlone;
  ASSERT_EQ(OpenFile(0, "T.dat", kHeldAloneRead), 0);
  EXPECT_TRUE(Fcb(0).readOnly);
  EXPECT_FALSE(Fcb(0).lockedTransfers);
  EXPECT_EQ(Fcb(0).header.filmod() & kModeHeldAlone, 0);
  // The claim shuts out plain readers, shared and exclusive openers, and a second reader that also
  // wants the file alone.
  for (const std::uint16_t other :
       {std::uint16_t{0x0008}, std::uint16_t{0x0003}, std::uint16_t{0x0002}, kHeldAloneRead}) {
    EXPECT_EQ(OpenFile(1, "T.dat", other), kErrOpenFailed) << "mode " << other;
  }
  ASSERT_EQ(CloseFile(0), 0);

  ASSERT_EQ(OpenFile(0, "T.dat", 0x0008), 0);
  EXPECT_TRUE(Fcb(0).lockedTransfers);
  // The claim works in the other direction too: it fails while a plain reader has the file, though
  // another plain reader may still join.
  EXPECT_EQ(OpenFile(1, "T.dat", kHeldAloneRead), kErrOpenFailed);  // another reader holds it
  EXPECT_EQ(OpenFile(1, "T.dat", 0x0008), 0);
  ASSERT_EQ(CloseFile(1), 0);
  ASSERT_EQ(CloseFile(0), 0);

  ASSERT_EQ(OpenFile(3, "T.idx", kHeldAloneRead), 0);
  EXPECT_FALSE(Fcb(3).lockedTransfers);
  // Number 4 is the index member. It must carry the same transfer setting as its host, since both
  // go through one file.
  EXPECT_FALSE(Fcb(4).lockedTransfers);
  EXPECT_TRUE(Fcb(4).readOnly);
  // Number 5 is used because the member occupies number 4.
  EXPECT_EQ(OpenFile(5, "T.idx", 0x0008), kErrOpenFailed);
  ASSERT_EQ(CloseFile(3), 0);
  ASSERT_EQ(OpenFile(3, "T.idx", 0x0008), 0);
  EXPECT_TRUE(Fcb(4).lockedTransfers);
  ASSERT_EQ(CloseFile(3), 0);
}

// One header field corrupted in a copy of a real file: the open's checks in
// their order, each with its error number; the slot stays free.
TEST_F(OpenTest, EveryHeaderCheckHasItsErrorNumber) {
  using Patch = std::function<void(std::vector<std::uint8_t>&)>;
  // These helpers build a patch that stores one little-endian value at a byte offset. They capture
  // by value because the patch runs later, when the helper's arguments no longer exist.
  auto u16 = [](std::size_t off, std::uint16_t v) -> Patch {
    return [=](std::vector<std::uint8_t>& b) { le::Store16(b.data() + off, v); };
  };
  auto u32 = [](std::size_t off, std::uint32_t v) -> Patch {
    return [=](std::vector<std::uint8_t>& b) { le::Store32(b.data() + off, v); };
  };
  auto u8 = [](std::size_t off, std::uint8_t v) -> Patch {
    return [=](std::vector<std::uint8_t>& b) { b[off] = v; };
  };
  // `patch` damages a copy of `file`, which is then opened with `mode` and must answer `expected`;
  // `what` names the case in a failure message.
  struct Case {
    const char* what;
    const char* file;
    Patch patch;
    std::uint16_t mode;
    IsamError expected;
  };
  // Values are picked to get past other checks. Node size 1000 is 7 * 128 + 104 and fails the
  // alignment test, while 2048 is aligned and fails only the instance's limit. Record length 8 is
  // one byte short of the 9-byte delete mark of a huge file. Offsets written as 512 + n lie in the
  // member's header. The case with an empty patch leaves the file intact: its fault is the mode
  // 0x0006.
  const Case cases[] = {
      {"index node size 0", "T.idx", u16(42, 0), 2, kErrZeroNodeSize},
      {"filtyp 3", "T.dat", u16(64, 3), 2, kErrBadHeader},
      {"supknd 7", "T.dat", u16(92, 7), 2, kErrBadHeader},
      {"data file with members", "T.dat", u16(68, 1), 2, kErrBadHeader},
      {"node size not a multiple of 128", "T.idx", u16(42, 1000), 2, kErrBadHeader},
      {"record length without room for the delete mark", "T.dat", u16(44, 8), 2, kErrBadHeader},
      {"hdrloc elsewhere", "T.dat", u32(80, 512), 2, kErrBadHeader},
      {"segmented file", "T.dat",
       [](std::vector<std::uint8_t>& b) {
         // Offset 80 is the field that answers kErrBadHeader in the case before; together with
         // this mark at the start of the file the answer must be kErrSegmentedFile instead.
         std::memcpy(b.data(), "FC!SEGM", 7);
         le::Store32(b.data() + 80, 7);
       },
       2, kErrSegmentedFile},
      {"cfgver of the other form", "T.dat", u16(40, 0x81), 2, kErrBadConfigVersion},
      {"unsupported defmsk bit", "T.dat", u32(100, 0x9AF | 0x10000), 2, kErrUnsupportedDefMask},
      {"no xhdmrk", "T.dat", u32(212, 0x37353536), 2, kErrNoExtHeaderMark},
      {"hdrcnt2 differs", "T.dat", u32(236, 99), 2, kErrHeaderCountMismatch},
      {"high half in a non-huge file", "D.dat", u32(136, 1), 2, kErrHeaderCountMismatch},
      {"refused extended mode", "T.dat", u32(176, 0x20042 | 0x00400000), 2, kErrBadExtendedMode},
      {"node size above the instance's", "T.idx", u16(42, 2048), 2, kErrNodeSizeTooBig},
      {"fixed file opened as variable", "T.dat", [](std::vector<std::uint8_t>&) {}, 0x0006,
       kErrWrongFileKind},
      {"key length 1025", "T.idx", u16(66, 1025), 2, kErrKeyTooLong},
      {"updmrk 0x63", "T.dat", u8(56, 0x63), 2, kErrHeaderMarkedC},
      {"32 members", "T.idx", u16(68, 32), 2, kErrBadMember},
      {"compression bit 1", "T.idx", u8(57, 1), 2, kErrBadKeyType},
      {"member compression bit 2", "T.idx", u8(512 + 57, 2), 2, kErrBadKeyType},
      {"member key length 1025", "T.idx", u16(512 + 66, 1025), 2, kErrKeyTooLong},
      {"member hdrloc elsewhere", "T.idx", u32(512 + 80, 0), 2, kErrBadHeader},
      {"index format above 4", "T.idx",
       [](std::vector<std::uint8_t>& b) {
         // 5 is the first value above the highest accepted format, 4.
         le::Store32(b.data() + 288, 5);
         le::Store32(b.data() + 292, 1);
       },
       2, kErrIndexFormat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto bytes = ReadFileBytes(c.file);
    c.patch(bytes);
    // The damage goes to a copy, so each case starts again from the intact file.
    const std::string copy = std::string("bad_") + c.file;
    WriteFileBytes(copy, bytes);
    EXPECT_EQ(OpenFile(5, copy, c.mode), c.expected);
    EXPECT_EQ(core_.errorCode, c.expected);
    EXPECT_EQ(Fcb(5).state, FileState::kFree);
    // Number 6 is where the member of an index opened on 5 would go. Both numbers and the handle
    // must be released after a failed open, or the next case would meet a number in use instead of
    // its own error.
    EXPECT_EQ(Fcb(6).state, FileState::kFree);
    EXPECT_FALSE(Fcb(5).handle.IsOpen());
    std::filesystem::remove(copy);
  }
  const std::string log = Log();
  // Only the unsupported bit is printed: the patched mask is 0x9AF | 0x10000, and the line shows
  // 00010000. The log is read after the loop, so it holds the lines of all cases.
  EXPECT_NE(log.find("\tFREL_ERR(744) unsupported DEF_MASK bits: 00010000x for file...\n"),
            std::string::npos);
  EXPECT_NE(log.find("\tbad_T.dat\n"), std::string::npos);
  EXPECT_NE(log.find("\tRetried HDR I/O failed\n"), std::string::npos);
}

}  // namespace
}  // namespace storage
