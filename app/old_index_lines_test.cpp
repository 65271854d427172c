// A damaged old index names at most a hundred records per table in the log,
// then one line with their total; the summary counts every one. An old index
// that cannot be read whole is named once, in one line, and no record is.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/converter_runs.h"
#include "app/test_files.h"

#if defined(DB2CONVERT_PATH)

namespace fs = std::filesystem;

namespace {

bool WriteSample(const fs::path& folder, std::uint64_t seed, std::string& error) {
  return converter_runs::WriteSample(folder, 300, 0, seed, error);
}

using app_test::Count;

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
  EXPECT_EQ(Count(table, " of Patient does not match its old index "), 100u) << table;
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

void WriteFileAt(const fs::path& path, std::uint64_t pos, const std::string& bytes) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(pos));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::uint32_t Load32(const std::string& bytes, std::uint64_t at) {
  std::uint32_t v = 0;
  for (int k = 3; k >= 0; --k)
    v = v << 8 | static_cast<std::uint8_t>(bytes.at(at + static_cast<unsigned>(k)));
  return v;
}

// An old index that cannot be read whole is judged once: one line names the
// file and the cause, no record is named, and the table converts.
TEST(OldIndexLinesTest, AnIndexThatCannotBeReadWholeIsJudgedOnceInOneLine) {
  // Patient.idx of the sample: index 1 (PatientIDKey) has its member header
  // at 0 (rootnd at 28); a node is 1024 bytes, an 18-byte header (nodmbr at
  // 16, leafflg at 17) and entries, in a non-leaf its child (4 bytes) and
  // the 4-byte key.
  struct Case {
    const char* what;
    // Damages the file and answers the end of the line ("" when it varies).
    std::function<std::string(const fs::path& index, const std::string& bytes)> plant;
    std::string cause;  // the line's text after the file's name
  };
  auto rootNode = [](const std::string& bytes) { return Load32(bytes, 28); };
  const std::vector<Case> cases = {
      {"cut off",
       [](const fs::path& index, const std::string& bytes) {
         fs::resize_file(index, bytes.size() / 2);
         return std::string();
       },
       ": the file is shorter than its header says ("},
      {"a leaf overwritten with garbage",
       [&](const fs::path& index, const std::string& bytes) {
         const std::uint32_t leaf = Load32(bytes, rootNode(bytes) + 18);
         std::string garbage;
         while (garbage.size() < 1024) garbage += "Not an index node, only garbage written over one. ";
         WriteFileAt(index, leaf, garbage.substr(0, 1024));
         return " at " + std::to_string(leaf) +
                ": index 1 (PatientIDKey): the tree holds a node of another index\n";
       },
       ""},
      {"a non-leaf whose child lies past the end of the file",
       [&](const fs::path& index, const std::string& bytes) {
         WriteFileAt(index, rootNode(bytes) + 18 + 8, std::string("\x00\x00\x10\x00", 4));
         return " at " + std::to_string(rootNode(bytes)) +
                ": index 1 (PatientIDKey): a node link leads out of the file (to 1048576)\n";
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const app_test::TempFolder scratch;
    ASSERT_FALSE(scratch.path().empty());
    const fs::path& root = scratch.path();
    std::string error;
    ASSERT_TRUE(WriteSample(root / "tree", 1, error)) << error;
    const fs::path index = root / "tree" / "Patient.idx";
    const std::string bytes = app_test::ReadFile(index);
    const std::uint32_t top = rootNode(bytes);
    ASSERT_LT(top + 1024, bytes.size());
    ASSERT_EQ(bytes[top + 16], 0) << "the root belongs to index 1";
    ASSERT_EQ(bytes[top + 17], 0) << "the root is a leaf";
    const std::string cause = c.cause + c.plant(index, bytes);

    const converter_runs::RunResult run = converter_runs::WaitConverter(converter_runs::StartConverter(
        DB2CONVERT_PATH, root / "tree", root / "out.txt", {}, "", {"--jobs", "1"}));

    const std::size_t start = run.out.find("\nConverting Patients...\n");
    ASSERT_NE(start, std::string::npos) << run.out;
    const std::size_t end = run.out.find("\nDONE converting Patients...\n", start);
    ASSERT_NE(end, std::string::npos) << run.out;
    const std::string table = run.out.substr(start, end - start + 1);
    const std::string line =
        "\nThe old index of Patient cannot be read whole, so its records are not compared with it: "
        "Patient.idx" +
        cause;
    EXPECT_NE(table.find(line), std::string::npos) << table;
    EXPECT_EQ(Count(table, "\nThe old index of "), 1u) << table;
    EXPECT_EQ(Count(table, " does not match its old index "), 0u) << table;
    // The log file holds the same line.
    EXPECT_NE(app_test::ReadFile(root / "tree" / "DB2CONV.LOG").find(line.substr(1)), std::string::npos);
    EXPECT_EQ(run.exitCode, 0) << run.out;
  }
}

}  // namespace

#endif
