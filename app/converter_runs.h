// Helpers of the tests that run db2convert as a child process on a sample
// tree and compare the trees it leaves: starting and waiting for the
// converter (optionally with the preloaded library of app/kill_shim/), the
// table files' bytes without the fields that depend on when a file was made,
// and whole trees read and compared by relative path.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/le.h"

namespace converter_runs {

namespace fs = std::filesystem;

inline std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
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

// Starts `converter` --console in `folder`, its output going to `outPath`,
// with `env` added to the sanitizer settings and PATH of this process, and
// `preload` (when not empty) preloaded.
inline StartedRun StartConverter(const std::string& converter, const fs::path& folder,
                                 const fs::path& outPath, std::vector<std::string> env,
                                 const std::string& preload) {
  std::string asan = "ASAN_OPTIONS=verify_asan_link_order=0";
  if (const char* value = getenv("ASAN_OPTIONS")) asan += std::string(":") + value;
  env.push_back(asan);
  if (!preload.empty()) env.push_back("LD_PRELOAD=" + preload);
  for (const char* name : {"UBSAN_OPTIONS", "LSAN_OPTIONS", "PATH"}) {
    if (const char* value = getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  std::vector<std::string> args = {converter, "--console"};
  std::vector<char*> argv, envp;
  for (std::string& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (std::string& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  const std::string out = outPath.string();

  StartedRun run;
  run.outPath = outPath;
  run.pid = fork();
  if (run.pid == 0) {
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || chdir(folder.c_str()) != 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(127);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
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
inline std::string WithoutTimes(const fs::path& path, std::string bytes) {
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
  return bytes;
}

// The logs a run appends to: left out of every tree comparison.
inline bool IsLogFile(const fs::path& name) {
  return name.filename() == "ISAMSTAT.LOG" || name.filename() == "DB2CONV.LOG";
}

// Every file of the tree but the logs, by relative path.
using Tree = std::map<std::string, std::string>;
inline Tree ReadTree(const fs::path& root, bool maskTimes) {
  Tree tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || IsLogFile(entry.path())) continue;
    std::string bytes = ReadBytes(entry.path());
    if (maskTimes) bytes = WithoutTimes(entry.path(), std::move(bytes));
    tree[fs::relative(entry.path(), root).string()] = std::move(bytes);
  }
  return tree;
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

}  // namespace converter_runs
