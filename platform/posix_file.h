// Operating-system file services of the engine, on POSIX: an owned file
// handle, positioned transfers, flush, size, whole-file flock and 1-byte
// open-file-description range locks at 64-bit offsets, plus the thread id and
// millisecond sleep the engine needs. Every function answers 0 or the errno
// of the failing call; nothing here throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace platform {

// How an existing file is opened: read-write without sharing (an exclusive
// flock), read-write shared (a shared flock), read-only (a shared flock), or
// read-only held alone (an exclusive flock: nobody else may have it open).
enum class ShareMode { kExclusive, kShared, kReadOnly, kReadOnlyAlone };

class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  ~File() { Close(); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  File& operator=(File&& other) noexcept;

  bool IsOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Closes the handle; answers 0 or errno. The handle is -1 afterwards.
  int Close();

 private:
  int fd_ = -1;
};

// Creates a new file (fails with EEXIST when it exists), read-write, and
// takes an exclusive flock on it.
int CreateNewFile(const std::string& path, File& out);
// Opens an existing file; a lock conflict of the flock answers EWOULDBLOCK.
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

// 1-byte open-file-description locks. `wait` blocks (F_OFD_SETLKW).
int LockByte(const File& f, std::uint64_t offset, bool exclusive, bool wait);
int UnlockByte(const File& f, std::uint64_t offset);
// Open-file-description locks over [offset, offset + length).
int LockRange(const File& f, std::uint64_t offset, std::uint64_t length, bool exclusive, bool wait);
int UnlockRange(const File& f, std::uint64_t offset, std::uint64_t length);

// Test-only fault injection: the next Close of any handle releases it and
// answers `sysCode` as a failed close would (0 withdraws it). One relaxed
// atomic load per close when unused.
void FailNextCloseForTesting(int sysCode);

void SleepMs(int ms);
std::uint64_t CurrentThreadId();
// The errno values the engine distinguishes.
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

}  // namespace platform
