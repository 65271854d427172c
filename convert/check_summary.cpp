/*
 * Turns the summary of a check into the text lines that close it. CheckSummaryLines builds the
 * lines in order, and takes its verdict from CheckPassed, so the text and the pass result cannot
 * disagree. Neither function changes the summary.
 */
#include "convert/check_summary.h"

bool CheckPassed(const RunSummary& s) {
  // With no folders the loop below would find no failure, so a check that looked at nothing has to
  // be failed here.
  if (s.folders.empty()) return false;
  for (const FolderOutcome& f : s.folders) {
    if (!f.converted) return false;
  }
  return true;
}

std::vector<std::string> CheckSummaryLines(const RunSummary& s, const std::string& logFile) {
  std::vector<std::string> lines = {"", "Summary of the check (nothing was replaced):"};
  std::size_t good = 0;
  for (const FolderOutcome& f : s.folders) good += f.converted ? 1 : 0;
  lines.push_back("Folders a real run would convert: " + std::to_string(good) + " of " +
                  std::to_string(s.folders.size()));
  for (const FolderOutcome& f : s.folders) {
    lines.push_back(f.converted ? "  would convert: " + f.folder
                                : "  would NOT convert: " + f.folder + ": " + f.reason);
  }
  lines.push_back("Records a real run would refuse (see the lines \"not added error\"): " +
                  std::to_string(s.recordsRefused));
  lines.push_back("Records that do not match their old index: " + std::to_string(s.oldIndexMismatches));
  lines.push_back(logFile.empty() ? std::string("Log file: none could be written") : "Log file: " + logFile);
  if (CheckPassed(s)) {
    lines.emplace_back("A real run would convert every folder");
  } else if (s.folders.empty()) {
    lines.emplace_back("A real run would NOT convert every folder: no folder could be checked");
  } else if (!s.folders.front().converted && s.folders.size() > 1) {
    // The first folder is taken to be the data folder; the empty list is ruled out above, so
    // front() is valid. With three folders of which only the first failed, the line says 1 of 3.
    lines.push_back("A real run would NOT convert every folder: " + std::to_string(s.folders.size() - good) +
                    " of " + std::to_string(s.folders.size()) +
                    " would fail, and as the data folder fails, it would try no facility folder");
  } else {
    lines.push_back("A real run would NOT convert every folder: " + std::to_string(s.folders.size() - good) +
                    " of " + std::to_string(s.folders.size()) + " would fail");
  }
  return lines;
}
