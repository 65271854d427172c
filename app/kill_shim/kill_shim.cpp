// A preloaded library for the kill tests of the converter: it counts the
// calls that change files (pwrite, write to a file, rename, renameat2,
// unlink, mkdir, fsync, fdatasync, ftruncate) and, when DB2_KILL_AT=N is set, kills the process
// with SIGKILL just before the N-th of them (counted from 1), so that a test
// can cut a run off at a point it chooses and the same point every time.
// With DB2_FAIL_AT=N instead, the N-th call fails with ENOSPC (nothing is
// changed), as on a full disk.
// With DB2_KILL_TRACE=<file>, a run that ends normally writes one letter per
// counted call to that file (w write inside the file, g write at or beyond
// its end, which grows it, r rename, u unlink, m mkdir, f flush, t truncate), so that
// the test can choose its points from the run's pattern. Writes to files
// opened for appending (the logs) are not counted.
//
// Built without sanitizers; the process's own sanitizer runtime sits below.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

long killAt = -1;
long failAt = -1;
std::atomic<long> counted{0};
std::string* trace = nullptr;  // kept for the run's end; never freed

template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Held while the trace grows: tables convert on several threads.
std::atomic_flag traceLock = ATOMIC_FLAG_INIT;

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
  if (getenv("DB2_KILL_TRACE") != nullptr) trace = new std::string();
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

}  // namespace

extern "C" {

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
  static const auto real = Next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  if (Count(WriteKind(fd, offset))) return -1;
  return real(fd, buf, count, offset);
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off_t offset) {
  static const auto real = Next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite64");
  if (Count(WriteKind(fd, offset))) return -1;
  return real(fd, buf, count, offset);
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
  if (fd > 2 && !IsAppendOnly(fd) && Count('w')) return -1;
  return real(fd, buf, count);
}

int rename(const char* from, const char* to) {
  static const auto real = Next<int (*)(const char*, const char*)>("rename");
  if (Count('r')) return -1;
  return real(from, to);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) {
  static const auto real = Next<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
  if (Count('r')) return -1;
  return real(fromDir, from, toDir, to, flags);
}

int mkdir(const char* path, mode_t mode) {
  static const auto real = Next<int (*)(const char*, mode_t)>("mkdir");
  if (Count('m')) return -1;
  return real(path, mode);
}

int unlink(const char* path) {
  static const auto real = Next<int (*)(const char*)>("unlink");
  if (Count('u')) return -1;
  return real(path);
}

int fsync(int fd) {
  static const auto real = Next<int (*)(int)>("fsync");
  if (Count('f')) return -1;
  return real(fd);
}

int fdatasync(int fd) {
  static const auto real = Next<int (*)(int)>("fdatasync");
  if (Count('f')) return -1;
  return real(fd);
}

int ftruncate(int fd, off_t length) {
  static const auto real = Next<int (*)(int, off_t)>("ftruncate");
  if (Count('t')) return -1;
  return real(fd, length);
}

}  // extern "C"
