// Folders and whole files for the application side: the current directory,
// the subfolders of a folder, replacing a file by renaming over it, deleting,
// and flushing a file or a folder's entries to disk. Paths are UTF-8; "/"
// separates their parts on every system (Windows takes "\\" as well, and
// names its folders with "\\" and a drive: "C:\\Practice\\Data").
//
// Windows has neither a current directory per thread nor a flush of a
// folder's entries: there a thread's own current directory is kept by this
// layer (relative paths given to it are taken from there), and renames are
// written through (MOVEFILE_WRITE_THROUGH) instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace folders {

// The current directory as an absolute path; nullopt when it cannot be read.
std::optional<std::string> CurrentFolder();

// The path of `name` (which may hold "/" between its own parts) inside
// `folder`, as the system shows paths to its user: "/" between the parts on
// POSIX, "\\" on Windows (a "/" of `name` becomes "\\" too), so that a
// message never mixes the two.
std::string PathInFolder(std::string_view folder, std::string_view name);

// Makes `path` the current directory; false when that failed (the current
// directory is then unchanged).
bool EnterFolder(const std::string& path);

// Gives the calling thread a current directory of its own, starting at the
// process's: EnterFolder on this thread then moves only this thread (and the
// threads it starts afterwards). False when the system refuses it.
bool OwnCurrentFolderForThread();

// A thread's own current directory, handed to a thread it starts: made on
// the starting thread, Enter() on the new one. POSIX passes it on by itself
// (nothing to do); Windows keeps it in this layer, which has to be told.
class InheritedFolder {
 public:
  InheritedFolder();
  void Enter() const;

 private:
  std::string folder_;  // empty: the process's current directory
};

// Names of the entries directly inside `path` that are folders (a link to a
// folder counts as one), without "." and "..", in no particular order;
// nullopt when the folder cannot be read.
std::optional<std::vector<std::string>> ListSubfolders(const std::string& path);

// True when `path` names a regular file.
bool IsFile(const std::string& path);

// True when `path` is a folder that holds nothing (no file, no folder).
bool IsEmptyFolder(const std::string& path);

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
// Windows has no such flush: there it only answers whether `path` is a
// folder, and the renames that change folders write through by themselves.
bool FlushFolder(const std::string& path);

// Creates or truncates the file `path`, writes `text` into it and flushes it
// (fsync); false on any failure (the file may then hold part of the text).
bool WriteFileFlushed(const std::string& path, const std::string& text);

// The whole content of the regular file `path` when it holds at most
// `maxBytes` bytes; nullopt when it cannot be read or is larger.
std::optional<std::string> ReadSmallFile(const std::string& path, std::size_t maxBytes);

// A file that lines are appended to (the run's log), opened by its path and
// created when missing. Each Append is one write that lands whole at the end
// of the file (O_APPEND; FILE_APPEND_DATA), and a retry after an interruption
// cannot double a part of it.
class AppendingFile {
 public:
  AppendingFile() = default;
  AppendingFile(const AppendingFile&) = delete;
  AppendingFile& operator=(const AppendingFile&) = delete;
  ~AppendingFile() { Close(); }
  // 0 or the system's code.
  int Open(const std::string& path);
  // 0 when every byte was written; the system's code, or -1 when fewer bytes
  // were written without one (the disk is full).
  int Append(std::string_view bytes);
  void Close();
  bool IsOpen() const { return handle_ != -1; }

 private:
  std::intptr_t handle_ = -1;
};

// An exclusive advisory lock (flock) on a folder, held while the object
// lives. Another process, or another lock object of this one, that asks for
// the same folder meanwhile is refused at once. On Windows it is a hidden
// file "DB2CONV.LCK" in the folder, held alone and deleted by the system when
// the lock ends (also when the process is ended).
class FolderLock {
 public:
  enum class Result { kLocked, kBusy, kFailed };
  FolderLock() = default;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();
  // kBusy: someone else holds it; kFailed: the folder could not be opened.
  Result Lock(const std::string& path);
  // Lets the lock go (nothing happens when none is held).
  void Unlock();

 private:
  std::intptr_t handle_ = -1;
};

}  // namespace folders
