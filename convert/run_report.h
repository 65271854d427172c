// The run as the front-ends start it: its log kept in "DB2CONV.LOG" in the
// folder the program was started in, the run, and the summary that closes
// its log.
#pragma once

#include <string_view>

#include "convert/run_options.h"
#include "convert/run_summary.h"

inline constexpr char kRunLogName[] = "DB2CONV.LOG";

// Opens the log file by its path in the current folder (it stays there
// while the run enters the facility folders) and writes its first line, the
// local date and time and `program` ("db2convert 1.0"); a log file that
// cannot be opened is reported in the log ("Cannot write the log file %s:
// %s") and the run goes on without it. Then the run, then the summary
// lines (RunSummaryLines) as log lines. True when every folder converted;
// `summary`, when given, receives the run's summary.
bool RunConversionWithLog(const RunOptions& options, std::string_view program, RunSummary* summary = nullptr);
