// One file set opened twice side by side, as two programs of the practice
// open it: a writer and a reader (shared, or read-only), each with handles
// of its own. The range locks are the handles' own (open-file-description
// locks), so the two conflict as two processes would; the lock list and the
// lock mode of the ISAM layer are the instance's, shared by both opens.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "isam/file_sets.h"
#include "isam/isam_tables.h"
#include "isam/isam_test_env.h"
#include "isam/record_ops.h"
#include "platform/le.h"
#include "storage/engine_core.h"
#include "storage/files.h"
#include "storage/locks.h"
#include "storage/records.h"
#include "storage/resources.h"

namespace isam {
namespace {

using Bytes = std::vector<std::uint8_t>;

// 32-byte records: 0 'R', 4..7 unique id (big-endian order in the key).
struct TwoOpens {
  KeySegmentSpec id[1] = {{4, 4, 1}};
  IsamIndexSpec indexes[1] = {{4, 0, 0, 0, 0, 1, id, "Id", nullptr, nullptr, nullptr}};
  IsamFileSpec writer;
  IsamFileSpec reader;

  explicit TwoOpens(std::uint16_t readerMode) {
    writer = testing::SmallSetSpec("Side", 32, indexes, 1, kFileModeShared | 0x0002, 1024);
    reader = writer;
    reader.dataFileMode = readerMode;
    reader.indexFileMode = readerMode;
  }
  std::int16_t w() const { return writer.openFileNumber; }
  std::int16_t r() const { return reader.openFileNumber; }
};

Bytes Record(std::uint32_t id) {
  Bytes rec(32, 0);
  rec[0] = 'R';
  le::Store32(rec.data() + 4, id);
  return rec;
}

// Creates the set, closes it, opens the writer and the reader.
void OpenBoth(TwoOpens& s) {
  ASSERT_EQ(CreateIsamFiles(&s.writer), 0);
  ASSERT_EQ(CloseIsamFiles(&s.writer), 0);
  ASSERT_EQ(OpenIFile(&s.writer), 0);
  ASSERT_EQ(OpenIFile(&s.reader), 0);
}

int Walk(std::int16_t file, IsamError& end) {
  Bytes rec(32);
  int n = 0;
  for (end = FirstIsamRecord(file, rec.data()); end == 0; end = NextIsamRecord(file, rec.data())) ++n;
  return n;
}

// True when the handle of `file` can take the lock of the slot at `pos`
// (it is given back at once).
bool CanLock(std::int16_t file, std::uint64_t pos) {
  storage::FileControlBlock* fcb = storage::GetControlBlock(file);
  if (fcb == nullptr || storage::LockUnit(*fcb, pos, false) != 0) return false;
  storage::UnlockUnit(*fcb, pos);
  return true;
}

class SharedHandlesTest : public testing::EngineTest, public ::testing::WithParamInterface<std::uint16_t> {};

// A reader opened beside a writer sees what the writer adds after the
// reader's open, in key order and in physical order, shared or read-only.
TEST_P(SharedHandlesTest, ReaderSeesRecordsAddedAfterItsOpen) {
  TwoOpens s(GetParam());
  OpenBoth(s);
  for (std::uint32_t id = 1; id <= 10; ++id) ASSERT_EQ(AddIsamRecord(s.w(), Record(id).data()), 0);
  Bytes rec(32);
  ASSERT_EQ(FirstIsamRecord(s.r(), rec.data()), 0);  // the reader knows the file as it is now
  ASSERT_EQ(FirstIsamRecord(static_cast<std::int16_t>(s.r() + 1), rec.data()), 0);
  for (std::uint32_t id = 11; id <= 2000; ++id) ASSERT_EQ(AddIsamRecord(s.w(), Record(id).data()), 0);

  IsamError end = 0;
  EXPECT_EQ(Walk(static_cast<std::int16_t>(s.r() + 1), end), 2000);
  EXPECT_EQ(end, kErrNoMoreRecords);
  EXPECT_EQ(Walk(s.r(), end), 2000);
  EXPECT_EQ(end, kErrNoMoreRecords);
  ASSERT_EQ(CloseIsamFiles(&s.reader), 0);
  ASSERT_EQ(CloseIsamFiles(&s.writer), 0);
}

INSTANTIATE_TEST_SUITE_P(Readers, SharedHandlesTest,
                         ::testing::Values(std::uint16_t{kFileModeShared | 0x0002},
                                           std::uint16_t{kFileModeReadOnly | 0x0002}),
                         [](const ::testing::TestParamInfo<std::uint16_t>& p) {
                           return (p.param & kFileModeShared) != 0 ? "Shared" : "ReadOnly";
                         });

class IsamSharedLocksTest : public testing::EngineTest {};

// An add gives back the lock of its new slot unless the lock mode keeps it:
// the other handle can lock the slot, in mode 0 and after a release.
TEST_F(IsamSharedLocksTest, AddLeavesNoSlotLockBehind) {
  TwoOpens s(kFileModeShared | 0x0002);
  OpenBoth(s);
  Bytes rec(32);
  ASSERT_EQ(AddIsamRecord(s.w(), Record(1).data()), 0);
  ASSERT_EQ(FirstIsamRecord(s.w(), rec.data()), 0);
  const std::uint64_t first = Tables().entries[static_cast<std::size_t>(s.w())].currentPosition;
  EXPECT_TRUE(CanLock(s.r(), first));

  // A slot reused from the delete stack, too.
  ASSERT_EQ(DeleteIsamRecord(s.w()), 0);
  ASSERT_EQ(AddIsamRecord(s.w(), Record(2).data()), 0);
  ASSERT_EQ(FirstIsamRecord(s.w(), rec.data()), 0);
  EXPECT_EQ(Tables().entries[static_cast<std::size_t>(s.w())].currentPosition, first);
  EXPECT_TRUE(CanLock(s.r(), first));

  // In a lock mode the new record stays locked until the locks are released.
  ASSERT_EQ(SetIsamLockMode(2), 0);
  ASSERT_EQ(AddIsamRecord(s.w(), Record(3).data()), 0);
  ASSERT_EQ(NextIsamRecord(s.w(), rec.data()), 0);
  const std::uint64_t third = Tables().entries[static_cast<std::size_t>(s.w())].currentPosition;
  EXPECT_FALSE(CanLock(s.r(), third));
  ASSERT_EQ(SetIsamLockMode(0), 0);
  EXPECT_TRUE(CanLock(s.r(), first));
  EXPECT_TRUE(CanLock(s.r(), third));
  EXPECT_TRUE(Tables().heldLocks.empty());
}

// A resource locked by GetResource (mode bit 0x01) is released with the
// record locks, by SetIsamLockMode(0) or (1), and by ReleaseResourceLock.
TEST_F(IsamSharedLocksTest, ResourceLockIsReleasedWithTheRecordLocks) {
  TwoOpens s(kFileModeShared | 0x0002);
  OpenBoth(s);
  Bytes image(40, 0);
  storage::StoreResourceKey(image.data(), 99999, 100);
  ASSERT_EQ(AddResource(s.w(), image.data(), static_cast<std::int32_t>(image.size())), 0);
  Bytes out(40);
  struct Release {
    const char* how;
    IsamError (*release)(std::int16_t file, std::uint64_t pos);
  };
  const Release releases[] = {
      {"SetIsamLockMode(0)", [](std::int16_t, std::uint64_t) { return SetIsamLockMode(0); }},
      {"SetIsamLockMode(1)", [](std::int16_t, std::uint64_t) { return SetIsamLockMode(1); }},
      {"ReleaseResourceLock",
       [](std::int16_t file, std::uint64_t pos) { return ReleaseResourceLock(file, pos); }},
  };
  for (const Release& r : releases) {
    SCOPED_TRACE(r.how);
    const std::uint64_t pos = GetResource(s.w(), image.data(), out.data(), 40, storage::kResExact | 1);
    ASSERT_NE(pos, 0u);
    EXPECT_FALSE(CanLock(s.r(), pos));
    ASSERT_EQ(r.release(s.w(), pos), 0);
    EXPECT_TRUE(CanLock(s.r(), pos));
    EXPECT_TRUE(Tables().heldLocks.empty());
    ASSERT_EQ(SetIsamLockMode(0), 0);
  }
  // The other handle can add a resource beside it again.
  Bytes other(40, 0);
  storage::StoreResourceKey(other.data(), 99999, 101);
  EXPECT_EQ(AddResource(s.r(), other.data(), static_cast<std::int32_t>(other.size())), 0);
}

// Closing a set forgets its locks: resuming a lock mode after the close
// finds none held.
TEST_F(IsamSharedLocksTest, CloseForgetsTheSetsHeldLocks) {
  TwoOpens s(kFileModeShared | 0x0002);
  OpenBoth(s);
  ASSERT_EQ(AddIsamRecord(s.w(), Record(1).data()), 0);
  ASSERT_EQ(SetIsamLockMode(2), 0);
  Bytes rec(32);
  ASSERT_EQ(FirstIsamRecord(s.w(), rec.data()), 0);
  ASSERT_FALSE(Tables().heldLocks.empty());
  ASSERT_EQ(SetIsamLockMode(5), 0);  // suspended, the lock still held
  ASSERT_EQ(CloseIsamFiles(&s.writer), 0);
  EXPECT_TRUE(Tables().heldLocks.empty());
  EXPECT_EQ(SetIsamLockMode(6), 0);
  EXPECT_EQ(SetIsamLockMode(128), -2);
  ASSERT_EQ(SetIsamLockMode(0), 0);
  ASSERT_EQ(CloseIsamFiles(&s.reader), 0);
}

// True while /proc/locks shows a lock of the file `st` names: one that waits
// (the "->" of a blocked write request) or one that is held.
bool LockListed(const struct stat& st, bool waiting) {
  char file[64];
  std::snprintf(file, sizeof file, " %02x:%02x:%llu ", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::ifstream in("/proc/locks");
  for (std::string line; std::getline(in, line);) {
    if (line.find(file) == std::string::npos) continue;
    const bool blocked = line.find("->") != std::string::npos;
    if (blocked == waiting && (!waiting || line.find("WRITE") != std::string::npos)) return true;
  }
  return false;
}

// The first shared open of a set records the shared mode in the data file's
// header, writing the image it read under the header lock. It holds that
// lock until the write is done: given back before, another process could
// add records in between (a serial number, the logical end, a new record
// slot, an index root written to the header) and the open's write would put
// the old values back: serial numbers given twice, slots handed out twice,
// trees cut off. Here the open's header write waits behind a read lock of
// the header's bytes; while it waits the header lock must be held.
TEST_F(IsamSharedLocksTest, FirstSharedOpenHoldsTheHeaderLockWhileItWritesTheMode) {
  TwoOpens s(kFileModeShared | 0x0002);
  ASSERT_EQ(CreateIsamFiles(&s.writer), 0);
  ASSERT_EQ(CloseIsamFiles(&s.writer), 0);
  const int fd = open("Side.dat", O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  std::uint8_t header[64];
  ASSERT_EQ(pread(fd, header, sizeof header, 0), static_cast<ssize_t>(sizeof header));
  ASSERT_EQ(le::Load16(header + 48) & kFileModeShared, 0) << "filmod: the open has the mode to write";

  struct flock bytes {};
  bytes.l_type = F_RDLCK;
  bytes.l_whence = SEEK_SET;
  bytes.l_start = 0;
  bytes.l_len = 4096;
  ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &bytes), 0);
  if (!LockListed(st, false)) {
    close(fd);
    GTEST_SKIP() << "/proc/locks does not list the locks here";
  }
  bool waited = false;
  bool headerLockHeld = false;
  std::thread other([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!(waited = LockListed(st, true)) && std::chrono::steady_clock::now() < deadline) sched_yield();
    struct flock unit {};
    unit.l_type = F_WRLCK;
    unit.l_whence = SEEK_SET;
    unit.l_start = static_cast<off_t>(storage::kLockBase);  // the data file's header lock (unit 0)
    unit.l_len = 1;
    headerLockHeld = fcntl(fd, F_OFD_GETLK, &unit) == 0 && unit.l_type != F_UNLCK;
    bytes.l_type = F_UNLCK;
    fcntl(fd, F_OFD_SETLK, &bytes);
  });
  const IsamError opened = OpenIFile(&s.writer);
  other.join();
  close(fd);
  ASSERT_EQ(opened, 0);
  EXPECT_TRUE(waited) << "the open's header write never waited for the header's bytes";
  EXPECT_TRUE(headerLockHeld) << "the header lock was free while the open wrote the header";
  ASSERT_EQ(CloseIsamFiles(&s.writer), 0);
}

// The scheduling state of a process ('S' while it sleeps), from /proc.
char ProcessState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// A read in key order under a lock mode takes the record's lock before it
// reads the record. Another process reads while this one holds the record
// locked; once it waits for the lock (it sleeps between its tries) the
// record is rewritten and released: the reader answers the new bytes.
TEST_F(IsamSharedLocksTest, KeyOrderReadLocksBeforeItReads) {
  TwoOpens s(kFileModeShared | 0x0002);
  ASSERT_EQ(CreateIsamFiles(&s.writer), 0);
  Bytes before = Record(1);
  before[8] = 'A';
  ASSERT_EQ(AddIsamRecord(s.w(), before.data()), 0);
  ASSERT_EQ(CloseIsamFiles(&s.writer), 0);
  ASSERT_EQ(OpenIFile(&s.writer), 0);
  Bytes rec(32);
  ASSERT_EQ(FirstIsamRecord(s.w(), rec.data()), 0);
  const std::uint64_t pos = Tables().entries[static_cast<std::size_t>(s.w())].currentPosition;
  storage::FileControlBlock* fcb = storage::GetControlBlock(s.w());
  ASSERT_NE(fcb, nullptr);
  ASSERT_EQ(storage::LockUnit(*fcb, pos, false), 0);

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The reader: a set of its own (its own handles and locks), lock mode 2.
    IsamFileSpec mine = s.reader;
    mine.openFileNumber = -1;
    int code = 2;
    if (OpenIFile(&mine) == 0 && SetIsamLockMode(2) == 0 && write(ready[1], "g", 1) == 1) {
      Bytes got(32);
      if (FirstIsamRecord(static_cast<std::int16_t>(mine.openFileNumber + 1), got.data()) == 0) {
        code = got[8] == 'B' ? 0 : 1;
      }
    }
    _exit(code);
  }
  close(ready[1]);
  char go = 0;
  ASSERT_EQ(read(ready[0], &go, 1), 1);
  close(ready[0]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (ProcessState(child) != 'S' && std::chrono::steady_clock::now() < deadline) sched_yield();
  Bytes after = Record(1);
  after[8] = 'B';
  ASSERT_EQ(storage::WriteRecord(s.w(), pos, after.data()), 0);
  ASSERT_EQ(storage::UnlockUnit(*fcb, pos), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the reader answered the bytes it read before it had the lock";
  ASSERT_EQ(CloseIsamFiles(&s.writer), 0);
}

}  // namespace
}  // namespace isam
