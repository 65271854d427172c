// Folders and whole files on the Windows API. Windows keeps one current
// directory per process; a thread that asks for one of its own gets it here
// (paths/ThreadFolder), and every relative path below is taken from there.
#include "platform/folders.h"

#include <windows.h>
// The interface's own DeleteFile, not the Windows API's macro of that name.
#undef DeleteFile

#include "platform/windows/paths.h"

namespace folders {

namespace {

using platform_windows::Narrow;
using platform_windows::SystemPath;

DWORD Attributes(const std::string& path) {
  const std::wstring wide = SystemPath(path);
  return GetFileAttributesW(wide.c_str());
}

bool IsFolderAttributes(DWORD a) {
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The lock file of FolderLock.
constexpr char kFolderLockName[] = "DB2CONV.LCK";

// The system's own form of a path: "\\" between its parts.
std::string WithBackslashes(std::string path) {
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

std::optional<std::string> ProcessFolder() {
  DWORD n = GetCurrentDirectoryW(0, nullptr);
  for (int tries = 0; n > 0 && tries < 4; ++tries) {
    std::wstring buffer(n, L'\0');
    const DWORD got = GetCurrentDirectoryW(n, buffer.data());
    if (got == 0) break;
    if (got < n) {
      buffer.resize(got);
      return Narrow(buffer);
    }
    n = got + 1;
  }
  return std::nullopt;
}

// The absolute form of `path` (taken from the thread's own folder when it
// is relative).
std::optional<std::string> Absolute(const std::string& path) {
  const std::wstring wide = SystemPath(path);
  DWORD n = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (n == 0) return std::nullopt;
  std::wstring full(n, L'\0');
  const DWORD got = GetFullPathNameW(wide.c_str(), n, full.data(), nullptr);
  if (got == 0 || got >= n) return std::nullopt;
  full.resize(got);
  std::string result = WithBackslashes(Narrow(full));
  // "C:\\data\\" -> "C:\\data", but "C:\\" stays.
  while (result.size() > 3 && result.back() == '\\') result.pop_back();
  return result;
}

bool WriteAll(HANDLE h, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1u << 30));
    DWORD put = 0;
    if (!WriteFile(h, text.data() + done, piece, &put, nullptr) || put == 0) return false;
    done += put;
  }
  return true;
}

// Starts a listing of the entries of folder `path` ("." and ".." among
// them), the first into `found`; INVALID_HANDLE_VALUE when it cannot be read.
HANDLE FindFirstIn(const std::string& path, WIN32_FIND_DATAW& found) {
  std::string pattern = path;
  if (!pattern.empty() && pattern.back() != '/' && pattern.back() != '\\') pattern += '/';
  pattern += '*';
  const std::wstring wide = SystemPath(pattern);
  return FindFirstFileExW(wide.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
}

}  // namespace

std::string PathInFolder(std::string_view folder, std::string_view name) {
  std::string path(folder);
  if (!path.empty() && path.back() != '\\' && path.back() != '/') path += '\\';
  path += name;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

std::optional<std::string> CurrentFolder() {
  if (const std::string& own = platform_windows::ThreadFolder(); !own.empty()) return own;
  return ProcessFolder();
}

bool EnterFolder(const std::string& path) {
  if (platform_windows::ThreadFolder().empty()) {
    const std::wstring wide = SystemPath(path);
    return SetCurrentDirectoryW(wide.c_str()) != 0;
  }
  if (!IsFolderAttributes(Attributes(path))) return false;
  const std::optional<std::string> full = Absolute(path);
  if (!full) return false;
  platform_windows::SetThreadFolder(*full);
  return true;
}

bool OwnCurrentFolderForThread() {
  if (!platform_windows::ThreadFolder().empty()) return true;
  const std::optional<std::string> start = ProcessFolder();
  if (!start) return false;
  platform_windows::SetThreadFolder(*start);
  return true;
}

InheritedFolder::InheritedFolder() : folder_(platform_windows::ThreadFolder()) {}

void InheritedFolder::Enter() const {
  if (!folder_.empty()) platform_windows::SetThreadFolder(folder_);
}

std::optional<std::vector<std::string>> ListSubfolders(const std::string& path) {
  WIN32_FIND_DATAW found{};
  const HANDLE search = FindFirstIn(path, found);
  if (search == INVALID_HANDLE_VALUE) {
    // An empty folder still has "." and ".."; anything else is a failure.
    return std::nullopt;
  }
  std::vector<std::string> names;
  bool ok = true;
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) names.push_back(Narrow(name));
  } while (FindNextFileW(search, &found));
  if (GetLastError() != ERROR_NO_MORE_FILES) ok = false;
  FindClose(search);
  if (!ok) return std::nullopt;
  return names;
}

bool IsEmptyFolder(const std::string& path) {
  if (!IsFolderAttributes(Attributes(path))) return false;
  WIN32_FIND_DATAW found{};
  const HANDLE search = FindFirstIn(path, found);
  if (search == INVALID_HANDLE_VALUE) return false;
  bool empty = true;
  do {
    const std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") empty = false;
  } while (empty && FindNextFileW(search, &found));
  FindClose(search);
  return empty;
}

bool IsFile(const std::string& path) {
  const DWORD a = Attributes(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::optional<std::uint64_t> FileSize(const std::string& path) {
  const std::wstring wide = SystemPath(path);
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data) == 0) return std::nullopt;
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return std::nullopt;
  return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// The bytes the calling user may still write on the volume that holds `path`
// (GetDiskFreeSpaceExW's free bytes available to the caller, which heeds
// disk quotas).
std::optional<std::uint64_t> FreeBytes(const std::string& path) {
  const std::wstring wide = SystemPath(path.empty() ? std::string(".") : path);
  ULARGE_INTEGER available{};
  if (GetDiskFreeSpaceExW(wide.c_str(), &available, nullptr, nullptr) == 0) return std::nullopt;
  return static_cast<std::uint64_t>(available.QuadPart);
}

bool RenameReplacing(const std::string& from, const std::string& to) {
  const std::wstring a = SystemPath(from);
  const std::wstring b = SystemPath(to);
  return MoveFileExW(a.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool RenameNoReplace(const std::string& from, const std::string& to) {
  const std::wstring a = SystemPath(from);
  const std::wstring b = SystemPath(to);
  // Without MOVEFILE_REPLACE_EXISTING the move fails when `to` exists.
  return MoveFileExW(a.c_str(), b.c_str(), MOVEFILE_WRITE_THROUGH) != 0;
}

bool Exists(const std::string& path) { return Attributes(path) != INVALID_FILE_ATTRIBUTES; }

bool IsRealFolder(const std::string& path) {
  const DWORD a = Attributes(path);
  return IsFolderAttributes(a) && (a & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

bool IsSameFile(const std::string& a, const std::string& b) {
  const auto identity = [](const std::string& path, BY_HANDLE_FILE_INFORMATION& info) {
    const std::wstring wide = SystemPath(path);
    const HANDLE h =
        CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const bool ok = GetFileInformationByHandle(h, &info) != 0;
    CloseHandle(h);
    return ok && (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
  };
  BY_HANDLE_FILE_INFORMATION first{};
  BY_HANDLE_FILE_INFORMATION second{};
  return identity(a, first) && identity(b, second) &&
         first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
         first.nFileIndexHigh == second.nFileIndexHigh && first.nFileIndexLow == second.nFileIndexLow;
}

bool MakeFolder(const std::string& path) {
  const std::wstring wide = SystemPath(path);
  return CreateDirectoryW(wide.c_str(), nullptr) != 0;
}

bool DeleteFile(const std::string& path) {
  const std::wstring wide = SystemPath(path);
  return DeleteFileW(wide.c_str()) != 0;
}

bool FlushFile(const std::string& path) {
  const std::wstring wide = SystemPath(path);
  const HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool flushed = FlushFileBuffers(h) != 0;
  return CloseHandle(h) != 0 && flushed;
}

bool FlushFolder(const std::string& path) {
  // Windows has no flush of a folder's entries: the renames that change
  // them are written through (MOVEFILE_WRITE_THROUGH), and NTFS journals its
  // metadata.
  return IsFolderAttributes(Attributes(path));
}

bool WriteFileFlushed(const std::string& path, const std::string& text) {
  const std::wstring wide = SystemPath(path);
  const HANDLE h = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool ok = WriteAll(h, text) && FlushFileBuffers(h) != 0;
  return CloseHandle(h) != 0 && ok;
}

std::optional<std::string> ReadSmallFile(const std::string& path, std::size_t maxBytes) {
  const std::wstring wide = SystemPath(path);
  const HANDLE h =
      CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string text;
  bool ok = GetFileType(h) == FILE_TYPE_DISK;
  char buffer[4096];
  while (ok) {
    DWORD got = 0;
    if (!ReadFile(h, buffer, sizeof buffer, &got, nullptr)) {
      ok = false;
      break;
    }
    if (got == 0) break;
    if (text.size() + got > maxBytes) {
      ok = false;
      break;
    }
    text.append(buffer, got);
  }
  CloseHandle(h);
  if (!ok) return std::nullopt;
  return text;
}

int AppendingFile::Open(const std::string& path) {
  Close();
  const std::wstring wide = SystemPath(path);
  // Append access alone: every write lands at the end of the file, whole.
  const HANDLE h = CreateFileW(wide.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return static_cast<int>(GetLastError());
  handle_ = reinterpret_cast<std::intptr_t>(h);
  return 0;
}

int AppendingFile::Append(std::string_view bytes) {
  if (handle_ == -1) return ERROR_INVALID_HANDLE;
  DWORD put = 0;
  if (!WriteFile(reinterpret_cast<HANDLE>(handle_), bytes.data(), static_cast<DWORD>(bytes.size()), &put,
                 nullptr)) {
    return static_cast<int>(GetLastError());
  }
  return put == bytes.size() ? 0 : -1;
}

void AppendingFile::Close() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
}

FolderLock::~FolderLock() {
  if (handle_ != -1)
    CloseHandle(reinterpret_cast<HANDLE>(handle_));  // closing the handle releases the folder
}

void FolderLock::Unlock() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
}

FolderLock::Result FolderLock::Lock(const std::string& path) {
  if (handle_ != -1) {
    CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = -1;
  }
  if (!IsFolderAttributes(Attributes(path))) return Result::kFailed;
  // A folder's own handle cannot be held alone (every process whose current
  // directory it is holds one), so the lock is a file inside it, held alone
  // and deleted by the system when its handle closes, also when the process
  // is ended.
  std::string name = path;
  if (!name.empty() && name.back() != '/' && name.back() != '\\') name += '\\';
  name += kFolderLockName;
  const std::wstring wide = SystemPath(name);
  const HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    return e == ERROR_SHARING_VIOLATION || e == ERROR_ACCESS_DENIED ? Result::kBusy : Result::kFailed;
  }
  handle_ = reinterpret_cast<std::intptr_t>(h);
  return Result::kLocked;
}

}  // namespace folders
