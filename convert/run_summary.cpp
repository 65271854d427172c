#include "convert/run_summary.h"

std::vector<std::string> RunSummaryLines(const RunSummary& s, const std::string& logFile) {
  std::vector<std::string> lines = {"", "Summary of the run:"};
  std::size_t converted = 0;
  for (const FolderOutcome& f : s.folders) converted += f.converted ? 1 : 0;
  if (s.folders.empty()) {
    lines.emplace_back("No folder was converted.");
  } else {
    lines.push_back("Folders converted: " + std::to_string(converted) + " of " +
                    std::to_string(s.folders.size()));
  }
  for (const FolderOutcome& f : s.folders) {
    lines.push_back(f.converted ? "  converted: " + f.folder
                                : "  NOT converted: " + f.folder + ": " + f.reason);
  }
  lines.push_back(
      "Records refused (left out of the new tables, see the lines \"not added "
      "error\"): " +
      std::to_string(s.recordsRefused));
  lines.push_back("Records that did not match their old index: " + std::to_string(s.oldIndexMismatches));
  for (const std::string& folder : s.oldTablesKept) lines.push_back("Old tables kept in " + folder);
  lines.push_back(logFile.empty() ? std::string("Log file: none could be written") : "Log file: " + logFile);
  return lines;
}
