/*
 * Wraps Linux descriptors, advisory locks and anonymous mappings, handing errno back as a plain
 * return value. Both opening functions empty the caller's File, put the new descriptor into a
 * local File, take the flock and only then move it out, so a refused lock closes the descriptor
 * and leaves the caller with none. Transfers and range locks borrow the descriptor through Fd and
 * leave ownership alone. The flock and transfer loops, RangeLock and SleepMs carry on after a
 * signal interrupts them. The one piece of shared state is the injected close code.
 */
#include "platform/posix_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>

namespace platform {

// Takes ownership without checking: a failed open's -1 equals kNone, so it gives a File that is
// not open.
File::File(int fd) : handle_(fd) {}

File& File::operator=(File&& other) noexcept {
  // Without this test, assigning a File to itself would close its descriptor. The result of
  // closing the old handle is dropped here, so a caller that needs it calls Close first.
  if (this != &other) {
    Close();
    handle_ = other.handle_;
    other.handle_ = kNone;
  }
  return *this;
}

namespace {
// Process-wide, 0 when nothing is injected. The next Close of an open handle uses it up, even one
// made by a destructor or an assignment, where the code is then lost.
std::atomic<int> g_failNextClose{0};
}  // namespace

// flock is advisory, so on POSIX a held file can be read by others anyway and there is nothing to
// switch.
void ShareHeldFilesForReadingForTesting(bool) {}

void FailNextCloseForTesting(int sysCode) { g_failNextClose.store(sysCode, std::memory_order_relaxed); }

int File::Close() {
  if (handle_ == kNone) return 0;
  const int rc = ::close(static_cast<int>(handle_));
  // Cleared even when close failed: the number may already belong to another open file, so a
  // second close could hit the wrong one.
  handle_ = kNone;
  if (g_failNextClose.load(std::memory_order_relaxed) != 0) {
    // The exchange lets just one of several closing threads take the code. The descriptor is
    // already released by now, so an injected failure leaks nothing.
    if (const int injected = g_failNextClose.exchange(0); injected != 0) return injected;
  }
  return rc == 0 ? 0 : errno;
}

namespace {

int Fd(const File& f) { return static_cast<int>(f.native()); }

// LOCK_NB makes a conflict answer EWOULDBLOCK at once instead of waiting. The lock belongs to the
// open, not to the process, so two opens in one process conflict too.
int TakeFlock(int fd, bool exclusive) {
  for (;;) {
    if (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

int CreateNewFile(const std::string& path, File& out) {
  out.Close();
  // O_EXCL makes the existence check and the creation one step, so of two creators one gets
  // EEXIST.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  File f(fd);
  if (const int rc = TakeFlock(fd, true); rc != 0) return rc;
  out = std::move(f);
  return 0;
}

int OpenExistingFile(const std::string& path, ShareMode share, File& out) {
  out.Close();
  // Access and lock are chosen separately: kShared gives O_RDWR with a shared flock,
  // kReadOnlyAlone gives O_RDONLY with an exclusive one.
  const bool readOnly = share == ShareMode::kReadOnly || share == ShareMode::kReadOnlyAlone;
  const int flags = (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC;
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) return errno;
  File f(fd);
  const bool exclusive = share == ShareMode::kExclusive || share == ShareMode::kReadOnlyAlone;
  if (const int rc = TakeFlock(fd, exclusive); rc != 0) return rc;
  out = std::move(f);
  return 0;
}

int RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

// Reaching the end of the file is not an error, so callers must compare moved with the span's
// size. Reading 8 bytes at 100 from a 104-byte file moves 4, then pread answers 0 and the result
// is 0.
int ReadAt(const File& f, std::uint64_t pos, std::span<std::uint8_t> out, std::size_t& moved) {
  moved = 0;
  while (moved < out.size()) {
    const ssize_t n = ::pread(Fd(f), out.data() + moved, out.size() - moved, static_cast<off_t>(pos + moved));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;  // end of file
    moved += static_cast<std::size_t>(n);
  }
  return 0;
}

int WriteAt(const File& f, std::uint64_t pos, std::span<const std::uint8_t> in, std::size_t& moved) {
  moved = 0;
  while (moved < in.size()) {
    const ssize_t n = ::pwrite(Fd(f), in.data() + moved, in.size() - moved, static_cast<off_t>(pos + moved));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write that moves nothing would repeat this loop forever, so it becomes an error. On any
    // failure moved still counts the bytes written before it.
    if (n == 0) return EIO;
    moved += static_cast<std::size_t>(n);
  }
  return 0;
}

int WriteNewAt(const File& f, std::uint64_t pos, std::span<const std::uint8_t> in, std::size_t& moved) {
  moved = 0;
  while (moved < in.size()) {
    const std::uint64_t at = pos + moved;
    // The first piece ends at the next page boundary and later ones start on one. For pos 1000 and
    // 12305 bytes the pieces are 3096, 4096, 4096 and 1017.
    const std::size_t piece = std::min<std::size_t>(
        kNewSpacePiece - static_cast<std::size_t>(at % kNewSpacePiece), in.size() - moved);
    std::size_t n = 0;
    const int rc = WriteAt(f, at, in.subspan(moved, piece), n);
    moved += n;
    if (rc != 0) return rc;
  }
  return 0;
}

int Sync(const File& f) { return ::fsync(Fd(f)) == 0 ? 0 : errno; }

// Offset 0 with length 0 means from the start through the end of the file.
void StartWriteBack(const File& f) {
#ifdef SYNC_FILE_RANGE_WRITE
  (void)::sync_file_range(Fd(f), 0, 0, SYNC_FILE_RANGE_WRITE);
#else
  (void)f;
#endif
}

int FileSize(const File& f, std::uint64_t& size) {
  struct stat st {};
  if (::fstat(Fd(f), &st) != 0) return errno;
  size = static_cast<std::uint64_t>(st.st_size);
  return 0;
}

namespace {

int RangeLock(const File& f, std::uint64_t offset, std::uint64_t length, short type, bool wait) {
  // fcntl reads length 0 as "to the end of the file", so it is refused rather than locking far
  // more than asked. Subtracting from INT64_MAX avoids the overflow that offset + length could
  // have; offset INT64_MAX - 1 with length 1 is the last byte accepted.
  if (length == 0 || offset > static_cast<std::uint64_t>(INT64_MAX) ||
      length > static_cast<std::uint64_t>(INT64_MAX) - offset) {
    return EINVAL;
  }
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = static_cast<off_t>(length);
  fl.l_pid = 0;  // required for open-file-description locks
  for (;;) {
    // These locks belong to the open file, so two Files in one process conflict, and closing
    // another descriptor of the same file does not drop them as it would with classic fcntl locks.
    if (::fcntl(Fd(f), wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

int LockByte(const File& f, std::uint64_t offset, bool exclusive, bool wait) {
  return RangeLock(f, offset, 1, exclusive ? F_WRLCK : F_RDLCK, wait);
}

int UnlockByte(const File& f, std::uint64_t offset) { return RangeLock(f, offset, 1, F_UNLCK, false); }

int LockRange(const File& f, std::uint64_t offset, std::uint64_t length, bool exclusive, bool wait) {
  return RangeLock(f, offset, length, exclusive ? F_WRLCK : F_RDLCK, wait);
}

int UnlockRange(const File& f, std::uint64_t offset, std::uint64_t length) {
  return RangeLock(f, offset, length, F_UNLCK, false);
}

void SleepMs(int ms) {
  struct timespec ts {};
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  // nanosleep writes the time left back into ts, so an interrupted sleep resumes instead of
  // starting over. 1500 ms starts as 1 s and 500000000 ns.
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

std::uint64_t CurrentThreadId() { return static_cast<std::uint64_t>(::syscall(SYS_gettid)); }

bool IsNotFound(int sysCode) { return sysCode == ENOENT || sysCode == ENOTDIR || sysCode == 0; }
// EMFILE is the limit of the process, ENFILE that of the whole system.
bool IsTooManyFiles(int sysCode) { return sysCode == EMFILE || sysCode == ENFILE; }
bool IsExists(int sysCode) { return sysCode == EEXIST; }
bool IsLockConflict(int sysCode) { return sysCode == EAGAIN || sysCode == EWOULDBLOCK || sysCode == EACCES; }

void* MapMemory(std::size_t bytes) {
  // mmap reports failure as MAP_FAILED, which is not null, hence the translation below. A request
  // for 0 bytes fails as well.
  void* memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return memory == MAP_FAILED ? nullptr : memory;
}

// Takes the size given to MapMemory, since the mapping keeps no record of it for the caller.
void UnmapMemory(void* memory, std::size_t bytes) {
  if (memory != nullptr) ::munmap(memory, bytes);
}

std::FILE* OpenForAppending(const std::string& path) { return std::fopen(path.c_str(), "a"); }

}  // namespace platform
