// Files opened shared by two handles (open-file-description locks make two
// handles of one process behave like two processes): record locks checked
// on write, the header test-lock, resource locks.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <vector>

#include "storage/file_io.h"
#include "storage/files.h"
#include "storage/locks.h"
#include "storage/records.h"
#include "storage/resources.h"
#include "storage/storage_testing.h"

namespace storage {
namespace {

class SharedFileTest : public testing::StorageTest {
 protected:
  // One data file, opened shared on file numbers 0 and 1 with `mode`.
  void OpenTwice(std::uint16_t mode) {
    CreateHugeData(0, "S.dat", 640);
    ASSERT_EQ(CloseFile(0), 0);
    ASSERT_EQ(OpenFile(0, "S.dat", mode), 0);
    ASSERT_EQ(OpenFile(1, "S.dat", mode), 0);
  }
  std::vector<std::uint8_t> rec_ = std::vector<std::uint8_t>(640, 'R');
};

TEST_F(SharedFileTest, LockCheckingFileWritesOnlyUnderTheRecordLock) {
  OpenTwice(kModeShared | kModePermanent | kModeCheckLocks);
  ASSERT_EQ(Fcb(0).header.filmod() & kModeCheckLocks, kModeCheckLocks);
  const std::uint64_t pos = NewRecordSlot(0);  // the new slot stays locked by handle 0
  ASSERT_EQ(pos, 1920u);
  EXPECT_TRUE(HoldsRecordLock(Fcb(0), pos));
  ASSERT_EQ(WriteRecord(0, pos, rec_.data()), 0);

  // Handle 1 sees the grown file (reread) but may not write the slot.
  EXPECT_EQ(WriteRecord(1, pos, rec_.data()), kErrRecordNotLocked);
  EXPECT_EQ(DeleteRecord(1, pos), kErrRecordNotLocked);
  EXPECT_EQ(LockUnit(Fcb(1), pos, false), kErrDataHeaderLock);  // handle 0 holds it

  ASSERT_EQ(UnlockUnit(Fcb(0), pos), 0);
  EXPECT_EQ(WriteRecord(0, pos, rec_.data()), kErrRecordNotLocked);
  ASSERT_EQ(LockUnit(Fcb(1), pos, false), 0);
  EXPECT_EQ(WriteRecord(1, pos, rec_.data()), 0);
  EXPECT_EQ(DeleteRecord(1, pos), 0);
  EXPECT_FALSE(HoldsRecordLock(Fcb(1), pos));  // the delete releases it

  // Closing releases what a handle still holds.
  ASSERT_EQ(LockUnit(Fcb(1), 2560, false), kErrNone);
  ASSERT_EQ(CloseFile(1), 0);
  EXPECT_EQ(LockUnit(Fcb(0), 2560, false), 0);
}

TEST_F(SharedFileTest, WithoutLockCheckingAnyHandleWrites) {
  OpenTwice(kModeShared | kModePermanent);
  const std::uint64_t pos = NewRecordSlot(0);
  ASSERT_NE(pos, 0u);
  EXPECT_EQ(WriteRecord(1, pos, rec_.data()), 0);
}

// Two handles allocating in turn never get the same slot: each NewRecordSlot
// rereads the header under the header lock. A stack top locked by the other
// handle stays on the stack and the record is appended instead.
TEST_F(SharedFileTest, AllocationAmongHandles) {
  OpenTwice(kModeShared | kModePermanent);
  std::vector<std::uint64_t> got;
  for (int i = 0; i < 6; ++i) got.push_back(NewRecordSlot(i % 2));
  EXPECT_EQ(got, (std::vector<std::uint64_t>{1920, 2560, 3200, 3840, 4480, 5120}));
  for (int i = 0; i < 6; ++i) ASSERT_EQ(WriteRecord(i % 2, got[static_cast<std::size_t>(i)], rec_.data()), 0);

  ASSERT_EQ(DeleteRecord(0, 1920), 0);
  ASSERT_EQ(LockUnit(Fcb(1), 1920, false), 0);
  EXPECT_EQ(NewRecordSlot(0), 5760u);  // 1920 is locked by handle 1
  EXPECT_EQ(Fcb(0).header.Pos(HeaderPos::kDelstk), 1920u);
  ASSERT_EQ(UnlockUnit(Fcb(1), 1920), 0);
  EXPECT_EQ(NewRecordSlot(1), 1920u);
  EXPECT_EQ(Fcb(1).header.Pos(HeaderPos::kDelstk), 0u);
  EXPECT_EQ(Fcb(1).header.Pos(HeaderPos::kActcnt), 7u);
}

// A reread while another handle holds the header lock: the test lock fails,
// the warning is logged, and the header is reread all the same.
TEST_F(SharedFileTest, HeaderTestLockFailsWithAWarningAndRereadsAnyway) {
  OpenTwice(kModeShared | kModePermanent);
  const std::uint64_t pos = NewRecordSlot(1);
  ASSERT_EQ(pos, 1920u);
  ASSERT_EQ(WriteRecord(1, pos, rec_.data()), 0);
  ASSERT_EQ(LockHeader(Fcb(1)), 0);
  std::vector<std::uint8_t> back(640);
  EXPECT_EQ(ReadRecord(0, pos, back.data()), 0);  // beyond handle 0's end until reread
  EXPECT_EQ(back, rec_);
  EXPECT_NE(Log().find("WARNING: tsthdrlok failed lock on file...\n"), std::string::npos) << Log();
  EXPECT_NE(Log().find("\tS.dat\n"), std::string::npos);
  ASSERT_EQ(UnlockHeader(Fcb(1)), 0);
  // Without a competing lock the reread is silent.
  std::filesystem::remove("ISAMSTAT.LOG");
  ASSERT_EQ(NewRecordSlot(1), 2560u);
  ASSERT_EQ(WriteRecord(1, 2560, rec_.data()), 0);
  EXPECT_EQ(ReadRecord(0, 2560, back.data()), 0);
  EXPECT_EQ(Log(), "");
}

// A header that cannot be read again under the lock changes nothing: the
// call answers the read's error, and no header of an earlier read is
// written back over what another process may have changed since.
TEST_F(SharedFileTest, HeaderThatCannotBeReadAgainChangesNothing) {
  OpenTwice(kModeShared | kModePermanent);
  const std::uint64_t pos = NewRecordSlot(0);
  ASSERT_EQ(pos, 1920u);
  ASSERT_EQ(WriteRecord(0, pos, rec_.data()), 0);
  std::filesystem::resize_file("S.dat", 100);  // shorter than the header
  EXPECT_EQ(NewRecordSlot(0), 0u);
  EXPECT_NE(Core().errorCode, 0);
  EXPECT_NE(DeleteRecord(0, pos), 0);
  std::vector<std::uint8_t> image(100, 0);
  le::Store32(image.data(), 500);
  le::Store32(image.data() + 4, 1);
  EXPECT_NE(AddResourceRecord(0, image), 0);
  EXPECT_EQ(std::filesystem::file_size("S.dat"), 100u);
}

TEST_F(SharedFileTest, ResourceLockBitKeepsTheResourceLocked) {
  OpenTwice(kModeShared | kModePermanent);
  std::vector<std::uint8_t> image(100, 0);
  le::Store32(image.data(), 500);
  le::Store32(image.data() + 4, 1);
  ASSERT_EQ(AddResourceRecord(0, image), 0);
  std::array<std::uint8_t, 8> key{};
  le::Store32(key.data(), 500);
  le::Store32(key.data() + 4, 1);
  std::vector<std::uint8_t> buf(100);

  // Without the lock bit no lock remains.
  const std::uint64_t pos = GetResourceRecord(1, key, buf, kResExact);
  ASSERT_EQ(pos, 1920u);
  EXPECT_FALSE(HoldsRecordLock(Fcb(1), pos));
  EXPECT_EQ(buf, image);

  ASSERT_EQ(GetResourceRecord(1, key, buf, kResExact | kResLock), pos);
  EXPECT_TRUE(HoldsRecordLock(Fcb(1), pos));
  EXPECT_EQ(LockUnit(Fcb(0), pos, false), kErrDataHeaderLock);
  // An add on handle 0 must visit the locked resource: it waits and tries
  // again, then gives up with the lock error instead of reading it unlocked.
  std::vector<std::uint8_t> later(100, 0);
  le::Store32(later.data(), 600);
  le::Store32(later.data() + 4, 1);
  EXPECT_EQ(AddResourceRecord(0, later), kErrDataHeaderLock);

  ASSERT_EQ(UnlockUnit(Fcb(1), pos), 0);
  EXPECT_EQ(AddResourceRecord(0, later), 0);
  EXPECT_FALSE(HoldsRecordLock(Fcb(0), pos));
  le::Store32(key.data(), 600);
  std::vector<std::uint8_t> back(100);
  EXPECT_NE(GetResourceRecord(1, key, back, kResExact), 0u);
  EXPECT_EQ(back, later);
}

}  // namespace
}  // namespace storage
