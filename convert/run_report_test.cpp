// The run's log file, the plain-language causes after error lines, and the
// summary that closes a run.
#include "convert/run_report.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "convert/error_causes.h"
#include "convert/progress.h"
#include "convert/run_summary.h"

namespace fs = std::filesystem;

namespace {

// Binary mode keeps the line ends as they are on disk, which the log file tests compare exactly. A
// file that cannot be opened reads as an empty string, not as an error.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives a test an empty temporary folder as its current folder, so that relative names such as
// "F.FAC" and "Bill.dat" land there. The current folder belongs to the whole process, so these
// tests cannot run side by side in threads of one process.
class ScratchFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before the step that can fail: googletest calls TearDown even after a failed ASSERT in
    // SetUp, and TearDown goes back to this folder.
    original_ = fs::current_path();
    std::string pattern = (fs::temp_directory_path() / "run_report_XXXXXX").string();
    // mkdtemp replaces the six X in place, so `pattern` holds the real folder name afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    // Symbolic links are resolved, since the temporary folder may be reached through one.
    root_ = fs::canonical(pattern);
    fs::current_path(root_);
  }
  void TearDown() override {
    // The log file is set for the whole process, and a test may end with its own local LogFile
    // still set; this drops the pointer before the next test logs.
    SetLogFile(nullptr);
    // Leave the folder before deleting it.
    fs::current_path(original_);
    fs::remove_all(root_);
  }
  fs::path original_;
  fs::path root_;
};

using LogFileTest = ScratchFolder;

TEST_F(LogFileTest, EveryLineAndBoxGoesToTheFileAsOnTheTerminal) {
  fs::create_directory("F.FAC");
  { std::ofstream("DB2CONV.LOG") << "an earlier run\n"; }
  MemoryProgress progress;
  // Declared after `progress`, so it is destroyed first and the sink is not left pointing at a
  // dead object.
  const ScopedProgressSink sink(&progress);
  LogFile file;
  // Open appends: the line of the earlier run must still stand above the new first line. The path
  // is absolute, so it does not depend on the folder change below.
  ASSERT_TRUE(file.Open((root_ / "DB2CONV.LOG").string(), "2026-01-02 03:04:05 db2convert 1"));
  SetLogFile(&file);
  LogLine("\r\nCurrent data path:/x");
  fs::current_path("F.FAC");  // the file stays where it was opened
  // A line that is itself a line break gives two line ends in the file and the empty line below
  // gives one; with the end of the path line, that makes the four in the expected text.
  LogLine("\r\n");
  LogLine("");
  ShowMessageBox("IMPORT FAILED");
  ShowErrorBox("ISAM Error", "ISAM initialization error: 10");
  LogLine("last");
  SetLogFile(nullptr);
  LogLine("not in the file");
  // In the file a "\r\n" inside a line becomes "\n", and an error box is written as its caption, a
  // colon and its text. The line logged after SetLogFile(nullptr) must be absent.
  EXPECT_EQ(ReadFile(root_ / "DB2CONV.LOG"),
            "an earlier run\n2026-01-02 03:04:05 db2convert 1\n\nCurrent data path:/x\n\n\n\n"
            "IMPORT FAILED\nISAM Error: ISAM initialization error: 10\nlast\n");
  EXPECT_FALSE(fs::exists(root_ / "F.FAC" / "DB2CONV.LOG"));
  // The boxes are not log lines of the shown log.
  EXPECT_EQ(progress.LogText(), "\r\nCurrent data path:/x\r\n\r\n\r\n\r\nlast\r\nnot in the file");
}

TEST_F(LogFileTest, FileThatCannotBeWrittenIsReportedOnceAndTheLogGoesOn) {
  MemoryProgress progress;
  const ScopedProgressSink sink(&progress);
  LogFile file;
  // /dev/full is a Linux device that can be opened but refuses every write with ENOSPC, so Open
  // fails at writing the first line, not at opening.
  EXPECT_FALSE(file.Open("/dev/full", "first"));  // every write: no space
  SetLogFile(&file);
  LogLine("one");
  LogLine("two");
  // The failure is reported after the first line logged and not repeated after "two"; both lines
  // still reach the shown log.
  EXPECT_EQ(progress.LogText(), "one\r\nWriting the log file /dev/full failed: " +
                                    std::string(std::strerror(ENOSPC)) + "\r\ntwo");
}

TEST(ErrorCauseTest, EachErrorIsExplainedWithItsFileAndCause) {
  struct Case {
    ErrorLine error;
    const char* table;
    // The system's error code at the time of the failure. It adds a second cause only where the
    // engine's number stands for a failed system call: 920 with EACCES ends in "permission
    // denied", while 4711 ignores its code 2.
    int systemCode;
    const char* explanation;
  };
  // The rows also pin which file is named: a pair gives both names, and RefusedRecordError picks
  // by its number, the index for 2, the data file for 553 and both for 37. Its second argument
  // switches to the PatientComments files. A third member of true in an ErrorLine makes the number
  // the system's own code, so 28 reads "the disk is full".
  const Case cases[] = {
      {{ErrorFile::kOldPair, 14},
       "Patient",
       -1,
       "  Patient.dat or Patient.idx: the file was not closed cleanly (the practice application "
       "may still be running, or it stopped while writing the file)"},
      {{ErrorFile::kOldPair, 920},
       "Bill",
       EWOULDBLOCK,
       "  Bill.dat or Bill.idx: the file could not be opened: it is in use by another program"},
      {{ErrorFile::kOldPair, 920},
       "Bill",
       EACCES,
       "  Bill.dat or Bill.idx: the file could not be opened: permission denied"},
      {{ErrorFile::kNewPair, 37},
       "CPT",
       ENOSPC,
       "  _CPT.dat or _CPT.idx: the disk is full, or the file could not be written: the disk is "
       "full"},
      {RefusedRecordError(2, false), "CPT", 0,
       "  _CPT.idx: another record already has this key in the new layout (duplicate key); the "
       "record was left out"},
      {RefusedRecordError(598, true), "PatientCase", 0,
       "  _PatientComments.idx: an index condition could not be evaluated for this record"},
      {RefusedRecordError(553, false), "Bill", 0,
       "  _Bill.dat: the record begins with the mark of a deleted record or of a resource, so it "
       "cannot be stored"},
      {RefusedRecordError(37, true), "PatientCase", ENOSPC,
       "  _PatientComments.dat or _PatientComments.idx: the disk is full, or the file could not be "
       "written: the disk is full"},
      {{ErrorFile::kOldData, 36},
       "EHR",
       5,
       "  EHR.dat: the file is shorter than its "
       "header says (damaged or cut off): the disk "
       "reported a read or write error"},
      {{ErrorFile::kNewData, 28, true}, "Account", 28, "  _Account.dat: the disk is full"},
      {{ErrorFile::kNewIndex, 0, true},
       "Doctor",
       0,
       "  _Doctor.idx: the engine refused it (no system error)"},
      {{ErrorFile::kNewPair, 4711}, "Doctor", 2, "  _Doctor.dat or _Doctor.idx: engine error 4711"},
      {{ErrorFile::kNotNamed, 527}, "Bill", 0, "  an index is damaged (ISAMSTAT.LOG names it)"},
  };
  for (const Case& c : cases) {
    // The expected text is streamed as well, to show which row failed.
    EXPECT_EQ(ExplainErrorLine(c.error, c.table, c.systemCode), c.explanation) << c.explanation;
  }
}

TEST(ErrorCauseTest, TheCauseFollowsTheLineItWasPassedWithAndNoOther) {
  MemoryProgress progress;
  const ScopedProgressSink sink(&progress);
  LogLine("Record count mismatch: 5 in the header, 3 read error: 12");
  LogErrorLine("Create failed error: 37", {ErrorFile::kNewPair, 37});
  // Read after both lines were logged, since the text is compared as a whole. Cutting it just
  // before "Create" leaves the first line and anything wrongly added behind it, so a cause there
  // would fail the comparison.
  const std::string& log = progress.LogText();
  // A line logged without its error gets no cause, whatever its text says.
  EXPECT_EQ(log.substr(0, log.find("\r\nCreate")),
            "Record count mismatch: 5 in the header, 3 read error: 12");
  EXPECT_NE(log.find("Create failed error: 37\r\n  "), std::string::npos) << log;
  // The cause is kept apart: the last line is the one passed in, without the indented line that
  // follows it in the log.
  EXPECT_EQ(LastLogLine(), "Create failed error: 37");
  EXPECT_NE(LastLogLineCause().find("the disk is full, or the file could not be written"), std::string::npos);
}

// A number that stands for a failed system call names the file the engine
// says that call was made on, whatever file the step concerns; any other
// number keeps the step's file. A set that another table's conversion
// closes is named by its own table.
TEST(ErrorCauseTest, TheFileOfAFailedSystemCallIsTheOneTheEngineNames) {
  // No system code: the causes stay the engine's own words on every system.
  struct Case {
    ErrorLine error;
    const char* table;
    // The file the engine names for its failed system call, or empty when none is known.
    const char* systemFile;
    const char* explanation;
  };
  // 37 and 49 stand for failed system calls, so a given systemFile replaces the step's file: the
  // first row is a step on the old data file, yet names "_PatientComments.dat". 2 does not, so
  // "_CPT.dat" is ignored and "_CPT.idx" stays. Where the ErrorLine has its own table, that name
  // wins over the one passed in.
  const Case cases[] = {
      // A read of the old file that wrote back a page of the new comments.
      {{ErrorFile::kOldData, 37},
       "PatientCase",
       "_PatientComments.dat",
       "  _PatientComments.dat: the disk is full, or the file could not be written"},
      {{ErrorFile::kNewPair, 49},
       "Bill",
       "_Bill.idx",
       "  _Bill.idx: the file could not be written to the disk"},
      // Not known: the step's file.
      {{ErrorFile::kNewData, 37},
       "PatientCase",
       "",
       "  _PatientCase.dat: the disk is full, or the file could not be written"},
      // No failed system call: a file named is an earlier one's.
      {{ErrorFile::kNewIndex, 2},
       "CPT",
       "_CPT.dat",
       "  _CPT.idx: another record already has this key in the new layout (duplicate key); the record was "
       "left out"},
      // The new PatientComments set, which PatientCase's conversion closes.
      {{.file = ErrorFile::kNewIndex, .number = 527, .table = "PatientComments"},
       "PatientCase",
       "",
       "  _PatientComments.idx: an index is damaged (ISAMSTAT.LOG names it)"},
      {{.file = ErrorFile::kNewPair, .number = 49, .table = "PatientComments"},
       "PatientCase",
       "",
       "  _PatientComments.dat or _PatientComments.idx: the file could not be written to the disk"},
      {{ErrorFile::kNewCommentsData, 553},
       "PatientCase",
       "",
       "  _PatientComments.dat: the record begins with the mark of a deleted record or of a resource, so it "
       "cannot be stored"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExplainErrorLine(c.error, c.table, 0, c.systemFile), c.explanation) << c.explanation;
  }
  // A line whose number is the system's own code.
  const ErrorLine resource{ErrorFile::kNewData, 28, true};
  const std::string step = ExplainErrorLine(resource, "Account", 28);
  // An ASSERT, because the substr below relies on this beginning.
  ASSERT_TRUE(step.starts_with("  _Account.dat: ")) << step;
  // Only the file name may change. The cause is taken from the first answer, so the test does not
  // depend on how it is worded.
  EXPECT_EQ(ExplainErrorLine(resource, "Account", 28, "_Account.idx"),
            "  _Account.idx: " + step.substr(std::string_view("  _Account.dat: ").size()));
}

// The files on disk decide the name: with both missing the data file is named first, and once
// "Bill.dat" exists the index is. This needs the empty scratch folder as the current one.
TEST_F(ScratchFolder, MissingFileOfTheOldPairIsNamedExactly) {
  const ErrorLine open{ErrorFile::kOldPair, 12, false};
  EXPECT_EQ(ExplainErrorLine(open, "Bill", 2), "  Bill.dat: the file does not exist");
  // The temporary stream closes at the end of the statement, so the file exists before the next
  // call.
  std::ofstream("Bill.dat") << "x";
  EXPECT_EQ(ExplainErrorLine(open, "Bill", 2), "  Bill.idx: the file does not exist");
}

TEST(RunSummaryTest, ClosingLinesNameEveryFolderTheCountsAndWhereThingsAre) {
  RunSummary s;
  // Path, whether it converted, and the cause when it did not. One of the two converted, hence "1
  // of 2".
  s.folders = {{"/p", true, {}}, {"/p/B.FAC", false, "Another conversion is using this folder"}};
  s.recordsRefused = 4;
  s.oldIndexMismatches = 2;
  s.oldTablesKept = {"/p/DB2BACKUP/20261219-014544"};
  // The cast comes before the shift, so the shift is done in size_t and not in int.
  s.memory = std::size_t{1} << 30;
  EXPECT_EQ(
      RunSummaryLines(s, "/p/DB2CONV.LOG"),
      (std::vector<std::string>{
          "", "Summary of the run:", "Folders converted: 1 of 2", "  converted: /p",
          "  NOT converted: /p/B.FAC: Another conversion is using this folder",
          "Records refused (left out of the new tables, see the lines \"not added error\"): 4",
          "Records that did not match their old index: 2", "Old tables kept in /p/DB2BACKUP/20261219-014544",
          "Memory for the block caches: 1 GiB (the default for this machine)", "Log file: /p/DB2CONV.LOG"}));
  // Per folder and table, what the converted folders refused and found;
  // the archives they went on without; the new files a failed folder left.
  s.tables = {{"/p", "Bill", 3, 0, false},
              {"/p", "CPT", 1, 2, false},
              {"/p", "AccountArchive", 0, 0, true},
              {"/p/A.FAC", "Bill", 0, 5, false}};
  // With tables given, a detail line per folder follows each total, and tables with a count of 0
  // are left out: Bill in /p/A.FAC has 0 refused and 5 mismatches, so it shows only under the
  // mismatches. The totals are printed as set, not added up: the mismatches stay 2 although the
  // rows hold 2 and 5.
  s.filesLeft = {"/p/B.FAC/_Patient.dat (12.0 MiB)"};
  EXPECT_EQ(
      RunSummaryLines(s, "/p/DB2CONV.LOG"),
      (std::vector<std::string>{
          "", "Summary of the run:", "Folders converted: 1 of 2", "  converted: /p",
          "  NOT converted: /p/B.FAC: Another conversion is using this folder",
          "Records refused (left out of the new tables, see the lines \"not added error\"): 4",
          "  /p: Bill 3, CPT 1", "Records that did not match their old index: 2", "  /p: CPT 2",
          "  /p/A.FAC: Bill 5", "Skipped (its old files could not be opened): AccountArchive in /p",
          "New file that could not be deleted: /p/B.FAC/_Patient.dat (12.0 MiB)",
          "Old tables kept in /p/DB2BACKUP/20261219-014544",
          "Memory for the block caches: 1 GiB (the default for this machine)", "Log file: /p/DB2CONV.LOG"}));
  // The memory as given, in the largest unit that holds it whole.
  const struct {
    // A unit is used only when it divides the number exactly: 1536 MiB is not a whole number of
    // GiB and stays in MiB, and 1000000 is no multiple of 1024, so it is shown in bytes.
    std::size_t bytes;
    const char* text;
  } sizes[] = {{std::size_t{64} << 20, "64 MiB"},
               {std::size_t{1536} << 20, "1536 MiB"},
               {std::size_t{513} << 10, "513 KiB"},
               {1000000, "1000000 bytes"}};
  for (const auto& size : sizes) {
    s.memory = size.bytes;
    s.memoryGiven = true;
    // The log file line comes last, so the memory line is the second from the end.
    EXPECT_EQ(RunSummaryLines(s, "/p/DB2CONV.LOG").rbegin()[1],
              "Memory for the block caches: " + std::string(size.text) + " (as given with --memory)");
  }
  const std::vector<std::string> none = RunSummaryLines(RunSummary{}, "");
  // Index 2, after the empty line and the heading. The empty path passed in is what
  // RunLog::ShownPath returns when the file is not in use.
  EXPECT_EQ(none[2], "No folder was converted.");
  EXPECT_EQ(none.back(), "Log file: none could be written");
}

}  // namespace
