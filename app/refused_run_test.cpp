// Two runs at once: the one refused because the other holds the data folder
// writes a single line into the log file they share.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "app/command_line.h"
#include "app/converter_runs.h"
#include "app/test_files.h"
#include "platform/folders.h"

#if defined(DB2CONVERT_PATH)

namespace fs = std::filesystem;

namespace {

// The test itself plays the run that holds the folder: it takes the lock in its own process and
// starts the converter as a second one.
TEST(RefusedRunTest, TheRefusedRunWritesOneLineIntoTheLogOfTheRunThatHoldsTheFolder) {
  const app_test::TempFolder scratch;
  ASSERT_FALSE(scratch.path().empty());
  const fs::path& root = scratch.path();
  const fs::path tree = root / "tree";
  std::string error;
  ASSERT_TRUE(converter_runs::WriteSmallSample(tree, error)) << error;
  // Ends in a newline, so that what the refused run appends starts a line of its own and can be
  // counted alone.
  const std::string earlier = "2027-01-01 10:00:00 db2convert 1.0\nthe other run's lines\n";
  ASSERT_TRUE(converter_runs::WriteBytes(tree / "DB2CONV.LOG", earlier));
  folders::FolderLock other;
  // Must be held before the converter starts, or that run would find the folder free and convert
  // it.
  ASSERT_EQ(other.Lock(tree.string()), folders::FolderLock::Result::kLocked);

  const converter_runs::RunResult run = converter_runs::WaitConverter(
      converter_runs::StartConverter(DB2CONVERT_PATH, tree, root / "out.txt", {}, "", {"--jobs", "1"}));

  EXPECT_EQ(run.exitCode, 1) << run.out;
  // The terminal shows the whole refusal.
  EXPECT_NE(
      run.out.find("Current data path:" + tree.string() + "\nAnother conversion is using this folder\n"),
      std::string::npos)
      << run.out;
  const std::string log = converter_runs::ReadBytes(tree / "DB2CONV.LOG");
  // Shows that the log was appended to, not rewritten; it must stop the test on failure, since
  // substr throws if the log is shorter than the earlier text.
  ASSERT_TRUE(log.starts_with(earlier)) << log;
  const std::string added = log.substr(earlier.size());
  EXPECT_TRUE(added.ends_with(std::string(" ") + std::string(ProgramAndVersion()) +
                              ": refused, another conversion is using this folder\n"))
      << added;
  // The ending matched above includes a newline, so a count of one rules out further lines in
  // front of it.
  EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 1) << added;
}

}  // namespace

#endif
