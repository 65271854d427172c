/*
 * Turns the changes that the interceptors report into trace lines of tab-separated fields, a
 * write's line being followed by its raw bytes. Start opens the trace, sets the shared recorder
 * and lists the existing tree; while the recorder is null, nothing is recorded. Opened ties a
 * descriptor to a file id or a folder path, and the hooks for writes, truncations and flushes look
 * it up there. The hooks for names take an Entry that ResolveEntry built before the real call.
 * Hooks hold the recorder's lock while they use its tables or emit a line, and a change the trace
 * cannot express becomes an untraceable line.
 */
#include "testsupport/kill_shim/power_record.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "testsupport/kill_shim/power_trace.h"

namespace power_record {

namespace {

using WriteFn = ssize_t (*)(int, const void*, size_t);
using OpenFn = int (*)(const char*, int, ...);

// What is remembered for an open regular file below the root. Ids are handed out from 1, so 0
// belongs to no file.
struct OpenFile {
  std::uint64_t id = 0;
  bool append = false;
};

// Everything is created once by Start and kept for the process's life: the
// interceptors may run in destructors of other libraries after ours.
struct Recorder {
  int traceFd = -1;
  // The next `write` behind the shim's own. Going through the shim's would enter WriteOffset,
  // which takes the lock the emitting hook already holds.
  WriteFn write = nullptr;
  std::string root;  // the starting folder, canonical
  std::unordered_map<int, OpenFile> files;
  std::unordered_map<int, std::string> folders;  // descriptor -> relative path
  // Keyed by device and inode, so a file keeps its id when it is renamed or opened again.
  std::map<std::pair<dev_t, ino_t>, std::uint64_t> ids;
  std::uint64_t nextId = 1;
  // Taken by the hooks, not by the helpers above them: Emit, NewId and CheckUnfollowed rely on the
  // caller holding it. Start runs without it.
  std::mutex lock;
};

Recorder* recorder = nullptr;

// A short write goes on from the first byte not yet written, and a call interrupted by a signal is
// repeated.
void WriteAll(const void* data, std::size_t count) {
  const char* at = static_cast<const char*>(data);
  while (count > 0) {
    const ssize_t n = recorder->write(recorder->traceFd, at, count);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    at += n;
    count -= static_cast<std::size_t>(n);
  }
}

// The fields {kind, "3", "512", "4"} with 4 bytes of data give one line, then the 4 bytes with no
// line end after them, so a reader needs the count to find the next line. Line and data are
// separate writes; the caller's lock keeps them together.
void Emit(std::initializer_list<std::string_view> fields, const void* data = nullptr, std::size_t count = 0) {
  std::string line;
  for (std::string_view field : fields) {
    if (!line.empty()) line += '\t';
    line += field;
  }
  line += '\n';
  WriteAll(line.data(), line.size());
  if (count > 0) WriteAll(data, count);
}

// The view points at the caller's own character, hence the reference: a parameter taken by value
// would be gone on return.
std::string_view Kind(const char& kind) { return std::string_view(&kind, 1); }

std::string Number(std::uint64_t n) { return std::to_string(n); }

// Tab and line end separate the fields and lines of the trace, so a path holding either would
// break its line apart.
bool Printable(std::string_view path) { return path.find_first_of("\t\n") == std::string_view::npos; }

// `canonical` relative to the root; nullopt outside it.
std::optional<std::string> Relative(const std::string& canonical) {
  const std::string& root = recorder->root;
  if (canonical == root) return std::string(".");
  // The closing slash keeps siblings out: with the root /tmp/run, /tmp/run/x.dat gives x.dat,
  // while /tmp/run2/x.dat is outside.
  const std::string prefix = root == "/" ? root : root + "/";
  if (canonical.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  return canonical.substr(prefix.size());
}

// realpath needs the whole path to exist, which is why ResolveEntry passes it the parent folder
// alone.
std::optional<std::string> Canonical(const std::string& path) {
  char buffer[PATH_MAX];
  if (realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
  return std::string(buffer);
}

std::optional<std::string> DescriptorPath(int fd) {
  char buffer[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = readlink(link.c_str(), buffer, sizeof buffer - 1);
  if (n <= 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

std::optional<std::string> FolderOf(int dirfd) {
  if (dirfd != AT_FDCWD) return DescriptorPath(dirfd);
  char buffer[PATH_MAX];
  if (getcwd(buffer, sizeof buffer) == nullptr) return std::nullopt;
  return std::string(buffer);
}

// Replaces an id already held for the inode, as a file system may give a deleted file's number to
// a new file.
std::uint64_t NewId(const struct stat& st) {
  const std::uint64_t id = recorder->nextId++;
  recorder->ids[{st.st_dev, st.st_ino}] = id;
  return id;
}

// The starting tree, in name order: a D line per folder, an I line per file.
void RecordTree(const std::string& canonical, const std::string& relative) {
  DIR* dir = opendir(canonical.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  // Closed before the recursion, so that a deep tree holds only one directory stream open at a
  // time.
  closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = canonical + "/" + name;
    const std::string rel = relative == "." ? name : relative + "/" + name;
    struct stat st;
    // lstat does not follow links, so a symbolic link is reported as untraceable and not as its
    // target.
    if (lstat(path.c_str(), &st) != 0) continue;
    if (!Printable(rel) || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) {
      Emit({Kind(power_trace::kUntraceable), "neither file nor folder at start", rel});
    } else if (S_ISDIR(st.st_mode)) {
      Emit({Kind(power_trace::kFolderAtStart), rel});
      RecordTree(path, rel);
    } else {
      Emit({Kind(power_trace::kFileAtStart), Number(NewId(st)), rel});
    }
  }
}

// A changing call on a descriptor the recorder did not see opened: harmless
// outside the tree (the terminal, the test's output file), a hole in the
// trace inside it.
void CheckUnfollowed(int fd, const char* what) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) return;
  const std::optional<std::string> path = DescriptorPath(fd);
  if (!path) return;
  if (const std::optional<std::string> rel = Relative(*path)) {
    Emit({Kind(power_trace::kUntraceable), what, *rel});
  }
}

}  // namespace

bool Active() { return recorder != nullptr; }

void Start() {
  const char* path = getenv(power_trace::kEnvironmentName);
  if (path == nullptr || *path == '\0') return;
  const auto open = reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, "open"));
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  const std::optional<std::string> root = FolderOf(AT_FDCWD);
  if (fd < 0 || !root) return;
  // Set only once the trace file and the root are known, since a non-null recorder is what
  // switches the hooks on.
  recorder = new Recorder();  // never freed (see Recorder)
  recorder->traceFd = fd;
  recorder->write = reinterpret_cast<WriteFn>(dlsym(RTLD_NEXT, "write"));
  recorder->root = Canonical(*root).value_or(*root);
  RecordTree(recorder->root, ".");
}

// Only the parent is made canonical; the last name stays as given, because a rename or unlink acts
// on a link itself and a folder to be made does not exist yet. In /tmp/run as the root,
// "sub/../a.dat" has the canonical parent /tmp/run and so the path a.dat, provided sub exists.
Entry ResolveEntry(int dirfd, const char* path) {
  Entry entry;
  if (!Active() || path == nullptr || *path == '\0') return entry;
  std::string full = path;
  if (full[0] != '/') {
    const std::optional<std::string> folder = FolderOf(dirfd);
    if (!folder) return entry;
    full = *folder + "/" + full;
  }
  while (full.size() > 1 && full.back() == '/') full.pop_back();
  const std::size_t slash = full.rfind('/');
  const std::string parent = slash == 0 ? "/" : full.substr(0, slash);
  const std::string name = full.substr(slash + 1);
  const std::optional<std::string> canonicalParent = Canonical(parent);
  if (!canonicalParent) return entry;
  const std::optional<std::string> rel =
      Relative(*canonicalParent == "/" ? "/" + name : *canonicalParent + "/" + name);
  if (!rel) return entry;
  entry.inside = true;
  entry.path = *rel;
  entry.traceable = Printable(*rel) && name != "." && name != "..";
  struct stat st;
  entry.isFolder = lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  return entry;
}

// O_CREAT alone does not tell a new file from an existing one, so the name is looked up before the
// open; afterwards it would exist either way.
bool WillCreate(int dirfd, const char* path, int flags) {
  if (!Active() || (flags & O_CREAT) == 0) return false;
  struct stat st;
  return fstatat(dirfd, path, &st, 0) != 0 && errno == ENOENT;
}

void Opened(int fd, int flags, bool created) {
  if (!Active() || fd < 0) return;
  std::lock_guard<std::mutex> hold(recorder->lock);
  // Descriptor numbers are reused, so whatever an earlier file left under this one is dropped
  // first, even if the new file is not followed.
  recorder->files.erase(fd);
  recorder->folders.erase(fd);
  struct stat st;
  if (fstat(fd, &st) != 0) return;
  const std::optional<std::string> path = DescriptorPath(fd);
  const std::optional<std::string> rel = path ? Relative(*path) : std::nullopt;
  if (!rel) return;
  if (!Printable(*rel)) {
    Emit({Kind(power_trace::kUntraceable), "a name with a tab or a line end"});
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    recorder->folders[fd] = *rel;
    return;
  }
  if (!S_ISREG(st.st_mode)) return;
  OpenFile file;
  file.append = (flags & O_APPEND) != 0;
  const auto known = recorder->ids.find({st.st_dev, st.st_ino});
  // Tested before the known ids: a new file may carry the inode of a deleted one and must not
  // inherit its id.
  if (created) {
    file.id = NewId(st);
    Emit({Kind(power_trace::kCreate), Number(file.id), *rel});
  } else if (known != recorder->ids.end()) {
    file.id = known->second;
    // An existing file emptied by its open is recorded as a truncation to 0. A created file starts
    // empty and needs no such line.
    if ((flags & O_TRUNC) != 0 && (flags & O_ACCMODE) != O_RDONLY) {
      Emit({Kind(power_trace::kTruncate), Number(file.id), "0"});
    }
  } else {
    Emit({Kind(power_trace::kUntraceable), "a file the recorder did not see made", *rel});
    // The id is stored, so later opens of this file find it known and do not report it again.
    file.id = NewId(st);
  }
  recorder->files[fd] = file;
}

void Closed(int fd) {
  if (!Active()) return;
  // The interceptor calls this before the real close. Afterwards another thread could already have
  // been given the same number, and its fresh entry would be erased here.
  std::lock_guard<std::mutex> hold(recorder->lock);
  recorder->files.erase(fd);
  recorder->folders.erase(fd);
}

std::optional<std::uint64_t> WriteOffset(int fd) {
  if (!Active()) return std::nullopt;
  std::lock_guard<std::mutex> hold(recorder->lock);
  const auto file = recorder->files.find(fd);
  if (file == recorder->files.end()) return std::nullopt;
  // An appending write lands at the file's end wherever the position stands: in a file of 100
  // bytes, at 100. Otherwise the current position counts, read by an lseek that does not move it.
  // Both must be read before the write changes them.
  if (file->second.append) {
    struct stat st;
    return fstat(fd, &st) == 0 ? std::optional<std::uint64_t>(st.st_size) : std::nullopt;
  }
  const off_t at = lseek(fd, 0, SEEK_CUR);
  return at < 0 ? std::nullopt : std::optional<std::uint64_t>(at);
}

void Wrote(int fd, std::optional<std::uint64_t> offset, const void* data, std::size_t count) {
  if (!Active() || count == 0) return;
  std::lock_guard<std::mutex> hold(recorder->lock);
  const auto file = recorder->files.find(fd);
  // Checked before the offset, because WriteOffset gives nullopt for a descriptor not followed as
  // well as for a position it could not read.
  if (file == recorder->files.end()) {
    CheckUnfollowed(fd, "a write on a descriptor not seen opened");
  } else if (!offset) {
    Emit({Kind(power_trace::kUntraceable), "a write at a position that could not be read"});
  } else {
    Emit({Kind(power_trace::kWrite), Number(file->second.id), Number(*offset), Number(count)}, data, count);
  }
}

void Truncated(int fd, std::uint64_t length) {
  if (!Active()) return;
  std::lock_guard<std::mutex> hold(recorder->lock);
  const auto file = recorder->files.find(fd);
  if (file == recorder->files.end()) {
    CheckUnfollowed(fd, "a truncation on a descriptor not seen opened");
    return;
  }
  Emit({Kind(power_trace::kTruncate), Number(file->second.id), Number(length)});
}

void Flushed(int fd) {
  if (!Active()) return;
  std::lock_guard<std::mutex> hold(recorder->lock);
  // Opened enters a descriptor as a file or as a folder, not both. Flushing a folder is recorded
  // by path, as folders have no ids.
  if (const auto file = recorder->files.find(fd); file != recorder->files.end()) {
    Emit({Kind(power_trace::kFlushFile), Number(file->second.id)});
  } else if (const auto folder = recorder->folders.find(fd); folder != recorder->folders.end()) {
    Emit({Kind(power_trace::kFlushFolder), folder->second});
  } else {
    CheckUnfollowed(fd, "a flush on a descriptor not seen opened");
  }
}

void Renamed(const Entry& from, const Entry& to) {
  if (!Active() || (!from.inside && !to.inside)) return;
  std::lock_guard<std::mutex> hold(recorder->lock);
  // A folder's rename would change the path of everything below it, which a single rename line
  // does not express. When only one side is inside the tree, its path is the one reported.
  if (!from.inside || !to.inside || !from.traceable || !to.traceable || from.isFolder) {
    Emit({Kind(power_trace::kUntraceable), "a rename out of or into the tree, or of a folder",
          from.inside ? from.path : to.path});
    return;
  }
  // The ids need no change here: they hang on the inode, which a rename keeps.
  Emit({Kind(power_trace::kRename), from.path, to.path});
}

void Unlinked(const Entry& entry) {
  if (!Active() || !entry.inside) return;
  std::lock_guard<std::mutex> hold(recorder->lock);
  if (!entry.traceable) {
    Emit({Kind(power_trace::kUntraceable), "an unlink", entry.path});
    return;
  }
  // The descriptor table is left alone, so writes through a descriptor still open on the file go
  // on under its id.
  Emit({Kind(power_trace::kUnlink), entry.path});
}

void FolderMade(const Entry& entry) {
  if (!Active() || !entry.inside) return;
  std::lock_guard<std::mutex> hold(recorder->lock);
  if (!entry.traceable) {
    Emit({Kind(power_trace::kUntraceable), "a mkdir", entry.path});
    return;
  }
  Emit({Kind(power_trace::kMakeFolder), entry.path});
}

void FolderRemoved(const Entry& entry) {
  if (!Active() || !entry.inside) return;
  std::lock_guard<std::mutex> hold(recorder->lock);
  if (!entry.traceable) {
    Emit({Kind(power_trace::kUntraceable), "an rmdir", entry.path});
    return;
  }
  Emit({Kind(power_trace::kRemoveFolder), entry.path});
}

// `what` becomes a field of the line, so it must hold no tab or line end.
void Untraceable(const Entry& entry, const char* what) {
  if (!Active() || !entry.inside) return;
  std::lock_guard<std::mutex> hold(recorder->lock);
  Emit({Kind(power_trace::kUntraceable), what, entry.path});
}

}  // namespace power_record
