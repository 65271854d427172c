// A write the disk refuses is blamed on the file that could not be written:
// db2convert run with the kill library failing a chosen write or flush of
// one new file (DB2_FAIL_FILE, DB2_FAIL_AT), whichever step of another file
// the engine made it in. The new PatientComments set stays open while
// PatientCase converts, and its pages are written back while PatientCase's
// records are read and added: the line that follows the error names
// _PatientComments.dat, not PatientCase's files.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/converter_runs.h"
#include "app/test_files.h"

#if defined(DB2CONVERT_PATH) && defined(DB2_KILL_SHIM_PATH)

namespace fs = std::filesystem;

namespace {

using converter_runs::ReadBytes;
using converter_runs::RunResult;

constexpr char kCommentsData[] = "_PatientComments.dat";
constexpr char kCommentsIndex[] = "_PatientComments.idx";
constexpr char kFullDisk[] = ": the disk is full";

// The line after each line of `text` that `matches`.
template <typename Match>
std::vector<std::string> LinesAfter(std::string_view text, Match matches) {
  const std::vector<std::string> lines = app_test::Lines(text);
  std::vector<std::string> after;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (matches(lines[i])) after.push_back(lines[i + 1]);
  }
  return after;
}

template <int Jobs>
struct JobCount {
  static constexpr int kJobs = Jobs;
};

template <class P>
class FailedWriteTest : public ::testing::Test {
 protected:
  static constexpr int kJobs = P::kJobs;

  static void SetUpTestSuite() {
    const fs::path folder = converter_runs::SuiteFolder("failed_write_test");
    ASSERT_FALSE(folder.empty());
    root_ = new fs::path(fs::canonical(folder));
    WriteSample(*root_ / "original");
    // The calls on each file of the new PatientComments set in a run that
    // goes through: the points the failures are chosen from.
    dataTrace_ = new std::string(Trace(kCommentsData));
    indexTrace_ = new std::string(Trace(kCommentsIndex));
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    if (root_ != nullptr) fs::remove_all(*root_, ec);
    delete root_;
    delete dataTrace_;
    delete indexTrace_;
    root_ = nullptr;
    dataTrace_ = nullptr;
    indexTrace_ = nullptr;
  }

  // One data folder of 300 records a table: enough that the new
  // PatientComments pages are written back many times while PatientCase
  // converts (the engine keeps six data pages).
  static void WriteSample(const fs::path& folder) {
    std::string error;
    ASSERT_TRUE(converter_runs::WriteSample(folder, 300, 0, 10, error)) << error;
  }

  static converter_runs::StartedRun Start(const fs::path& folder, std::vector<std::string> env) {
    return converter_runs::StartConverter(DB2CONVERT_PATH, folder, folder.string() + ".out", std::move(env),
                                          DB2_KILL_SHIM_PATH, {"--jobs", std::to_string(kJobs)});
  }

  // The letters of the calls on `file` of the starting folder in a run that
  // goes through (w write inside the file, g write that grows it, f flush).
  static std::string Trace(const char* file) {
    const fs::path tree = *root_ / ("trace_" + std::string(file));
    fs::copy(*root_ / "original", tree, fs::copy_options::recursive);
    const fs::path trace = tree.string() + ".trace";
    const RunResult run = converter_runs::WaitConverter(
        Start(tree, {"DB2_FAIL_FILE=" + (tree / file).string(), "DB2_KILL_TRACE=" + trace.string()}));
    EXPECT_EQ(run.exitCode, 0) << run.out;
    std::error_code ec;
    fs::remove_all(tree, ec);
    return ReadBytes(trace);
  }

  // Runs the converter on fresh copies of the database, the call `points[i]`
  // on `file` failing in the i-th, several at once; answers their output.
  static std::vector<RunResult> RunFailing(const char* file, const std::vector<long>& points) {
    std::vector<RunResult> results;
    constexpr std::size_t kAtOnce = 4;
    for (std::size_t first = 0; first < points.size(); first += kAtOnce) {
      std::vector<converter_runs::StartedRun> started;
      std::vector<fs::path> trees;
      for (std::size_t i = first; i < points.size() && i < first + kAtOnce; ++i) {
        const fs::path tree = *root_ / ("fail_" + std::string(file) + "_" + std::to_string(points[i]));
        fs::copy(*root_ / "original", tree, fs::copy_options::recursive);
        started.push_back(Start(
            tree, {"DB2_FAIL_FILE=" + (tree / file).string(), "DB2_FAIL_AT=" + std::to_string(points[i])}));
        trees.push_back(tree);
      }
      for (std::size_t i = 0; i < started.size(); ++i) {
        results.push_back(converter_runs::WaitConverter(started[i]));
        std::error_code ec;
        fs::remove_all(trees[i], ec);
        fs::remove(trees[i].string() + ".out", ec);
      }
    }
    return results;
  }

  static fs::path* root_;
  static std::string* dataTrace_;
  static std::string* indexTrace_;
};

template <class P>
fs::path* FailedWriteTest<P>::root_ = nullptr;
template <class P>
std::string* FailedWriteTest<P>::dataTrace_ = nullptr;
template <class P>
std::string* FailedWriteTest<P>::indexTrace_ = nullptr;

using JobCounts = ::testing::Types<JobCount<1>, JobCount<4>>;
TYPED_TEST_SUITE(FailedWriteTest, JobCounts);

TYPED_TEST(FailedWriteTest, AWriteOfTheNewCommentsWhilePatientCaseConvertsNamesThatFile) {
  // The data file is created, filled ahead and flushed with its header
  // ("g...fwff"), written back while the PatientComments records and then
  // PatientCase's comments are added ("w..."), and closed at PatientCase's
  // end ("fwff"); the last flush is the replacement's.
  const std::string& trace = *TestFixture::dataTrace_;
  const std::size_t walkFrom = trace.find("fwff");
  const std::size_t walkTo = trace.rfind("fwff");
  ASSERT_NE(walkFrom, std::string::npos) << trace;
  ASSERT_LT(walkFrom, walkTo) << trace;
  std::vector<long> points;
  for (std::size_t i = walkFrom + 4; i < walkTo; ++i) {
    if (trace[i] == 'w') points.push_back(static_cast<long>(i) + 1);
  }
  ASSERT_GT(points.size(), 20u) << trace;

  const std::vector<RunResult> runs = TestFixture::RunFailing(kCommentsData, points);
  int inReads = 0;
  int inAdds = 0;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const RunResult& run = runs[i];
    SCOPED_TRACE("write " + std::to_string(points[i]) + " of " + kCommentsData + " fails");
    EXPECT_EQ(run.exitCode, 1) << run.out;
    // Every cause line of a full disk names the file that could not be
    // written, whichever step of PatientCase met it.
    const std::vector<std::string> causes =
        LinesAfter(run.out, [](std::string_view line) { return line.ends_with(" error: 37"); });
    ASSERT_EQ(causes.size(), 1u) << run.out;
    EXPECT_EQ(causes[0], std::string("  ") + kCommentsData +
                             ": the disk is full, or the file could not be written: the disk is full")
        << run.out;
    EXPECT_EQ(run.out.find("PatientCase.dat"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("PatientCase.idx"), std::string::npos) << run.out;
    if (run.out.find("Converting PatientCases...\n") > run.out.find(" error: 37\n")) continue;
    if (run.out.find("\nReading records failed error: 37\n") != std::string::npos) ++inReads;
    if (run.out.find(" not added error: 37\n") != std::string::npos) ++inAdds;
  }
  // While PatientCase converted, some of the writes came in reads of the
  // old PatientCase.dat, others in adds to the new _PatientCase.
  EXPECT_GT(inReads, 0);
  EXPECT_GT(inAdds, 0);
}

TYPED_TEST(FailedWriteTest, AFailedCloseNamesTheOneFileOfThePairThatFailed) {
  // The last calls on each file before the replacement's flush are those of
  // the close at PatientCase's end: write-back, flush, header, flush.
  struct Case {
    const char* file;
    const std::string* trace;
  };
  for (const Case& c :
       {Case{kCommentsData, TestFixture::dataTrace_}, Case{kCommentsIndex, TestFixture::indexTrace_}}) {
    const auto calls = static_cast<long>(c.trace->size());
    ASSERT_GE(calls, 4) << *c.trace;
    ASSERT_EQ(c.trace->substr(c.trace->size() - 4), "fwff") << *c.trace;
    const std::vector<long> points = {calls - 3, calls - 2, calls - 1};
    const std::vector<RunResult> runs = TestFixture::RunFailing(c.file, points);
    for (std::size_t i = 0; i < runs.size(); ++i) {
      const RunResult& run = runs[i];
      SCOPED_TRACE(std::string("call ") + std::to_string(points[i]) + " of " + c.file + " fails");
      EXPECT_EQ(run.exitCode, 1) << run.out;
      const std::vector<std::string> causes = LinesAfter(
          run.out, [](std::string_view line) { return line.starts_with("Closing files failed error: "); });
      ASSERT_EQ(causes.size(), 1u) << run.out;
      // A failed write, or a failed flush, of that one file.
      const bool flush = (*c.trace)[static_cast<std::size_t>(points[i]) - 1] == 'f';
      EXPECT_EQ(causes[0], std::string("  ") + c.file +
                               (flush ? ": the file could not be written to the disk"
                                      : ": the disk is full, or the file could not be written") +
                               kFullDisk);
    }
  }
}

}  // namespace

#endif
