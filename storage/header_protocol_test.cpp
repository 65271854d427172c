// When headers reach the disk: the update-marker protocol of deferred files,
// shared files writing every change, partial header writes, the close with
// node buffers left unwritten, the virtual close.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "platform/posix_file.h"

#include "storage/file_io.h"
#include "storage/files.h"
#include "storage/internal.h"
#include "storage/records.h"
#include "storage/storage_testing.h"

namespace storage {
namespace {

using testing::ReadFileBytes;
using testing::U16At;
using testing::U32At;

class HeaderProtocolTest : public testing::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    CreateHugeData(0, "T.dat", 640);
    ASSERT_EQ(CloseFile(0), 0);
  }
};

TEST_F(HeaderProtocolTest, DeferredFileWritesOnlyTheFirstChangeAndTheClose) {
  ASSERT_EQ(U32At(ReadFileBytes("T.dat"), 108), 3u);
  ASSERT_EQ(OpenFile(0, "T.dat", 0x0002), 0);
  ASSERT_EQ(U32At(ReadFileBytes("T.dat"), 108), 3u);  // opening writes nothing
  ASSERT_EQ(NewRecordSlot(0), 1920u);
  auto b = ReadFileBytes("T.dat");
  EXPECT_EQ(b[56], 0xFF);
  EXPECT_EQ(U32At(b, 108), 4u);
  EXPECT_EQ(U32At(b, 236), 4u);
  EXPECT_EQ(U32At(b, 24), 1u);  // the first write carries the change
  ASSERT_EQ(NewRecordSlot(0), 2560u);
  b = ReadFileBytes("T.dat");
  EXPECT_EQ(U32At(b, 108), 4u);
  EXPECT_EQ(U32At(b, 24), 1u);  // later changes wait for the close
  ASSERT_EQ(CloseFile(0), 0);
  b = ReadFileBytes("T.dat");
  EXPECT_EQ(b[56], 0);
  EXPECT_EQ(U32At(b, 108), 5u);
  EXPECT_EQ(U32At(b, 24), 2u);
  EXPECT_EQ(U32At(b, 8), 3199u);
}

TEST_F(HeaderProtocolTest, SharedFileWritesEveryChange) {
  ASSERT_EQ(OpenFile(0, "T.dat", 0x0003), 0);
  EXPECT_FALSE(Fcb(0).deferred);
  auto b = ReadFileBytes("T.dat");
  EXPECT_EQ(U16At(b, 48), 0x0003);  // the effective mode is stored at open
  const std::uint32_t count = U32At(b, 108);
  ASSERT_EQ(NewRecordSlot(0), 1920u);
  ASSERT_EQ(NewRecordSlot(0), 2560u);
  b = ReadFileBytes("T.dat");
  EXPECT_EQ(U32At(b, 24), 2u);
  EXPECT_EQ(U32At(b, 108), count + 2);
  EXPECT_EQ(b[56], 0);
  std::vector<std::uint8_t> rec(640, 'R');
  ASSERT_EQ(WriteRecord(0, 1920, rec.data()), 0);
  EXPECT_EQ(ReadFileBytes("T.dat")[1920], 'R');  // shared files bypass the cache
  ASSERT_EQ(CloseFile(0), 0);
}

TEST_F(HeaderProtocolTest, PartialHeaderWritesTouchOnlyTheirFields) {
  // A write-through index file with 4-byte positions writes its headers at once.
  ASSERT_EQ(CreateIndexFile(0, "W.idx", 0, testing::KeyParams(10, 0, false), 1, 0, 0x0043, nullptr), 0);
  ASSERT_EQ(AddIndexMember(0, 1, 0, testing::KeyParams(12, 0, false)), 0);
  FileControlBlock& host = Fcb(0);
  FileControlBlock& member = Fcb(1);
  ASSERT_FALSE(host.deferred);
  ASSERT_FALSE(host.huge);
  const auto before = ReadFileBytes("W.idx");
  host.header.SetPos(HeaderPos::kNumrec, 5119);
  host.header.set_keylen(99);  // not a space counter: stays in memory
  ASSERT_EQ(WriteSpaceCounters(member), 0);
  auto b = ReadFileBytes("W.idx");
  EXPECT_EQ(U32At(b, 8), 5119u);
  EXPECT_EQ(U16At(b, 66), U16At(before, 66));
  EXPECT_EQ(U32At(b, 108), U32At(before, 108));  // no count for the space counters
  host.header.set_keylen(10);

  member.header.SetPos(HeaderPos::kRootnd, 4096);
  member.header.set_phyrec(0x12345678);  // a space counter, not the member's own field
  ASSERT_EQ(WriteMemberFields(member), 0);
  b = ReadFileBytes("W.idx");
  EXPECT_EQ(U32At(b, 512 + 28), 4096u);
  EXPECT_EQ(U32At(b, 512 + 108), U32At(before, 512 + 108) + 1);
  EXPECT_EQ(U32At(b, 512 + 236), U32At(before, 512 + 108) + 1);
  EXPECT_EQ(U32At(b, 512), 0xFFFFFFFFu);
  member.header.set_phyrec(0xFFFFFFFF);
  ASSERT_EQ(CloseFile(0), 0);
}

TEST_F(HeaderProtocolTest, CloseThatCannotWriteItsRecordsLeavesTheFileMarked) {
  ASSERT_EQ(OpenFile(0, "T.dat", 0x0002), 0);
  ASSERT_EQ(NewRecordSlot(0), 1920u);
  std::vector<std::uint8_t> rec(640, 'Q');
  ASSERT_EQ(WriteRecord(0, 1920, rec.data()), 0);  // still in a cached page
  // The handle now refuses writes.
  Fcb(0).handle = platform::File(::open("T.dat", O_RDONLY));
  EXPECT_EQ(CloseFile(0), kErrShortWrite);
  EXPECT_NE(Log().find("FAILED IO: wrtbuf..."), std::string::npos);
  EXPECT_EQ(OpenFile(0, "T.dat", 0x0002), kErrNotClosed);
}

// What the index layer's write-back hook reports at the close.
struct HookAnswer {
  bool changed;  // a node buffer was still in state "y"
  int error;     // writing it failed
};
HookAnswer g_hookAnswer{};
int g_hookCalls = 0;
int ScriptedWriteBack(int, bool* foundChanged) {
  ++g_hookCalls;
  if (foundChanged != nullptr) *foundChanged = g_hookAnswer.changed;
  return g_hookAnswer.error;
}

// A changed node at the close: with the marker 0 the header never recorded
// the change (kErrCorruptIndex, rebuild mark, "Error on close file"); with the marker set
// a node that could not be written keeps the file from being called clean.
TEST_F(HeaderProtocolTest, ChangedNodesAtClose) {
  struct Case {
    const char* what;
    bool markerSet;
    HookAnswer hook;
    IsamError result;
    std::uint8_t markerOnDisk;
    bool logged;
  } cases[] = {
      {"nothing changed", false, {false, 0}, kErrNone, kUpdmrkClean, false},
      {"changed node written, marker 0", false, {true, 0}, kErrCorruptIndex, kUpdmrkRebuild, true},
      {"changed node not written, marker 0",
       false,
       {true, kErrShortWrite},
       kErrCorruptIndex,
       kUpdmrkRebuild,
       true},
      {"changed node written, marker set", true, {true, 0}, kErrNone, kUpdmrkClean, false},
      {"changed node not written, marker set",
       true,
       {true, kErrShortWrite},
       kErrShortWrite,
       kUpdmrkDirty,
       false},
  };
  const ExtCreateBlock blk = testing::HugeIndexBlock();
  ASSERT_EQ(CreateIndexFile(0, "T.idx", 0, testing::KeyParams(10, 0, true), 0, 0, 3, &blk), 0);
  ASSERT_EQ(CloseFile(0), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove("ISAMSTAT.LOG");
    auto bytes = ReadFileBytes("T.idx");
    bytes[56] = kUpdmrkClean;
    testing::WriteFileBytes("T.idx", bytes);
    ASSERT_EQ(OpenFile(0, "T.idx", 0x0002), 0);
    if (c.markerSet) {
      ASSERT_EQ(EnsureUpdateMarker(Fcb(0)), 0);
    }
    g_hookAnswer = c.hook;
    g_hookCalls = 0;
    SetNodeWriteBackHook(&ScriptedWriteBack);
    const IsamError e = CloseFile(0);
    SetNodeWriteBackHook(nullptr);
    EXPECT_EQ(e, c.result);
    EXPECT_EQ(g_hookCalls, 1);
    EXPECT_EQ(ReadFileBytes("T.idx")[56], c.markerOnDisk);
    EXPECT_EQ(
        Log().find("\tError on close file. locale:13  systemCode:0  errorCode: 527\n") != std::string::npos,
        c.logged)
        << Log();
    EXPECT_EQ(Fcb(0).state, FileState::kFree);  // an index file is released whatever failed
  }
}

// A data file that cannot write its records at the close stays open when
// the caller asks for it; the next close, once writes succeed, finishes it.
TEST_F(HeaderProtocolTest, DataFileKeptOpenAfterAFailedClose) {
  ASSERT_EQ(OpenFile(0, "T.dat", 0x0002), 0);
  ASSERT_EQ(NewRecordSlot(0), 1920u);
  std::vector<std::uint8_t> rec(640, 'K');
  ASSERT_EQ(WriteRecord(0, 1920, rec.data()), 0);  // still in a cached page
  platform::File good = std::move(Fcb(0).handle);
  Fcb(0).handle = platform::File(::open("T.dat", O_RDONLY));
  EXPECT_EQ(CloseFile(0, CloseFailure::kKeepOpenOnFailure), kErrShortWrite);
  EXPECT_EQ(Fcb(0).state, FileState::kOpen);
  EXPECT_EQ(ReadFileBytes("T.dat")[56], kUpdmrkDirty);
  Fcb(0).handle = std::move(good);
  EXPECT_EQ(CloseFile(0, CloseFailure::kKeepOpenOnFailure), 0);
  EXPECT_EQ(Fcb(0).state, FileState::kFree);
  const auto b = ReadFileBytes("T.dat");
  EXPECT_EQ(b[56], kUpdmrkClean);
  EXPECT_EQ(b[1920], 'K');  // the page kept dirty reached the file
  EXPECT_EQ(OpenFile(0, "T.dat", 0x0002), 0);
  ASSERT_EQ(CloseFile(0), 0);

  // A failing operating-system close: the data is on the disk, the handle is
  // gone, and the file stays open until a close without a handle finishes.
  ASSERT_EQ(OpenFile(0, "T.dat", 0x0002), 0);
  platform::FailNextCloseForTesting(EIO);
  EXPECT_EQ(CloseFile(0, CloseFailure::kKeepOpenOnFailure), kErrCloseFailed);
  EXPECT_EQ(Core().systemCode, EIO);
  EXPECT_EQ(Fcb(0).state, FileState::kOpen);
  EXPECT_FALSE(Fcb(0).handle.IsOpen());
  EXPECT_EQ(CloseFile(0, CloseFailure::kKeepOpenOnFailure), 0);
  EXPECT_EQ(Fcb(0).state, FileState::kFree);
  // Without the request the slot is released at once.
  ASSERT_EQ(OpenFile(0, "T.dat", 0x0002), 0);
  platform::FailNextCloseForTesting(EIO);
  EXPECT_EQ(CloseFile(0), kErrCloseFailed);
  EXPECT_EQ(Fcb(0).state, FileState::kFree);
}

TEST_F(HeaderProtocolTest, VirtualCloseReleasesTheHandleAndUseReopens) {
  ASSERT_EQ(OpenFile(0, "T.dat", 0x0000), 0);  // not permanent: may lose its handle
  ASSERT_EQ(NewRecordSlot(0), 1920u);
  std::vector<std::uint8_t> rec(640, 'V');
  ASSERT_EQ(WriteRecord(0, 1920, rec.data()), 0);
  ASSERT_TRUE(VirtualClose());
  EXPECT_EQ(Fcb(0).state, FileState::kVirtual);
  EXPECT_FALSE(Fcb(0).handle.IsOpen());
  EXPECT_EQ(ReadFileBytes("T.dat")[1920], 'V');  // its pages were written back
  std::vector<std::uint8_t> back(640);
  ASSERT_EQ(ReadRecord(0, 1920, back.data()), 0);
  EXPECT_EQ(back, rec);
  EXPECT_EQ(Fcb(0).state, FileState::kOpen);
  ASSERT_EQ(CloseFile(0), 0);
  // Permanent files are never released.
  ASSERT_EQ(OpenFile(0, "T.dat", 0x0002), 0);
  EXPECT_FALSE(VirtualClose());
  EXPECT_NE(Log().find("vtclose failure:"), std::string::npos);
}

}  // namespace
}  // namespace storage
