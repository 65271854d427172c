// The run as the front-ends start it: its log kept in "DB2CONV.LOG" in the
// folder the program was started in, the run, and the summary that closes
// its log.
#pragma once

#include <string>
#include <string_view>

#include "convert/progress.h"
#include "convert/run_options.h"
#include "convert/run_summary.h"

inline constexpr char kRunLogName[] = "DB2CONV.LOG";

// The log file of one run of the program (a conversion, a check, a
// restore) while it lives: opened by its path in the current folder, its
// first line the local date and time, `program` ("db2convert 1.0") and
// `mode` (empty, or " --check", " --restore"); every log line goes into it
// too. A log file that cannot be opened is reported in the log ("Cannot
// write the log file %s: %s") and the run goes on without it.
class RunLog {
 public:
  RunLog(std::string_view program, std::string_view mode);
  ~RunLog();
  RunLog(const RunLog&) = delete;
  RunLog& operator=(const RunLog&) = delete;

  // The path the summary names: empty when the file was not opened, with
  // "(incomplete: <cause>)" when a write failed.
  std::string ShownPath() const;

 private:
  std::string path_;
  LogFile file_;
  bool opened_ = false;
};

// Opens the log file by its path in the current folder (it stays there
// while the run enters the facility folders) and writes its first line, the
// local date and time and `program` ("db2convert 1.0"); a log file that
// cannot be opened is reported in the log ("Cannot write the log file %s:
// %s") and the run goes on without it. Then the run, then the summary
// lines (RunSummaryLines) as log lines. True when every folder converted;
// `summary`, when given, receives the run's summary. A check
// (RunMode::kCheck) says so in the first line (" --check") and ends with
// CheckSummaryLines; true when a real run would convert every folder.
bool RunConversionWithLog(const RunOptions& options, std::string_view program, RunSummary* summary = nullptr);
