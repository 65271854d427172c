// db2convert --check as a user meets it: the practice's tree is left as it
// was, byte for byte and time stamp for time stamp, the check reports what
// the real run then does, and its last line says whether a real run would
// convert every folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "app/converter_runs.h"
#include "app/test_support.h"

#if defined(DB2CONVERT_PATH) && defined(DB2_FIXTURES_DIR)

namespace fs = std::filesystem;

namespace {

using app_test::Count;
using converter_runs::ReadBytes;
using converter_runs::RunResult;

class CheckRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_ = scratch_.path() / "practice";
    fs::create_directories(tree_ / "B.FAC");
    fs::create_directories(tree_ / "a.fac");
    const fs::path fixture = fs::path(DB2_FIXTURES_DIR) / "old-practice";
    for (const fs::path& folder : {tree_, tree_ / "a.fac", tree_ / "B.FAC"}) {
      for (const auto& entry : fs::directory_iterator(fixture)) {
        const std::string ext = entry.path().extension().string();
        if (entry.is_regular_file() && (ext == ".dat" || ext == ".idx")) {
          fs::copy_file(entry.path(), folder / entry.path().filename());
        }
      }
    }
  }

  RunResult Run(const std::vector<std::string>& arguments) {
    return converter_runs::WaitConverter(converter_runs::StartConverter(
        DB2CONVERT_PATH, tree_, scratch_.path() / "out.txt", {}, "", arguments));
  }

  // Every entry of the tree but the log file: a folder by the names in it, a
  // file by its bytes, size, mode and modification and change times.
  std::map<std::string, std::string> Snapshot() const {
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(tree_)) {
      const std::string name = fs::relative(entry.path(), tree_).string();
      if (name == "DB2CONV.LOG") continue;
      struct stat st {};
      if (lstat(entry.path().c_str(), &st) != 0) {
        entries[name] = "cannot be read";
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        entries[name] = "folder";
        continue;
      }
      entries[name] = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                      std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
                      std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec) + " " +
                      ReadBytes(entry.path());
    }
    return entries;
  }

  // The lines of `out` that name a record a run refuses (with the cause
  // line below each) or one that does not match its old index, each after
  // its folder's data path line.
  static std::vector<std::string> RecordLines(const std::string& out) {
    const std::vector<std::string> lines = app_test::Lines(out);
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string& l = lines[i];
      const bool refused = l.find(" not added error: ") != std::string::npos;
      if (l.starts_with("Current data path:") || refused ||
          l.find(" does not match its old index") != std::string::npos) {
        kept.push_back(l);
      }
      if (refused && i + 1 < lines.size() && lines[i + 1].starts_with("  ")) kept.push_back(lines[i + 1]);
    }
    return kept;
  }

  app_test::TempFolder scratch_;
  fs::path tree_;
};

TEST_F(CheckRunTest, LeavesTheTreeAsItWasAndReportsWhatTheRealRunThenDoes) {
  const std::map<std::string, std::string> before = Snapshot();
  const RunResult check = Run({"--check", "--jobs", "3"});
  EXPECT_EQ(check.exitCode, 0) << check.out;
  EXPECT_TRUE(Snapshot() == before) << check.out;
  EXPECT_FALSE(fs::exists(tree_ / "DB2BACKUP"));
  EXPECT_TRUE(check.out.ends_with("\nA real run would convert every folder\n")) << check.out;
  EXPECT_NE(check.out.find("\nSummary of the check (nothing was replaced):\n"
                           "Folders a real run would convert: 3 of 3\n"),
            std::string::npos)
      << check.out;
  // Per folder the room on its disk, per table its line.
  EXPECT_EQ(Count(check.out, "\nFree space for "), 3u) << check.out;
  EXPECT_EQ(Count(check.out, "\nChecked Patient: "), 3u) << check.out;
  EXPECT_EQ(Count(check.out, ", new set sound, "), Count(check.out, "\nChecked ")) << check.out;
  // The log file holds the check under a first line that says so.
  const std::string log = ReadBytes(tree_ / "DB2CONV.LOG");
  EXPECT_NE(log.substr(0, log.find('\n')).find(" --check"), std::string::npos) << log.substr(0, 80);
  EXPECT_NE(log.find("A real run would convert every folder"), std::string::npos);

  const RunResult run = Run({"--jobs", "2"});
  EXPECT_EQ(run.exitCode, 0) << run.out;
  const std::vector<std::string> checked = RecordLines(check.out);
  EXPECT_EQ(checked, RecordLines(run.out));
  // The fixture holds records of both kinds, so that the comparison means
  // something.
  std::size_t refused = 0, mismatched = 0;
  for (const std::string& line : checked) {
    refused += line.find(" not added error: ") != std::string::npos ? 1u : 0u;
    mismatched += line.find(" does not match its old index") != std::string::npos ? 1u : 0u;
  }
  EXPECT_GT(refused, 0u);
  EXPECT_GT(mismatched, 0u);
  // The totals of the summaries agree as well.
  const auto total = [](const std::string& out, const std::string& label) {
    const std::size_t at = out.find(label);
    return at == std::string::npos ? std::string("none")
                                   : out.substr(at + label.size(), out.find('\n', at) - at - label.size());
  };
  EXPECT_EQ(total(check.out, "Records that do not match their old index: "),
            total(run.out, "Records that did not match their old index: "));
}

TEST_F(CheckRunTest, AFolderThatWouldFailIsNamedAndTheExitStatusIsOne) {
  fs::remove(tree_ / "B.FAC" / "Condition.dat");
  // A run cut off after its journal in a.fac: the check does not finish it.
  std::ofstream(tree_ / "a.fac" / "DB2CONV.JNL") << "DB2BACKUP/20270101-000000\nCondition\n";
  const std::map<std::string, std::string> before = Snapshot();
  const RunResult check = Run({"--check", "--jobs", "1"});
  EXPECT_EQ(check.exitCode, 1) << check.out;
  EXPECT_TRUE(Snapshot() == before) << check.out;
  EXPECT_NE(check.out.find("\nA run was cut off here (DB2CONV.JNL): a real run finishes it first; the "
                           "folder is not checked\n"),
            std::string::npos)
      << check.out;
  EXPECT_NE(check.out.find("\nChecked Condition: NOT converted, "), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("\n  would NOT convert: " + (tree_ / "B.FAC").string() +
                           ": OpenIFile failed error: 12 (Condition.dat: the file does not exist)\n"),
            std::string::npos)
      << check.out;
  EXPECT_TRUE(check.out.ends_with("\nA real run would NOT convert every folder: 2 of 3 would fail\n"))
      << check.out;
}

}  // namespace

#endif
