// A preloaded library for the kill tests of the converter: it counts the
// calls that change files (pwrite, write to a file, rename, renameat,
// renameat2, unlink, unlinkat, remove, mkdir, mkdirat, fsync, fdatasync,
// ftruncate) and, when DB2_KILL_AT=N is set, kills the process with SIGKILL just before the N-th of them
// (counted from 1), so that a test can cut a run off at a point it chooses and the same point every time.
// With DB2_FAIL_AT=N instead, the N-th call fails with ENOSPC (nothing is
// changed), as on a full disk.
// With DB2_FAIL_FILE=<absolute path> as well, only the calls on the file of
// that path (its writes, flushes and truncations) are counted and traced, so
// that DB2_FAIL_AT=N fails the N-th of them: a chosen write of one file,
// whichever step of the engine makes it.
// With DB2_KILL_TRACE=<file>, a run that ends normally writes one letter per
// counted call to that file (w write inside the file, g write at or beyond
// its end, which grows it, r rename, u unlink, m mkdir, f flush, t
// truncate), so that the test can choose its points from the run's pattern. Writes to files
// opened for appending (the logs) are not counted.
// With DB2_FREE_BYTES=N, statvfs reports N bytes available (f_bavail in
// units of f_frsize, rounded down), as on a disk nearly full.
// With DB2_POWER_TRACE=<file>, every change below the starting folder is
// recorded with its bytes for the power-loss test (power_record.h); the
// opens, closes and folder calls are intercepted for that mode alone.
//
// Built without sanitizers; the process's own sanitizer runtime sits below.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "testsupport/kill_shim/power_record.h"

namespace {

long killAt = -1;
long failAt = -1;
long long freeBytes = -1;
const char* failFile = nullptr;  // DB2_FAIL_FILE
std::atomic<long> counted{0};
std::string* trace = nullptr;  // kept for the run's end; never freed

template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Held while the trace grows: tables convert on several threads.
std::atomic_flag traceLock = ATOMIC_FLAG_INIT;

// True when the calls on `fd` are counted: all of them, or with
// DB2_FAIL_FILE those on that file alone.
bool Counted(int fd) {
  if (failFile == nullptr) return true;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char path[4096];
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return false;
  path[n] = '\0';
  return std::strcmp(path, failFile) == 0;
}

// Counts a call; true when it is to fail (errno is then ENOSPC).
bool Count(char kind) {
  const long n = ++counted;
  if (trace != nullptr) {
    while (traceLock.test_and_set(std::memory_order_acquire)) {
    }
    // The trace is in the order the calls were counted.
    if (trace->size() < static_cast<std::size_t>(n)) trace->resize(static_cast<std::size_t>(n), '?');
    (*trace)[static_cast<std::size_t>(n) - 1] = kind;
    traceLock.clear(std::memory_order_release);
  }
  if (n == killAt) raise(SIGKILL);
  if (n != failAt) return false;
  errno = ENOSPC;
  return true;
}

__attribute__((constructor)) void Start() {
  if (const char* at = getenv("DB2_KILL_AT")) killAt = strtol(at, nullptr, 10);
  if (const char* at = getenv("DB2_FAIL_AT")) failAt = strtol(at, nullptr, 10);
  if (const char* bytes = getenv("DB2_FREE_BYTES")) freeBytes = strtoll(bytes, nullptr, 10);
  failFile = getenv("DB2_FAIL_FILE");
  if (getenv("DB2_KILL_TRACE") != nullptr) trace = new std::string();
  power_record::Start();
}

__attribute__((destructor)) void End() {
  const char* path = getenv("DB2_KILL_TRACE");
  if (path == nullptr || trace == nullptr) return;
  using OpenFn = int (*)(const char*, int, ...);
  using WriteFn = ssize_t (*)(int, const void*, size_t);
  const int fd = Next<OpenFn>("open")(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const WriteFn write = Next<WriteFn>("write");
  std::size_t done = 0;
  while (done < trace->size()) {
    const ssize_t n = write(fd, trace->data() + done, trace->size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  close(fd);
}

// 'g' for a write that reaches the file's end from there on, else 'w'.
char WriteKind(int fd, off_t offset) {
  struct stat st;
  return fstat(fd, &st) == 0 && offset >= st.st_size ? 'g' : 'w';
}

// The mode argument of open and openat, present when a file may be created.
#define DB2_OPEN_MODE(flags)                                        \
  mode_t mode = 0;                                                  \
  if (((flags)&O_CREAT) != 0 || ((flags)&O_TMPFILE) == O_TMPFILE) { \
    va_list args;                                                   \
    va_start(args, flags);                                          \
    mode = static_cast<mode_t>(va_arg(args, int));                  \
    va_end(args);                                                   \
  }

template <typename Call>
int OpenRecorded(int dirfd, const char* path, int flags, Call call) {
  const bool created = power_record::WillCreate(dirfd, path, flags);
  const int fd = call();
  power_record::Opened(fd, flags, created);
  return fd;
}

template <typename Call>
ssize_t WriteRecorded(int fd, const void* buf, std::optional<std::uint64_t> offset, Call call) {
  const ssize_t n = call();
  if (n > 0) power_record::Wrote(fd, offset, buf, static_cast<std::size_t>(n));
  return n;
}

}  // namespace

// The free space a nearly full disk has, when DB2_FREE_BYTES asks for it.
namespace {

template <typename Stat>
void ReportFreeBytes(Stat* buf) {
  if (freeBytes < 0) return;
  if (buf->f_frsize == 0) buf->f_frsize = buf->f_bsize != 0 ? buf->f_bsize : 4096;
  buf->f_bavail =
      static_cast<decltype(buf->f_bavail)>(static_cast<unsigned long long>(freeBytes) / buf->f_frsize);
  if (buf->f_bfree < buf->f_bavail) buf->f_bfree = buf->f_bavail;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  static const auto real = Next<int (*)(const char*, int, ...)>("open");
  DB2_OPEN_MODE(flags)
  return OpenRecorded(AT_FDCWD, path, flags, [&] { return real(path, flags, mode); });
}

int open64(const char* path, int flags, ...) {
  static const auto real = Next<int (*)(const char*, int, ...)>("open64");
  DB2_OPEN_MODE(flags)
  return OpenRecorded(AT_FDCWD, path, flags, [&] { return real(path, flags, mode); });
}

int openat(int dirfd, const char* path, int flags, ...) {
  static const auto real = Next<int (*)(int, const char*, int, ...)>("openat");
  DB2_OPEN_MODE(flags)
  return OpenRecorded(dirfd, path, flags, [&] { return real(dirfd, path, flags, mode); });
}

int openat64(int dirfd, const char* path, int flags, ...) {
  static const auto real = Next<int (*)(int, const char*, int, ...)>("openat64");
  DB2_OPEN_MODE(flags)
  return OpenRecorded(dirfd, path, flags, [&] { return real(dirfd, path, flags, mode); });
}

int creat(const char* path, mode_t mode) {
  static const auto real = Next<int (*)(const char*, mode_t)>("creat");
  const int flags = O_WRONLY | O_CREAT | O_TRUNC;
  return OpenRecorded(AT_FDCWD, path, flags, [&] { return real(path, mode); });
}

int close(int fd) {
  static const auto real = Next<int (*)(int)>("close");
  power_record::Closed(fd);
  return real(fd);
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
  static const auto real = Next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  if (Counted(fd) && Count(WriteKind(fd, offset))) return -1;
  return WriteRecorded(fd, buf, static_cast<std::uint64_t>(offset),
                       [&] { return real(fd, buf, count, offset); });
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off_t offset) {
  static const auto real = Next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite64");
  if (Counted(fd) && Count(WriteKind(fd, offset))) return -1;
  return WriteRecorded(fd, buf, static_cast<std::uint64_t>(offset),
                       [&] { return real(fd, buf, count, offset); });
}

// Files opened for appending are the logs (DB2CONV.LOG, ISAMSTAT.LOG), not
// table data: their writes are not counted, so that a run is cut off at the
// same table change however many lines it logged.
bool IsAppendOnly(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_APPEND) != 0;
}

ssize_t write(int fd, const void* buf, size_t count) {
  static const auto real = Next<ssize_t (*)(int, const void*, size_t)>("write");
  // The terminal output is no file change either.
  if (fd > 2 && !IsAppendOnly(fd) && Counted(fd) && Count('w')) return -1;
  return WriteRecorded(fd, buf, power_record::WriteOffset(fd), [&] { return real(fd, buf, count); });
}

int rename(const char* from, const char* to) {
  static const auto real = Next<int (*)(const char*, const char*)>("rename");
  if (failFile == nullptr && Count('r')) return -1;
  const power_record::Entry source = power_record::ResolveEntry(AT_FDCWD, from);
  const power_record::Entry target = power_record::ResolveEntry(AT_FDCWD, to);
  const int rc = real(from, to);
  if (rc == 0) power_record::Renamed(source, target);
  return rc;
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
  static const auto real = Next<int (*)(int, const char*, int, const char*)>("renameat");
  if (failFile == nullptr && Count('r')) return -1;
  const power_record::Entry source = power_record::ResolveEntry(fromDir, from);
  const power_record::Entry target = power_record::ResolveEntry(toDir, to);
  const int rc = real(fromDir, from, toDir, to);
  if (rc == 0) power_record::Renamed(source, target);
  return rc;
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  static const auto real = Next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  if (failFile == nullptr && Count('r')) return -1;
  const power_record::Entry source = power_record::ResolveEntry(fromDir, from);
  const power_record::Entry target = power_record::ResolveEntry(toDir, to);
  const int rc = real(fromDir, from, toDir, to, flags);
  if (rc != 0) return rc;
  if ((flags & RENAME_EXCHANGE) != 0) {
    power_record::Untraceable(source, "an exchange of two entries");
  } else {
    power_record::Renamed(source, target);
  }
  return rc;
}

int unlink(const char* path) {
  static const auto real = Next<int (*)(const char*)>("unlink");
  if (failFile == nullptr && Count('u')) return -1;
  const power_record::Entry entry = power_record::ResolveEntry(AT_FDCWD, path);
  const int rc = real(path);
  if (rc == 0) power_record::Unlinked(entry);
  return rc;
}

int unlinkat(int dirfd, const char* path, int flags) {
  static const auto real = Next<int (*)(int, const char*, int)>("unlinkat");
  if (failFile == nullptr && Count('u')) return -1;
  const power_record::Entry entry = power_record::ResolveEntry(dirfd, path);
  const int rc = real(dirfd, path, flags);
  if (rc != 0) return rc;
  if ((flags & AT_REMOVEDIR) != 0) {
    power_record::FolderRemoved(entry);
  } else {
    power_record::Unlinked(entry);
  }
  return rc;
}

// glibc's remove() calls unlink or rmdir inside the library, past the
// interposed symbols.
int remove(const char* path) {
  static const auto real = Next<int (*)(const char*)>("remove");
  if (failFile == nullptr && Count('u')) return -1;
  const power_record::Entry entry = power_record::ResolveEntry(AT_FDCWD, path);
  const int rc = real(path);
  if (rc != 0) return rc;
  if (entry.isFolder) {
    power_record::FolderRemoved(entry);
  } else {
    power_record::Unlinked(entry);
  }
  return rc;
}

int rmdir(const char* path) {
  static const auto real = Next<int (*)(const char*)>("rmdir");
  const power_record::Entry entry = power_record::ResolveEntry(AT_FDCWD, path);
  const int rc = real(path);
  if (rc == 0) power_record::FolderRemoved(entry);
  return rc;
}

int mkdir(const char* path, mode_t mode) {
  static const auto real = Next<int (*)(const char*, mode_t)>("mkdir");
  if (failFile == nullptr && Count('m')) return -1;
  const power_record::Entry entry = power_record::ResolveEntry(AT_FDCWD, path);
  const int rc = real(path, mode);
  if (rc == 0) power_record::FolderMade(entry);
  return rc;
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
  static const auto real = Next<int (*)(int, const char*, mode_t)>("mkdirat");
  if (failFile == nullptr && Count('m')) return -1;
  const power_record::Entry entry = power_record::ResolveEntry(dirfd, path);
  const int rc = real(dirfd, path, mode);
  if (rc == 0) power_record::FolderMade(entry);
  return rc;
}

int link(const char* from, const char* to) {
  static const auto real = Next<int (*)(const char*, const char*)>("link");
  const power_record::Entry entry = power_record::ResolveEntry(AT_FDCWD, to);
  const int rc = real(from, to);
  if (rc == 0) power_record::Untraceable(entry, "a hard link");
  return rc;
}

int symlink(const char* target, const char* path) {
  static const auto real = Next<int (*)(const char*, const char*)>("symlink");
  const power_record::Entry entry = power_record::ResolveEntry(AT_FDCWD, path);
  const int rc = real(target, path);
  if (rc == 0) power_record::Untraceable(entry, "a symbolic link");
  return rc;
}

int fsync(int fd) {
  static const auto real = Next<int (*)(int)>("fsync");
  if (Counted(fd) && Count('f')) return -1;
  const int rc = real(fd);
  if (rc == 0) power_record::Flushed(fd);
  return rc;
}

int fdatasync(int fd) {
  static const auto real = Next<int (*)(int)>("fdatasync");
  if (Counted(fd) && Count('f')) return -1;
  const int rc = real(fd);
  if (rc == 0) power_record::Flushed(fd);
  return rc;
}

int ftruncate(int fd, off_t length) {
  static const auto real = Next<int (*)(int, off_t)>("ftruncate");
  if (Counted(fd) && Count('t')) return -1;
  const int rc = real(fd, length);
  if (rc == 0) power_record::Truncated(fd, static_cast<std::uint64_t>(length));
  return rc;
}

int statvfs(const char* path, struct statvfs* buf) {
  static const auto real = Next<int (*)(const char*, struct statvfs*)>("statvfs");
  const int rc = real(path, buf);
  if (rc == 0) ReportFreeBytes(buf);
  return rc;
}

int statvfs64(const char* path, struct statvfs64* buf) {
  static const auto real = Next<int (*)(const char*, struct statvfs64*)>("statvfs64");
  const int rc = real(path, buf);
  if (rc == 0) ReportFreeBytes(buf);
  return rc;
}

}  // extern "C"
