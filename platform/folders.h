// Folders and whole files for the application side: the current directory,
// the subfolders of a folder, replacing a file by renaming over it, deleting,
// and flushing a file or a folder's entries to disk. Paths use "/".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace folders {

// The current directory as an absolute path; nullopt when it cannot be read.
std::optional<std::string> CurrentFolder();

// Makes `path` the current directory; false when that failed (the current
// directory is then unchanged).
bool EnterFolder(const std::string& path);

// Gives the calling thread a current directory of its own, starting at the
// process's: EnterFolder on this thread then moves only this thread (and the
// threads it starts afterwards). False when the system refuses it.
bool OwnCurrentFolderForThread();

// Names of the entries directly inside `path` that are folders (a link to a
// folder counts as one), without "." and "..", in no particular order;
// nullopt when the folder cannot be read.
std::optional<std::vector<std::string>> ListSubfolders(const std::string& path);

// True when `path` names a regular file.
bool IsFile(const std::string& path);

// The size in bytes of the regular file `path`; nullopt when it is none.
std::optional<std::uint64_t> FileSize(const std::string& path);

// The bytes an unprivileged program may still write on the file system that
// holds `path` (statvfs: available blocks times the fragment size); nullopt
// when the system cannot tell.
std::optional<std::uint64_t> FreeBytes(const std::string& path);

// Renames `from` to `to`, atomically replacing an existing `to`.
bool RenameReplacing(const std::string& from, const std::string& to);

// Renames `from` to `to` only when nothing is named `to` (not even a broken
// link); false, with nothing changed, when `to` exists or the rename fails.
// Both names must be on the same file system: the file is not copied.
bool RenameNoReplace(const std::string& from, const std::string& to);

// True when `path` names something (a dangling link counts).
bool Exists(const std::string& path);

// True when `path` names a folder itself, not a link to one.
bool IsRealFolder(const std::string& path);

// True when both names are entries of one and the same regular file (a
// rename between folders that reached the disk in one folder only leaves
// the file under both names).
bool IsSameFile(const std::string& a, const std::string& b);

// Creates the folder `path` (its parent must exist); false when it could not
// be created (also when something of that name exists).
bool MakeFolder(const std::string& path);

// Deletes the file `path`; false when it could not be deleted (also when it
// did not exist).
bool DeleteFile(const std::string& path);

// Writes the file's data to disk (fsync); false on any failure.
bool FlushFile(const std::string& path);

// Writes the folder's entries (names created, renamed, removed) to disk.
bool FlushFolder(const std::string& path);

// Creates or truncates the file `path`, writes `text` into it and flushes it
// (fsync); false on any failure (the file may then hold part of the text).
bool WriteFileFlushed(const std::string& path, const std::string& text);

// The whole content of the regular file `path` when it holds at most
// `maxBytes` bytes; nullopt when it cannot be read or is larger.
std::optional<std::string> ReadSmallFile(const std::string& path, std::size_t maxBytes);

// An exclusive advisory lock (flock) on a folder, held while the object
// lives. Another process, or another lock object of this one, that asks for
// the same folder meanwhile is refused at once.
class FolderLock {
 public:
  enum class Result { kLocked, kBusy, kFailed };
  FolderLock() = default;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();
  // kBusy: someone else holds it; kFailed: the folder could not be opened.
  Result Lock(const std::string& path);

 private:
  int fd_ = -1;
};

}  // namespace folders
