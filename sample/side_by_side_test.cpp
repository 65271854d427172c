// Tables and facility folders converted side by side show and keep what a
// run that converts them one after another shows and keeps: the same log
// lines in the same order (on the screen and in DB2CONV.LOG), the same
// summary, and the same files (the creation counters and the backup
// folders' stamps aside), also when a table in the middle of a folder fails
// and the tables after it had been converted ahead of their turn.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "convert/progress.h"
#include "convert/run.h"
#include "convert/run_report.h"
#include "convert/tables.h"
#include "isam/instance.h"
#include "isam/isam.h"
#include "storage/files.h"
#include "sample/sample_database.h"

namespace fs = std::filesystem;

namespace {

std::uint32_t FixedTime() { return 1'700'000'000u; }

std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// `text` with the backup folder's stamp (the run's start, to the second)
// replaced by "STAMP".
std::string WithoutStamp(const std::string& text) {
  static const std::regex kStamp("DB2BACKUP/[0-9]{8}-[0-9]{6}");
  return std::regex_replace(text, kStamp, "DB2BACKUP/STAMP");
}

// Every file below `root` but the logs, by relative path, with the creation
// counter (uniqid) of each header cleared: side by side it numbers the files
// in the order the threads created them.
std::map<std::string, std::string> Files(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) {
    // A backup's manifest holds the new files' checksums, which cover their
    // creation counters: the kill and power-loss tests check it instead.
    if (!e.is_regular_file() || e.path().extension() == ".LOG" || e.path().filename() == "MANIFEST") continue;
    std::string bytes = ReadBytes(e.path());
    std::size_t headers = 1;
    if (e.path().extension() == ".idx" && bytes.size() >= 70) {
      headers += static_cast<std::uint8_t>(bytes[68]) |
                 static_cast<std::size_t>(static_cast<std::uint8_t>(bytes[69])) << 8;
    }
    for (std::size_t k = 0; k < headers && 512 * k + 36 <= bytes.size(); ++k)
      bytes.replace(512 * k + 32, 4, 4, '\0');
    files[WithoutStamp(fs::relative(e.path(), root).string())] = std::move(bytes);
  }
  return files;
}

// `text` with every `from` replaced by `to`.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

struct Outcome {
  bool ran = false;
  bool converted = false;
  std::string shown;  // the log as the front-end got it
};

// Converts `folder` as the program does (with its log file) in a child
// process, with `jobs` tables side by side; the clock is pinned.
Outcome ConvertInChild(const fs::path& folder, const fs::path& scratch, int jobs) {
  const fs::path shownPath = scratch / ("shown-" + std::to_string(jobs) + ".txt");
  const pid_t child = fork();
  if (child == 0) {
    storage::SetFileClock(&FixedTime);
    RunOptions options;
    options.engine = {&InitInstanceRegistry, &StartIsam, &StopIsam, &SetIsamLockMode};
    options.steps = AllTableSteps();
    options.jobs = jobs;
    MemoryProgress progress;
    bool converted = false;
    {
      const ScopedProgressSink sink(&progress);
      converted = chdir(folder.c_str()) == 0 && RunConversionWithLog(options, "db2convert test");
    }
    std::ofstream(shownPath, std::ios::binary) << progress.LogText();
    _exit(converted ? 0 : 1);
  }
  int status = 0;
  Outcome outcome;
  outcome.ran = child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status);
  outcome.converted = outcome.ran && WEXITSTATUS(status) == 0;
  outcome.shown = ReadBytes(shownPath);
  return outcome;
}

class SideBySideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/side_by_side_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // The sample is written in a child: the registry of this process stays
    // untouched for the conversions' children.
    const pid_t child = fork();
    if (child == 0) {
      std::string error;
      const bool ok = InitInstanceRegistry(0, 3) == 0 && StartIsam(6, 250, 8) == 0 &&
                      sample::WriteSampleDatabase({(dir_ / "old").string(), 300, 2, 7, true}, nullptr, error);
      if (!ok) std::fprintf(stderr, "%s\n", error.c_str());
      _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_TRUE(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The old tree copied, changed by `damage`, converted with one job and with
  // several; both runs must end alike.
  void CompareRuns(const std::function<void(const fs::path&)>& damage, bool expectConverted) {
    std::map<int, Outcome> outcomes;
    std::map<int, std::map<std::string, std::string>> trees;
    std::map<int, std::string> logs;
    for (const int jobs : {1, 4}) {
      const fs::path tree = dir_ / ("jobs-" + std::to_string(jobs));
      fs::copy(dir_ / "old", tree, fs::copy_options::recursive);
      damage(tree);
      outcomes[jobs] = ConvertInChild(tree, dir_, jobs);
      ASSERT_TRUE(outcomes[jobs].ran) << "jobs " << jobs;
      EXPECT_EQ(outcomes[jobs].converted, expectConverted) << "jobs " << jobs << "\n" << outcomes[jobs].shown;
      // The paths in the lines name each run's own tree.
      outcomes[jobs].shown = WithoutStamp(Replaced(outcomes[jobs].shown, tree.string(), "TREE"));
      std::string log = ReadBytes(tree / kRunLogName);
      log = log.substr(log.find('\n') + 1);  // without the line with the date and time
      logs[jobs] = WithoutStamp(Replaced(log, tree.string(), "TREE"));
      trees[jobs] = Files(tree);
    }
    EXPECT_FALSE(outcomes[1].shown.empty());
    EXPECT_EQ(outcomes[4].shown, outcomes[1].shown);
    EXPECT_EQ(logs[4], logs[1]);
    ASSERT_EQ(trees[4].size(), trees[1].size());
    for (const auto& [name, bytes] : trees[1]) {
      ASSERT_EQ(trees[4].count(name), 1u) << name;
      EXPECT_TRUE(trees[4].at(name) == bytes) << name << " differs";
    }
    for (const auto& [name, bytes] : trees[4])
      EXPECT_EQ(trees[1].count(name), 1u) << name << " only side by side";
  }

  fs::path dir_;
};

TEST_F(SideBySideTest, AWholeRunShowsAndKeepsTheSame) {
  CompareRuns([](const fs::path&) {}, true);
}

// A folder whose Condition table cannot be opened fails there; the tables
// after it (converted ahead of their turn, one of them failing too) leave
// no line and no file behind, and the other facility folder converts.
TEST_F(SideBySideTest, ATableThatFailsEndsItsFolderAsItWould) {
  CompareRuns(
      [](const fs::path& tree) {
        const std::vector<std::string> facilities = sample::FacilityNames(2);
        fs::remove(tree / facilities[0] / "Condition.dat");
        fs::remove(tree / facilities[0] / "Patient.idx");
      },
      false);
}

}  // namespace
