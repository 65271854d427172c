// Helpers of the tests that run db2convert as a child process on a sample
// tree and compare the trees it leaves: starting and waiting for the
// converter (optionally with the preloaded library of testsupport/kill_shim/), the
// table files' bytes without the fields that depend on when a file was made,
// and whole trees read and compared by relative path.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "convert/manifest.h"
#include "isam/isam.h"
#include "platform/le.h"
#include "sample/sample_database.h"

namespace converter_runs {

namespace fs = std::filesystem;

// Writes a generated database into `folder`: the data folder and
// `facilities` facility folders, `records` records per table. Runs in an
// engine instance started and stopped here; false with `error` set when it
// fails.
inline bool WriteSample(const fs::path& folder, int records, int facilities, std::uint64_t seed,
                        std::string& error) {
  const IsamError registry = InitInstanceRegistry(0, 3);
  if (registry != 0 && registry != 125) {
    error = "InitInstanceRegistry answered " + std::to_string(registry);
    return false;
  }
  if (const IsamError started = StartIsam(6, 250, 8); started != 0) {
    error = "StartIsam answered " + std::to_string(started);
    return false;
  }
  sample::Options options;
  options.folder = folder.string();
  options.records = records;
  options.facilities = facilities;
  options.seed = seed;
  const bool written = sample::WriteSampleDatabase(options, nullptr, error);
  isam::StopAndUnregister();
  return written;
}

// The small sample: the data folder and two facility folders, 8 records per
// table, seed 10.
inline bool WriteSmallSample(const fs::path& folder, std::string& error) {
  return WriteSample(folder, 8, 2, 10, error);
}

// A fresh folder "<name>_XXXXXX" for a test suite's trees, on the memory
// file system (/dev/shm) where there is one to write to: flushes cost
// nothing there. Empty when none could be made.
inline fs::path SuiteFolder(const std::string& name) {
  fs::path base = fs::temp_directory_path();
  std::error_code ec;
  if (fs::is_directory("/dev/shm", ec) && access("/dev/shm", W_OK) == 0) base = "/dev/shm";
  std::string pattern = (base / (name + "_XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

// The last line of a run on the small sample that converted every folder.
inline constexpr char kSmallSampleConverted[] = "Done: 3 of 3 folders converted\n";

// The whole file into `bytes` ("" when it cannot be read), reusing its
// space.
inline void ReadInto(const fs::path& path, std::string& bytes) {
  bytes.clear();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (fstat(fd, &st) == 0 && st.st_size > 0) bytes.resize(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  for (;;) {
    if (done == bytes.size()) bytes.resize(done + 4096);
    const ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  close(fd);
  bytes.resize(done);
}

inline std::string ReadBytes(const fs::path& path) {
  std::string bytes;
  ReadInto(path, bytes);
  return bytes;
}

inline bool WriteBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

struct RunResult {
  bool killed = false;  // ended by SIGKILL
  int exitCode = -1;
  std::string out;
};

// A converter started by StartConverter, not yet waited for.
struct StartedRun {
  pid_t pid = -1;
  fs::path outPath;
};

// Starts `converter` --console `arguments` in `folder`, its output going to `outPath`,
// with `env` added to the sanitizer settings and PATH of this process, and
// `preload` (when not empty) preloaded. Spawned without copying this
// process's memory: a test holding large trees starts many converters.
inline StartedRun StartConverter(const std::string& converter, const fs::path& folder,
                                 const fs::path& outPath, std::vector<std::string> env,
                                 const std::string& preload, const std::vector<std::string>& arguments = {}) {
  std::string asan = "ASAN_OPTIONS=verify_asan_link_order=0";
  if (const char* value = getenv("ASAN_OPTIONS")) asan += std::string(":") + value;
  env.push_back(asan);
  if (!preload.empty()) env.push_back("LD_PRELOAD=" + preload);
  for (const char* name : {"UBSAN_OPTIONS", "LSAN_OPTIONS", "PATH"}) {
    if (const char* value = getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  std::vector<std::string> args = {converter, "--console"};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv, envp;
  for (std::string& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (std::string& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);

  StartedRun run;
  run.outPath = outPath;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) run.pid = pid;
  posix_spawn_file_actions_destroy(&actions);
  return run;
}

inline RunResult WaitConverter(const StartedRun& started) {
  RunResult run;
  int status = 0;
  if (started.pid > 0 && waitpid(started.pid, &status, 0) == started.pid) {
    if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    run.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }
  run.out = ReadBytes(started.outPath);
  return run;
}

// The bytes of a table file with the fields cleared that depend on when and
// in which process it was made: the creation and update times and the
// creation counter (uniqid, counted per process, so it depends on how many
// files the same run created before) of every header (the data file's, the
// index file's and its members' at 512-byte steps), and the change time of
// the "FC!DEF" image.
inline void ClearTimes(const fs::path& path, std::string& bytes) {
  auto clear = [&bytes](std::size_t at) {
    if (at + 4 <= bytes.size()) bytes.replace(at, 4, 4, '\0');
  };
  std::size_t headers = 1;
  if (path.extension() == ".idx" && bytes.size() >= 70) {
    headers += le::Load16(reinterpret_cast<const std::uint8_t*>(bytes.data()) + 68);
  }
  for (std::size_t k = 0; k < headers; ++k) {
    clear(512 * k + 32);   // uniqid
    clear(512 * k + 88);   // crtime
    clear(512 * k + 112);  // updtim
  }
  if (path.extension() == ".dat") {
    const std::size_t name = bytes.find(std::string("FC!DEF\0\0", 8));
    if (name != std::string::npos) clear(name + 12);  // image offset 20
  }
}

inline std::string WithoutTimes(const fs::path& path, std::string bytes) {
  ClearTimes(path, bytes);
  return bytes;
}

// A backup's manifest as the tree comparisons see it: its lines with each
// file's checksum replaced by "ok" when the file it lists (a kept file in
// the backup folder, or back in place after a restore; a new file in place,
// or in "converted/" after a restore) has that size and checksum, and by
// "differs" when not. The new files' checksums cover their time fields, so
// they differ from run to run; their agreement with the files does not.
inline std::string ManifestAsCompared(const fs::path& path, const std::string& bytes) {
  const std::optional<manifest::Manifest> m = manifest::Parse(bytes);
  if (!m) return "an unreadable manifest:\n" + bytes;
  const fs::path backup = path.parent_path();
  const fs::path folder = backup.parent_path().parent_path();
  std::string text;
  for (const manifest::Entry& e : m->entries) {
    const bool kept = e.role == manifest::Role::kKept;
    fs::path file = kept ? backup / e.name : backup / "converted" / e.name;
    if (!fs::exists(file)) file = folder / e.name;
    checksum::FileSum sum;
    const bool same = checksum::SumFile(file.string(), sum) == 0 && sum == e.sum;
    text += std::string(kept ? "kept " : "new ") + e.name + " " + std::to_string(e.sum.size) +
            (same ? " ok\n" : " differs\n");
  }
  return text;
}

// The logs a run appends to: left out of every tree comparison.
inline bool IsLogFile(const fs::path& name) {
  return name.filename() == "ISAMSTAT.LOG" || name.filename() == "DB2CONV.LOG";
}

// A relative path with the name of the run's backup folder (the run's start
// time) replaced by "<stamp>", so that trees of runs made at other times
// compare; a second backup folder beside the first gets "<stamp>(again)".
inline std::string WithoutStamp(const fs::path& relative, std::map<std::string, std::string>& stamps) {
  std::string result;
  bool afterBackup = false;
  for (const fs::path& part : relative) {
    std::string name = part.string();
    if (afterBackup) {
      const auto [first, inserted] = stamps.emplace(result, name);
      name = first->second == name ? "<stamp>" : "<stamp>(again)";
    }
    afterBackup = name == "DB2BACKUP";
    result += (result.empty() ? "" : "/") + name;
  }
  return result;
}

// Every file of the tree but the logs, by relative path (the backup
// folders' stamps masked; with `maskTimes`, the table files' time fields
// cleared and each manifest as ManifestAsCompared gives it).
using Tree = std::map<std::string, std::string>;
inline Tree ReadTree(const fs::path& root, bool maskTimes) {
  Tree tree;
  std::map<std::string, std::string> stamps;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || IsLogFile(entry.path())) continue;
    std::string bytes = ReadBytes(entry.path());
    if (maskTimes && entry.path().filename() == manifest::kManifestName) {
      bytes = ManifestAsCompared(entry.path(), bytes);
    } else if (maskTimes) {
      ClearTimes(entry.path(), bytes);
    }
    tree[WithoutStamp(fs::relative(entry.path(), root), stamps)] = std::move(bytes);
  }
  return tree;
}

// The backup folders of a tree ("DB2BACKUP/<name>" in each folder), by
// relative path, also empty ones.
inline std::vector<std::string> BackupFolders(const fs::path& root) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_directory() && entry.path().parent_path().filename() == "DB2BACKUP") {
      found.push_back(fs::relative(entry.path(), root).string());
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Names of the files of `actual` that differ from `expected`: "(extra)" is
// in `actual` alone, "(missing)" in `expected` alone, "(at N)" differs from
// byte N on.
inline std::string Differences(const Tree& actual, const Tree& expected) {
  std::string names;
  for (const auto& [name, bytes] : actual) {
    const auto other = expected.find(name);
    if (other == expected.end()) {
      names += name + "(extra) ";
    } else if (other->second != bytes) {
      std::size_t at = 0;
      while (at < bytes.size() && at < other->second.size() && bytes[at] == other->second[at]) ++at;
      names += name + "(at " + std::to_string(at) + ") ";
    }
  }
  for (const auto& [name, bytes] : expected) {
    if (actual.find(name) == actual.end()) names += name + "(missing) ";
  }
  return names;
}

// The differences of the tree below `root` from `expected` (as
// Differences, the backup folders' stamps masked), its table files read
// without their time fields, one at a time into one buffer.
inline std::string TreeDifferences(const fs::path& root, const Tree& expected) {
  std::string names;
  std::string bytes;
  std::map<std::string, std::string> stamps;
  std::set<std::string> seen;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || IsLogFile(entry.path())) continue;
    const std::string name = WithoutStamp(fs::relative(entry.path(), root), stamps);
    const auto other = expected.find(name);
    if (other == expected.end()) {
      names += name + "(extra) ";
      continue;
    }
    seen.insert(name);
    ReadInto(entry.path(), bytes);
    if (entry.path().filename() == manifest::kManifestName) {
      bytes = ManifestAsCompared(entry.path(), bytes);
    } else {
      ClearTimes(entry.path(), bytes);
    }
    if (bytes != other->second) {
      std::size_t at = 0;
      while (at < bytes.size() && at < other->second.size() && bytes[at] == other->second[at]) ++at;
      names += name + "(at " + std::to_string(at) + ") ";
    }
  }
  for (const auto& [name, expectedBytes] : expected) {
    if (seen.count(name) == 0) names += name + "(missing) ";
  }
  return names;
}

}  // namespace converter_runs
