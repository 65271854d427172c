// A damaged old index names at most a hundred records per table in the log,
// then one line with their total; the summary counts every one.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/converter_runs.h"
#include "app/test_files.h"

#if defined(DB2CONVERT_PATH)

namespace fs = std::filesystem;

namespace {

bool WriteSample(const fs::path& folder, std::uint64_t seed, std::string& error) {
  const IsamError registry = InitInstanceRegistry(0, 3);
  if ((registry != 0 && registry != 125) || StartIsam(6, 250, 8) != 0) {
    error = "the engine did not start";
    return false;
  }
  sample::Options options;
  options.folder = folder.string();
  options.records = 300;
  options.facilities = 0;
  options.seed = seed;
  const bool written = sample::WriteSampleDatabase(options, nullptr, error);
  isam::StopAndUnregister();
  return written;
}

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(OldIndexLinesTest, AnIndexOfOtherRecordsGivesAHundredLinesAndTheTotal) {
  const app_test::TempFolder scratch;
  ASSERT_FALSE(scratch.path().empty());
  const fs::path& root = scratch.path();
  std::string error;
  ASSERT_TRUE(WriteSample(root / "tree", 1, error)) << error;
  ASSERT_TRUE(WriteSample(root / "other", 2, error)) << error;
  // The patients' index of another practice: sound in itself, but its keys
  // are those of other records.
  fs::copy_file(root / "other" / "Patient.idx", root / "tree" / "Patient.idx",
                fs::copy_options::overwrite_existing);

  const converter_runs::RunResult run = converter_runs::WaitConverter(converter_runs::StartConverter(
      DB2CONVERT_PATH, root / "tree", root / "out.txt", {}, "", {"--jobs", "1"}));

  const std::size_t start = run.out.find("\nConverting Patients...\n");
  const std::size_t end = run.out.find("\nDONE converting Patients...\n");
  ASSERT_NE(start, std::string::npos) << run.out;
  ASSERT_NE(end, std::string::npos) << run.out;
  const std::string table = run.out.substr(start, end - start);
  EXPECT_EQ(Count(table, " of Patient does not match its old index "), 100) << table;
  const std::size_t total = table.find(" records of Patient do not match their old index in all");
  ASSERT_NE(total, std::string::npos) << table;
  const std::size_t number = table.rfind('\n', total) + 1;
  const int mismatched = std::stoi(table.substr(number, total - number));
  EXPECT_GT(mismatched, 100);
  EXPECT_NE(
      run.out.find("\nRecords that did not match their old index: " + std::to_string(mismatched) + "\n  " +
                   (root / "tree").string() + ": Patient " + std::to_string(mismatched) + "\n"),
      std::string::npos)
      << run.out.substr(run.out.find("Summary of the run:"));
}

TEST(OldIndexLinesTest, AnIndexCutOffIsJudgedOnceInOneLine) {
  const app_test::TempFolder scratch;
  ASSERT_FALSE(scratch.path().empty());
  const fs::path& root = scratch.path();
  std::string error;
  ASSERT_TRUE(WriteSample(root / "tree", 1, error)) << error;
  const fs::path index = root / "tree" / "Patient.idx";
  fs::resize_file(index, fs::file_size(index) / 2);

  const converter_runs::RunResult run = converter_runs::WaitConverter(converter_runs::StartConverter(
      DB2CONVERT_PATH, root / "tree", root / "out.txt", {}, "", {"--jobs", "1"}));

  const std::size_t start = run.out.find("\nConverting Patients...\n");
  ASSERT_NE(start, std::string::npos) << run.out;
  const std::string table = run.out.substr(start, run.out.find("\nConverting ", start + 1) - start);
  EXPECT_NE(table.find("\nThe old index of Patient cannot be read whole, so its records are not compared "
                       "with it: Patient.idx: the file is shorter than its header says ("),
            std::string::npos)
      << table;
  EXPECT_EQ(Count(table, " does not match its old index "), 0) << table;
}

}  // namespace

#endif
