// The engine's file services on the Windows API: handles opened with the
// share modes of the open modes, positioned transfers through OVERLAPPED
// offsets on synchronous handles, FlushFileBuffers, and LockFileEx ranges.
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "platform/posix_file.h"
#include "platform/windows/paths.h"

namespace platform {

namespace {

HANDLE H(const File& f) { return reinterpret_cast<HANDLE>(f.native()); }

std::atomic<int> g_failNextClose{0};
std::atomic<bool> g_shareHeldForReading{false};

// The share mode of a file held alone for writing (created or exclusive).
DWORD Alone() { return g_shareHeldForReading.load(std::memory_order_relaxed) ? FILE_SHARE_READ : 0; }

int LastError() {
  const DWORD e = GetLastError();
  return e == 0 ? static_cast<int>(ERROR_GEN_FAILURE) : static_cast<int>(e);
}

OVERLAPPED At(std::uint64_t pos) {
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(pos & 0xFFFFFFFFu);
  ov.OffsetHigh = static_cast<DWORD>(pos >> 32);
  return ov;
}

// One transfer of at most 1 GiB: ReadFile and WriteFile take 32-bit counts.
constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;

int Open(const std::string& path, DWORD access, DWORD share, DWORD disposition, File& out) {
  out.Close();
  const std::wstring wide = platform_windows::SystemPath(path);
  const HANDLE h =
      CreateFileW(wide.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastError();
  out = File::Adopt(reinterpret_cast<File::Native>(h));
  return 0;
}

}  // namespace

File::File(int fd) {
  // The C library's descriptor gives its handle; a copy of it is kept and the
  // descriptor closed.
  const auto crt = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  HANDLE copy = INVALID_HANDLE_VALUE;
  if (crt != INVALID_HANDLE_VALUE && DuplicateHandle(GetCurrentProcess(), crt, GetCurrentProcess(), &copy, 0,
                                                     FALSE, DUPLICATE_SAME_ACCESS)) {
    handle_ = reinterpret_cast<Native>(copy);
  }
  if (fd >= 0) _close(fd);
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = other.handle_;
    other.handle_ = kNone;
  }
  return *this;
}

void ShareHeldFilesForReadingForTesting(bool share) {
  g_shareHeldForReading.store(share, std::memory_order_relaxed);
}

void FailNextCloseForTesting(int sysCode) { g_failNextClose.store(sysCode, std::memory_order_relaxed); }

int File::Close() {
  if (handle_ == kNone) return 0;
  const bool closed = CloseHandle(reinterpret_cast<HANDLE>(handle_)) != 0;
  const int rc = closed ? 0 : LastError();
  handle_ = kNone;
  if (g_failNextClose.load(std::memory_order_relaxed) != 0) {
    if (const int injected = g_failNextClose.exchange(0); injected != 0) return injected;
  }
  return rc;
}

int CreateNewFile(const std::string& path, File& out) {
  return Open(path, GENERIC_READ | GENERIC_WRITE, Alone(), CREATE_NEW, out);
}

int OpenExistingFile(const std::string& path, ShareMode share, File& out) {
  // Shared: read and write, sharing both; read-only: reading, sharing
  // reading only (no writer comes in meanwhile, nor may one be there).
  switch (share) {
    case ShareMode::kExclusive:
      return Open(path, GENERIC_READ | GENERIC_WRITE, Alone(), OPEN_EXISTING, out);
    case ShareMode::kShared:
      return Open(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, out);
    case ShareMode::kReadOnly:
      return Open(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, out);
    case ShareMode::kReadOnlyAlone:
      return Open(path, GENERIC_READ, 0, OPEN_EXISTING, out);
  }
  return ERROR_INVALID_PARAMETER;
}

int RemoveFile(const std::string& path) {
  const std::wstring wide = platform_windows::SystemPath(path);
  return DeleteFileW(wide.c_str()) ? 0 : LastError();
}

int ReadAt(const File& f, std::uint64_t pos, std::span<std::uint8_t> out, std::size_t& moved) {
  moved = 0;
  while (moved < out.size()) {
    const DWORD want = static_cast<DWORD>(std::min(out.size() - moved, kMaxTransfer));
    OVERLAPPED ov = At(pos + moved);
    DWORD got = 0;
    if (!ReadFile(H(f), out.data() + moved, want, &got, &ov)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return LastError();
    }
    if (got == 0) break;  // end of file
    moved += got;
  }
  return 0;
}

int WriteAt(const File& f, std::uint64_t pos, std::span<const std::uint8_t> in, std::size_t& moved) {
  moved = 0;
  while (moved < in.size()) {
    const DWORD want = static_cast<DWORD>(std::min(in.size() - moved, kMaxTransfer));
    OVERLAPPED ov = At(pos + moved);
    DWORD put = 0;
    if (!WriteFile(H(f), in.data() + moved, want, &put, &ov)) return LastError();
    if (put == 0) return ERROR_WRITE_FAULT;
    moved += put;
  }
  return 0;
}

int WriteNewAt(const File& f, std::uint64_t pos, std::span<const std::uint8_t> in, std::size_t& moved) {
  // No page-cache entry sizes to care for here: one positioned write.
  return WriteAt(f, pos, in, moved);
}

int Sync(const File& f) {
  if (FlushFileBuffers(H(f))) return 0;
  // A handle opened for reading cannot flush, and has written nothing.
  if (GetLastError() == ERROR_ACCESS_DENIED) return 0;
  return LastError();
}

void StartWriteBack(const File& f) { (void)f; }

int FileSize(const File& f, std::uint64_t& size) {
  LARGE_INTEGER s{};
  if (!GetFileSizeEx(H(f), &s)) return LastError();
  size = static_cast<std::uint64_t>(s.QuadPart);
  return 0;
}

namespace {

// Offsets and lengths as on POSIX: the range ends at most at 2^63 - 1.
bool ValidRange(std::uint64_t offset, std::uint64_t length) {
  constexpr std::uint64_t kMax = 0x7FFFFFFFFFFFFFFFull;
  return length != 0 && offset <= kMax && length <= kMax - offset;
}

int RangeLock(const File& f, std::uint64_t offset, std::uint64_t length, bool exclusive, bool wait) {
  if (!ValidRange(offset, length)) return ERROR_INVALID_PARAMETER;
  OVERLAPPED ov = At(offset);
  DWORD flags = exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0;
  if (!wait) flags |= LOCKFILE_FAIL_IMMEDIATELY;
  if (LockFileEx(H(f), flags, 0, static_cast<DWORD>(length & 0xFFFFFFFFu), static_cast<DWORD>(length >> 32),
                 &ov)) {
    return 0;
  }
  return LastError();
}

int RangeUnlock(const File& f, std::uint64_t offset, std::uint64_t length) {
  if (!ValidRange(offset, length)) return ERROR_INVALID_PARAMETER;
  OVERLAPPED ov = At(offset);
  if (UnlockFileEx(H(f), 0, static_cast<DWORD>(length & 0xFFFFFFFFu), static_cast<DWORD>(length >> 32),
                   &ov)) {
    return 0;
  }
  return LastError();
}

}  // namespace

int LockByte(const File& f, std::uint64_t offset, bool exclusive, bool wait) {
  return RangeLock(f, offset, 1, exclusive, wait);
}

int UnlockByte(const File& f, std::uint64_t offset) { return RangeUnlock(f, offset, 1); }

int LockRange(const File& f, std::uint64_t offset, std::uint64_t length, bool exclusive, bool wait) {
  return RangeLock(f, offset, length, exclusive, wait);
}

int UnlockRange(const File& f, std::uint64_t offset, std::uint64_t length) {
  return RangeUnlock(f, offset, length);
}

void SleepMs(int ms) { Sleep(static_cast<DWORD>(ms < 0 ? 0 : ms)); }

std::uint64_t CurrentThreadId() { return GetCurrentThreadId(); }

bool IsNotFound(int sysCode) {
  return sysCode == ERROR_FILE_NOT_FOUND || sysCode == ERROR_PATH_NOT_FOUND || sysCode == 0;
}
bool IsTooManyFiles(int sysCode) { return sysCode == ERROR_TOO_MANY_OPEN_FILES; }
bool IsExists(int sysCode) { return sysCode == ERROR_FILE_EXISTS || sysCode == ERROR_ALREADY_EXISTS; }
bool IsLockConflict(int sysCode) {
  return sysCode == ERROR_SHARING_VIOLATION || sysCode == ERROR_LOCK_VIOLATION;
}

void* MapMemory(std::size_t bytes) {
  return VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void UnmapMemory(void* memory, std::size_t bytes) {
  (void)bytes;
  if (memory != nullptr) VirtualFree(memory, 0, MEM_RELEASE);
}

std::FILE* OpenForAppending(const std::string& path) {
  const std::wstring wide = platform_windows::SystemPath(path);
  // Binary: the lines end in "\n" as on every other system.
  return _wfopen(wide.c_str(), L"ab");
}

}  // namespace platform
