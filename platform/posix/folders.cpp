/*
 * Carries out the folder and file operations with Linux and POSIX calls and reports failures
 * through return values. The functions that take a path open what they need and close it before
 * returning, while AppendingFile and FolderLock own a descriptor between calls, with -1 in handle_
 * for none. Relative paths start from the current directory, which EnterFolder moves for the whole
 * process, or for less than that once OwnCurrentFolderForThread has succeeded on the calling
 * thread. To make a replacement last, a caller flushes the file, renames it, then flushes the
 * folder.
 */
#include "platform/folders.h"

#include <dirent.h>
#include <sched.h>
#include <sys/file.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

namespace folders {

namespace {

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

// fsync on a descriptor opened read-only; retries an interrupted call.
bool FlushPath(const std::string& path, int extraFlags) {
  int fd;
  do {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | extraFlags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  int rc;
  do {
    rc = fsync(fd);
  } while (rc != 0 && errno == EINTR);
  // Closed whether or not fsync succeeded, so a failed flush does not leak the descriptor.
  const bool closed = close(fd) == 0;
  return rc == 0 && closed;
}

}  // namespace

std::string PathInFolder(std::string_view folder, std::string_view name) {
  std::string path(folder);
  // "/data" and "x" give "/data/x", "/" gives "/x", and an empty folder gives "x", which stays
  // relative instead of becoming "/x".
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  return path;
}

std::optional<std::string> CurrentFolder() {
  std::string buffer(256, '\0');
  for (;;) {
    if (getcwd(buffer.data(), buffer.size()) != nullptr) {
      buffer.resize(std::char_traits<char>::length(buffer.c_str()));
      return buffer;
    }
    // Only a path that did not fit is worth another try; any other error ends the loop, as does a
    // buffer already above 1 MiB.
    if (errno != ERANGE || buffer.size() > (1u << 20)) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

bool EnterFolder(const std::string& path) { return chdir(path.c_str()) == 0; }

bool OwnCurrentFolderForThread() {
  // The thread leaves the file-system context (current directory, umask) it
  // shares with the process and gets a copy of its own.
  return ::unshare(CLONE_FS) == 0;
}

InheritedFolder::InheritedFolder() = default;

// A new thread shares the file-system context of the thread that starts it, so it is already in
// the right directory and folder_ stays empty.
void InheritedFolder::Enter() const {}

std::optional<std::vector<std::string>> ListSubfolders(const std::string& path) {
  std::unique_ptr<DIR, DirCloser> dir(opendir(path.c_str()));
  if (!dir) return std::nullopt;
  std::vector<std::string> names;
  const std::string prefix = path.empty() || path.back() == '/' ? path : path + "/";
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(dir.get());
    if (entry == nullptr) {
      // A read error discards the names gathered so far, so a caller never takes a partial list
      // for the whole one.
      if (errno != 0) return std::nullopt;
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // stat follows links, so a link to a folder passes, while a dangling link or an entry deleted
    // meanwhile fails and is left out.
    if (stat((prefix + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) names.push_back(name);
  }
  return names;
}

bool IsEmptyFolder(const std::string& path) {
  std::unique_ptr<DIR, DirCloser> dir(opendir(path.c_str()));
  if (!dir) return false;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(dir.get());
    // Null with errno still 0 is the true end of the folder; after a read error the answer is
    // false, so an unreadable folder does not count as empty.
    if (entry == nullptr) return errno == 0;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") return false;
  }
}

bool IsFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::uint64_t> FileSize(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

std::optional<std::uint64_t> FreeBytes(const std::string& path) {
  struct statvfs fs;
  int rc;
  do {
    rc = statvfs(path.c_str(), &fs);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::nullopt;
  // Block counts are in units of f_frsize, with f_bsize taken when that is 0. With 1000 available
  // blocks of 4096 bytes the result is 4096000.
  const std::uint64_t unit = fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize;
  return static_cast<std::uint64_t>(fs.f_bavail) * unit;
}

bool RenameReplacing(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str()) == 0;
}

bool RenameNoReplace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // Other errors, such as EEXIST for a taken name, are final. Only these two can mean that the
  // flag or the call is not supported, and lead to the check and plain rename.
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the no-replace rename: the caller holds the folder
  // lock, so the name checked here stays free until the rename.
  return !Exists(to) && std::rename(from.c_str(), to.c_str()) == 0;
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool IsSameFile(const std::string& a, const std::string& b) {
  struct stat first;
  struct stat second;
  // Inode numbers are unique only within one file system, hence the device as well. Testing the
  // type of the first is enough, since a match means both are the same inode.
  return lstat(a.c_str(), &first) == 0 && lstat(b.c_str(), &second) == 0 && S_ISREG(first.st_mode) &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

bool IsRealFolder(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool MakeFolder(const std::string& path) { return mkdir(path.c_str(), 0777) == 0; }

bool DeleteFile(const std::string& path) { return unlink(path.c_str()) == 0; }

bool FlushFile(const std::string& path) { return FlushPath(path, 0); }

bool FlushFolder(const std::string& path) { return FlushPath(path, O_DIRECTORY); }

bool WriteFileFlushed(const std::string& path, const std::string& text) {
  int fd;
  do {
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  bool ok = true;
  std::size_t done = 0;
  // write may take fewer bytes than asked: if the first call takes 4096 of 10000, the next starts
  // at offset 4096 with 5904 left.
  while (ok && done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (ok) {
    int rc;
    do {
      rc = fsync(fd);
    } while (rc != 0 && errno == EINTR);
    ok = rc == 0;
  }
  // close comes first in the condition so that it runs even when ok is already false.
  return close(fd) == 0 && ok;
}

std::optional<std::string> ReadSmallFile(const std::string& path, std::size_t maxBytes) {
  int fd;
  do {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  std::string text;
  struct stat st;
  // A folder can be opened read-only too, so the type is checked here, on the descriptor itself,
  // which is the very file that is read below.
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  char buffer[4096];
  while (ok) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    // Counts bytes really read, so a file that grows meanwhile is still held to the limit. With
    // maxBytes 5000, a read of 4096 and one of 904 pass; 905 would fail.
    if (text.size() + static_cast<std::size_t>(n) > maxBytes) {
      ok = false;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  if (!ok) return std::nullopt;
  return text;
}

int AppendingFile::Open(const std::string& path) {
  // Reopening lets the earlier descriptor go, and after a failed open the object is closed, not
  // still on the old file.
  Close();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  handle_ = fd;
  return 0;
}

int AppendingFile::Append(std::string_view bytes) {
  if (handle_ < 0) return EBADF;
  // One write(): with O_APPEND it lands whole at the end of the file, and an
  // interrupted write to a regular file has written nothing.
  ssize_t written = -1;
  do {
    written = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
  } while (written < 0 && errno == EINTR);
  // The rest of a short write is not sent in a second call, which could land behind another
  // writer's line.
  if (written == static_cast<ssize_t>(bytes.size())) return 0;
  return written < 0 ? errno : -1;
}

void AppendingFile::Close() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

FolderLock::~FolderLock() {
  if (handle_ >= 0) close(static_cast<int>(handle_));  // closing the descriptor releases the lock
}

void FolderLock::Unlock() {
  if (handle_ >= 0) close(static_cast<int>(handle_));
  handle_ = -1;
}

FolderLock::Result FolderLock::Lock(const std::string& path) {
  // A lock this object already holds ends before the new one is tried, and is not restored if that
  // fails.
  if (handle_ >= 0) {
    close(static_cast<int>(handle_));
    handle_ = -1;
  }
  int fd;
  do {
    // O_CLOEXEC keeps a program started from here from inheriting the descriptor, which would hold
    // the lock beyond this object's life.
    fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Result::kFailed;
  int rc;
  do {
    rc = flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Read before close, which may overwrite errno.
    const bool busy = errno == EWOULDBLOCK;
    close(fd);
    return busy ? Result::kBusy : Result::kFailed;
  }
  // The lock lasts as long as this descriptor stays open, so it is kept rather than closed.
  handle_ = fd;
  return Result::kLocked;
}

}  // namespace folders
