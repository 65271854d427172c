/*
 * Wraps POSIX directory and file calls, turning a failed call into false or nullopt. The functions
 * keep no state of their own, but they share the process's current directory: EnterFolder moves
 * it, and relative paths given to the others are resolved against it. Both flush functions go
 * through FlushPath and differ only in the open flag they pass.
 */
#include "platform/folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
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
  const bool closed = close(fd) == 0;
  return rc == 0 && closed;
}

}  // namespace

std::optional<std::string> CurrentFolder() {
  std::string buffer(256, '\0');
  for (;;) {
    if (getcwd(buffer.data(), buffer.size()) != nullptr) {
      buffer.resize(std::char_traits<char>::length(buffer.c_str()));
      return buffer;
    }
    // ERANGE means the path did not fit, so the buffer doubles from 256 to 512 and so on; the size
    // test gives up after a try with 2 MiB.
    if (errno != ERANGE || buffer.size() > (1u << 20)) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

bool EnterFolder(const std::string& path) { return chdir(path.c_str()) == 0; }

std::optional<std::vector<std::string>> ListSubfolders(const std::string& path) {
  std::unique_ptr<DIR, DirCloser> dir(opendir(path.c_str()));
  if (!dir) return std::nullopt;
  std::vector<std::string> names;
  const std::string prefix = path.empty() || path.back() == '/' ? path : path + "/";
  for (;;) {
    // readdir returns null at the end and on an error alike, so errno is cleared first to tell the
    // two apart.
    errno = 0;
    const dirent* entry = readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return std::nullopt;
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (stat((prefix + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) names.push_back(name);
  }
  return names;
}

bool IsFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool RenameReplacing(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str()) == 0;
}

bool DeleteFile(const std::string& path) { return unlink(path.c_str()) == 0; }

bool FlushFile(const std::string& path) { return FlushPath(path, 0); }

bool FlushFolder(const std::string& path) { return FlushPath(path, O_DIRECTORY); }

}  // namespace folders
