// isamrebuild as its user meets it: the program run in the set's folder,
// its output and exit status; and a rebuild cut off at every file change it
// makes (the kill tests' preloaded library) is finished or undone by the
// next run, which leaves a sound set with every record and the old files
// kept as they were.
#include "tools/isamrebuild/isamrebuild.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "isam/instance.h"
#include "isam/isam.h"
#include "isam/isam_test_env.h"
#include "platform/le.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kLength = 48;
// The leading 4 and 8 of the two segments match the offsets at which MakeCrashedSet stores the
// record number and the group.
const KeySegmentSpec kBySeq[] = {{4, 4, 1}};
const KeySegmentSpec kByGroup[] = {{8, 4, 1}};

using isam::testing::ReadWholeFile;
using isam::testing::WriteWholeFile;

// The live record slots of a data file, read from its bytes (512-byte header).
std::map<std::uint64_t, Bytes> LiveSlots(const fs::path& path) {
  const Bytes f = ReadWholeFile(path);
  std::map<std::uint64_t, Bytes> live;
  // Slots lie at multiples of the record length, the first at or after the header's end: (512 +
  // 47) / 48 * 48 = 528. A tail shorter than one record is not read.
  for (std::uint64_t pos = (512 + kLength - 1) / kLength * kLength; pos + kLength <= f.size();) {
    // Two 0xFE bytes open a stretch that holds no records; the 32-bit number behind them is the
    // distance from its start to the next position to look at.
    if (f[pos] == 0xFE && f[pos + 1] == 0xFE) {
      pos += le::Load32(f.data() + pos + 2);
      continue;
    }
    // A slot starting with 0xFF counts as deleted. The records of MakeCrashedSet start with 'R',
    // so neither mark can be confused with a live one. The map is keyed by position, so comparing
    // two maps compares places as well as contents.
    if (f[pos] != 0xFF) {
      live[pos] = Bytes(f.begin() + static_cast<std::ptrdiff_t>(pos),
                        f.begin() + static_cast<std::ptrdiff_t>(pos + kLength));
    }
    pos += kLength;
  }
  return live;
}

// The exit code stays -1 if the program could not be started or was ended by a signal; `killed` is
// true for SIGKILL alone, not for a crash by another signal.
struct Ran {
  int exitCode = -1;
  bool killed = false;
  std::string out;
};

// Runs the tool in `folder` with `args`, `env` added (and the sanitizer
// settings passed on), output and errors together.
Ran RunTool(const fs::path& folder, const std::vector<std::string>& args, std::vector<std::string> env = {}) {
  // AddressSanitizer by default objects when its runtime is not first among the loaded libraries,
  // which a preloaded library can cause; the check is turned off and the caller's own options
  // follow after a colon.
  std::string asan = "ASAN_OPTIONS=verify_asan_link_order=0";
  if (const char* value = getenv("ASAN_OPTIONS")) asan += std::string(":") + value;
  env.push_back(asan);
  for (const char* name : {"UBSAN_OPTIONS", "LSAN_OPTIONS", "PATH"}) {
    if (const char* value = getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  std::vector<std::string> all = {ISAMREBUILD_PATH};
  all.insert(all.end(), args.begin(), args.end());
  // The pointers refer to the strings' own buffers, so both string lists must be complete before
  // this point: a later push_back could move the strings. Each pointer array ends with a null, as
  // posix_spawn requires.
  std::vector<char*> argv, envp;
  for (std::string& s : all) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (std::string& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  const fs::path outPath = folder / "out.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in this order in the child: the output file is opened before the change of
  // folder, so its path is still resolved from the parent's folder. Descriptor 2 is a copy of 1
  // and shares its offset, so errors and output do not overwrite each other.
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  Ran ran;
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
    int status = 0;
    if (waitpid(pid, &status, 0) == pid) {
      if (WIFEXITED(status)) ran.exitCode = WEXITSTATUS(status);
      ran.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  const Bytes out = ReadWholeFile(outPath);
  ran.out.assign(out.begin(), out.end());
  // The output file lies in the set's folder, so it is removed again once read.
  fs::remove(outPath);
  return ran;
}

// The set is made and closed through the engine in the test's own process, while the tool runs as
// a separate one.
class IsamRebuildTest : public isam::testing::EngineTest {
 protected:
  // The set "Crash" in `folder`: 60 records, 6 of them deleted, left as a
  // killed program holding it alone would leave it (marker set, the live
  // count one short).
  void MakeCrashedSet(const fs::path& folder) {
    fs::create_directories(folder);
    const std::string name = (folder / "Crash").string();
    IsamIndexSpec indexes[2] = {{4, 0, 0, 0, 0, 1, kBySeq, "Seq", nullptr, nullptr, nullptr},
                                {8, 0, 1, 0, 0, 1, kByGroup, "Group", nullptr, nullptr, nullptr}};
    IsamFileSpec spec = isam::testing::SmallSetSpec(name.c_str(), kLength, indexes, 2, 2);
    ASSERT_EQ(CreateIsamFiles(&spec), 0);
    const std::int16_t d = spec.openFileNumber;
    Bytes r(kLength);
    for (std::uint32_t s = 1; s <= 60; ++s) {
      // The fill byte runs from 0x30 to 0x57 and repeats after 40 records; records 1 and 41 share
      // it and differ by the number at offset 4.
      std::memset(r.data(), 0x30 + static_cast<int>(s % 40), kLength);
      r[0] = 'R';
      le::Store32(r.data() + 4, s);
      // Gives five groups of 12 records, so the second index has to hold equal keys.
      le::Store32(r.data() + 8, s % 5);
      ASSERT_EQ(AddIsamRecord(d, r.data()), 0);
    }
    ASSERT_EQ(FirstIsamRecord(d, r.data()), 0);
    for (int n = 0; n < 60; ++n) {
      // True for n = 3, 13, 23, 33, 43 and 53: six deletions, which leave 54 records.
      if (n % 10 == 3) {
        ASSERT_EQ(DeleteIsamRecord(d), 0);
      }
      if (NextIsamRecord(d, r.data()) != 0) break;
    }
    ASSERT_EQ(CloseIsamFiles(&spec), 0);
    Bytes f = ReadWholeFile(folder / "Crash.dat");
    f[56] = 0xFF;
    // Lowers the stored count from 54 to 53, the figure the rebuild's note is expected to report.
    // The set is closed by now, so the edit works on the finished file.
    le::Store32(f.data() + 24, le::Load32(f.data() + 24) - 1);
    WriteWholeFile(folder / "Crash.dat", f);
  }

  void ExpectSound(const fs::path& folder) {
    isam::VerifyReport report;
    isam::VerifyFileSet((folder / "Crash").string().c_str(), report);
    // Adds one non-fatal failure per finding, so that all of them are listed and the test goes on.
    for (const isam::VerifyFinding& f : report.findings) ADD_FAILURE() << isam::DescribeFinding(f);
  }
};

TEST_F(IsamRebuildTest, ArgumentsAsTheUserGivesThem) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* begins;
  };
  const Case cases[] = {
      {{"-h"}, 0, "usage: isamrebuild NAME"},
      {{"--help"}, 0, "usage: isamrebuild NAME"},
      {{"-V"}, 0, "isamrebuild "},
      {{"--version"}, 0, "isamrebuild "},
      {{}, 2, "usage: isamrebuild NAME"},
      {{"--bogus"}, 2, "isamrebuild: unknown option \"--bogus\""},
      {{"A", "B"}, 2, "usage: isamrebuild NAME"},
      {{"Missing"}, 1, "Missing.dat at 0: the data file does not exist"},
  };
  for (const Case& c : cases) {
    const Ran ran = RunTool(dir_, c.args);
    EXPECT_EQ(ran.exitCode, c.exitCode) << ran.out;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // For the missing set it also shows that the finding is printed ahead of the summary line.
    EXPECT_EQ(ran.out.rfind(c.begins, 0), 0u) << ran.out;
  }
  const Ran version = RunTool(dir_, {"-V"});
  EXPECT_EQ(version.out.find('\n'), version.out.size() - 1) << version.out;
}

TEST_F(IsamRebuildTest, RebuildsACrashedSetAndSaysWhatItDid) {
  const fs::path folder = dir_ / "one";
  MakeCrashedSet(folder);
  // Taken before the rebuild, as the yardstick for the records afterwards.
  const std::map<std::uint64_t, Bytes> reached = LiveSlots(folder / "Crash.dat");
  const Ran ran = RunTool(folder, {"Crash.dat"});
  EXPECT_EQ(ran.exitCode, 0) << ran.out;
  EXPECT_NE(ran.out.find("Crash.dat at 0: the header counted 53 live records, the file holds 54\n"),
            std::string::npos)
      << ran.out;
  // 108 keys are 54 records in each of two indexes. The set was named as Crash.dat, yet the line
  // begins with Crash.
  EXPECT_NE(ran.out.find("Crash: rebuilt (54 records, 108 keys, 6 deleted slots); the old files are kept as "
                         "Crash.dat.bak and Crash.idx.bak\n"),
            std::string::npos)
      << ran.out;
  ExpectSound(folder);
  // Equal maps mean that every live record kept its bytes and its position in the file.
  EXPECT_EQ(LiveSlots(folder / "Crash.dat"), reached);
  // A second rebuild of the sound set keeps the first one's backups.
  const Ran again = RunTool(folder, {"Crash"});
  EXPECT_EQ(again.exitCode, 0) << again.out;
  EXPECT_NE(again.out.find("kept as Crash.dat.bak2 and Crash.idx.bak2\n"), std::string::npos) << again.out;
}

#ifdef DB2_KILL_SHIM_PATH
TEST_F(IsamRebuildTest, RebuildCutOffAtAnyFileChangeIsFinishedOrUndoneByTheNext) {
  const fs::path original = dir_ / "original";
  MakeCrashedSet(original);
  const Bytes oldData = ReadWholeFile(original / "Crash.dat");
  const Bytes oldIndex = ReadWholeFile(original / "Crash.idx");
  const std::map<std::uint64_t, Bytes> reached = LiveSlots(original / "Crash.dat");

  const fs::path traced = dir_ / "traced";
  fs::copy(original, traced);
  const fs::path traceFile = dir_ / "trace.txt";
  // An uncut run on a copy writes the trace, one byte per file change; its size is therefore the
  // number of points at which the loop below can kill the tool.
  const Ran reference =
      RunTool(traced, {"Crash"}, {"LD_PRELOAD=" DB2_KILL_SHIM_PATH, "DB2_KILL_TRACE=" + traceFile.string()});
  ASSERT_EQ(reference.exitCode, 0) << reference.out;
  const Bytes trace = ReadWholeFile(traceFile);
  ASSERT_GT(trace.size(), 10u);

  int finished = 0;  // runs that finished an interrupted replacement
  // Points count from 1, so the byte for a point is at point - 1. Every point starts from a fresh
  // copy of the crashed set, and no cut builds on an earlier one.
  for (std::size_t point = 1; point <= trace.size(); ++point) {
    SCOPED_TRACE("killed before change " + std::to_string(point) + " of " + std::to_string(trace.size()) +
                 " (" + static_cast<char>(trace[point - 1]) + ")");
    const fs::path folder = dir_ / ("cut" + std::to_string(point));
    fs::copy(original, folder);
    const Ran cut = RunTool(folder, {"Crash"},
                            {"LD_PRELOAD=" DB2_KILL_SHIM_PATH, "DB2_KILL_AT=" + std::to_string(point)});
    ASSERT_TRUE(cut.killed) << cut.exitCode << cut.out;
    // Cut off after its journal was deleted, the rebuild was done: only the
    // last flush of the folder is missing.
    const bool done = fs::exists(folder / "Crash.dat.bak") && !fs::exists(folder / "Crash.rebuild") &&
                      !fs::exists(folder / "Crash.new.dat");
    // A finished set is not run again: a further rebuild would make .bak2 files, which the check
    // below forbids.
    if (!done) {
      const Ran next = RunTool(folder, {"Crash"});
      ASSERT_EQ(next.exitCode, 0) << next.out;
      // Redo once its journal was in place, else undo and rebuild.
      const bool redone =
          next.out.find("the replacement of an interrupted rebuild is finished") != std::string::npos;
      finished += redone ? 1 : 0;
      EXPECT_TRUE(redone || next.out.find("Crash: rebuilt (54 records") != std::string::npos) << next.out;
    }
    ExpectSound(folder);
    EXPECT_EQ(LiveSlots(folder / "Crash.dat"), reached);
    // Whichever way the cut was resolved, the backups must equal the crashed files byte for byte,
    // not a half-replaced state.
    EXPECT_EQ(ReadWholeFile(folder / "Crash.dat.bak"), oldData);
    EXPECT_EQ(ReadWholeFile(folder / "Crash.idx.bak"), oldIndex);
    for (const char* left : {"Crash.new.dat", "Crash.new.idx", "Crash.rebuild", "Crash.rebuild.tmp",
                             "Crash.dat.bak2", "Crash.idx.bak2"}) {
      EXPECT_FALSE(fs::exists(folder / left)) << left;
    }
    fs::remove_all(folder);
  }
  // Without this the test could pass with every cut undone and the path that completes a
  // replacement never taken.
  EXPECT_GT(finished, 0);
}
#endif

}  // namespace
