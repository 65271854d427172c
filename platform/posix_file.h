// Operating-system file services of the engine: an owned file handle,
// positioned transfers, flush, size, whole-file sharing and 1-byte range locks
// at 64-bit offsets, plus the thread id and millisecond sleep the engine
// needs. Every function answers 0 or the system's code of the failing call
// (errno on POSIX, GetLastError on Windows); nothing here throws.
//
// posix/ implements it with descriptors, flock and open-file-description
// locks; windows/ with handles, share modes and LockFileEx. Paths are UTF-8
// with "/" (or "\" on Windows) between their parts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

namespace platform {

// How an existing file is opened: read-write without sharing (an exclusive
// flock; share mode none), read-write shared (a shared flock; sharing read
// and write), read-only (a shared flock; sharing read only, so that on
// Windows a read-only open and a shared writer exclude each other), or
// read-only held alone (an exclusive flock; share mode none: nobody else may
// have it open).
enum class ShareMode { kExclusive, kShared, kReadOnly, kReadOnlyAlone };

class File {
 public:
  // The system's handle: a descriptor on POSIX, a HANDLE on Windows; -1 for
  // none on both.
  using Native = std::intptr_t;
  static constexpr Native kNone = -1;

  File() = default;
  // Takes over a descriptor of the C library (open()); on Windows the file's
  // handle is taken over and the descriptor closed.
  explicit File(int fd);
  ~File() { Close(); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&& other) noexcept : handle_(other.handle_) { other.handle_ = kNone; }
  File& operator=(File&& other) noexcept;

  bool IsOpen() const { return handle_ != kNone; }
  Native native() const { return handle_; }
  // The handle as a number for messages.
  int fd() const { return static_cast<int>(handle_); }
  // Closes the handle; answers 0 or the system's code. No handle afterwards.
  int Close();

  // Only for the implementations: a handle just opened.
  static File Adopt(Native handle) {
    File f;
    f.handle_ = handle;
    return f;
  }

 private:
  Native handle_ = kNone;
};

// Creates a new file (fails with the code IsExists answers for when it
// exists), read-write, held alone (an exclusive flock; share mode none).
int CreateNewFile(const std::string& path, File& out);
// Opens an existing file; a conflict with another opener answers a code
// that IsLockConflict answers for (EWOULDBLOCK; ERROR_SHARING_VIOLATION).
int OpenExistingFile(const std::string& path, ShareMode share, File& out);
int RemoveFile(const std::string& path);

// Positioned transfers of the whole span (retried over short transfers and
// EINTR); `moved` receives the bytes actually moved.
int ReadAt(const File& f, std::uint64_t pos, std::span<std::uint8_t> out, std::size_t& moved);
int WriteAt(const File& f, std::uint64_t pos, std::span<const std::uint8_t> in, std::size_t& moved);
// WriteAt for bytes the file does not have yet (behind its end), in one
// write per page (`kNewSpacePiece`, at page boundaries). The kernel gives a
// page-cache entry the size of the write that makes it; later small writes
// into an entry of 64 KiB cost about three times those into one of a page
// (each walks the whole entry), and the engine writes nodes of 1 KiB.
inline constexpr std::size_t kNewSpacePiece = 4096;
int WriteNewAt(const File& f, std::uint64_t pos, std::span<const std::uint8_t> in, std::size_t& moved);
int Sync(const File& f);
// Asks the system to start writing the file's changed pages to the disk now,
// without waiting for them (a later Sync has less left to do). Only a hint:
// nothing is promised about what reaches the disk, and a failure is ignored.
void StartWriteBack(const File& f);
int FileSize(const File& f, std::uint64_t& size);

// 1-byte range locks of the handle (open-file-description locks; LockFileEx).
// `wait` blocks until the lock is had. A range is unlocked as it was locked
// (Windows neither merges nor splits ranges).
int LockByte(const File& f, std::uint64_t offset, bool exclusive, bool wait);
int UnlockByte(const File& f, std::uint64_t offset);
// Range locks over [offset, offset + length).
int LockRange(const File& f, std::uint64_t offset, std::uint64_t length, bool exclusive, bool wait);
int UnlockRange(const File& f, std::uint64_t offset, std::uint64_t length);

// Test-only fault injection: the next Close of any handle releases it and
// answers `sysCode` as a failed close would (0 withdraws it). One relaxed
// atomic load per close when unused.
void FailNextCloseForTesting(int sysCode);

// Test-only: on Windows, files held alone for writing (created, or opened
// exclusive) from now on share reading, so that a test can read their
// bytes with the C++ library behind the engine's back, as on POSIX. The
// engine's own opens of such a file still conflict (they do not share the
// holder's writing). Nothing changes on POSIX.
void ShareHeldFilesForReadingForTesting(bool share);

void SleepMs(int ms);
std::uint64_t CurrentThreadId();
// The system codes the engine distinguishes.
bool IsNotFound(int sysCode);
bool IsTooManyFiles(int sysCode);
bool IsExists(int sysCode);
bool IsLockConflict(int sysCode);

// Anonymous memory straight from the system, zero-filled: pages cost
// nothing until first touched, and all of it goes back to the system when
// released (the allocator keeps freed memory of its own for reuse, in the
// process, touched). nullptr when none could be had.
void* MapMemory(std::size_t bytes);
void UnmapMemory(void* memory, std::size_t bytes);

// Opens `path` for appending with the C library's streams (the status log),
// as fopen(path, "a") would, with a UTF-8 path; nullptr when it cannot be
// opened.
std::FILE* OpenForAppending(const std::string& path);

}  // namespace platform
