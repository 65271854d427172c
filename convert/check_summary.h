// The closing lines of a check (db2convert --check): what a real run would
// do with each folder, made from the run's summary.
#pragma once

#include <string>
#include <vector>

#include "convert/run_summary.h"

// After an empty line, "Summary of the check:", the folders a real run
// would convert and those it would not (with the reason), the records it
// would refuse, the records that do not match their old index, where the
// log file is, and last the verdict: "A real run would convert every
// folder" or "A real run would NOT convert every folder: ..." (which also
// says when the data folder failing would keep a real run from the
// facility folders).
std::vector<std::string> CheckSummaryLines(const RunSummary& summary, const std::string& logFile);

// True when the check's summary says that a real run would convert every
// folder.
bool CheckPassed(const RunSummary& summary);
