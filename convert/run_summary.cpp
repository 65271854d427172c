/*
 * Turns the record a run kept of itself into the text lines that close its log. RunSummaryLines
 * walks the record from the folders to the cache memory, with AddPerFolder breaking a run-wide
 * total down by folder and table and SizeText wording the memory. It writes no log itself: the
 * lines go back to the caller in the order they are to appear.
 */
#include "convert/run_summary.h"

#include <cstdint>

namespace {

// "1 GiB", "64 MiB", "512 KiB" when the size is a whole number of them,
// else "1000000 bytes".
std::string SizeText(std::size_t bytes) {
  constexpr const char* kUnits[] = {"GiB", "MiB", "KiB"};
  for (int k = 0; k < 3; ++k) {
    // Gives 2^30, 2^20, 2^10, largest first: 1536 MiB is no whole number of GiB and becomes "1536
    // MiB". Zero divides by each unit, so the test for it below leads to "0 bytes".
    const std::size_t unit = std::size_t{1} << (10 * (3 - k));
    if (bytes != 0 && bytes % unit == 0) return std::to_string(bytes / unit) + " " + kUnits[k];
  }
  return std::to_string(bytes) + " bytes";
}

// "  <folder>: <table> <count>, <table> <count>" for each folder with a
// count other than 0 (the tables come folder by folder).
void AddPerFolder(std::vector<std::string>& lines, const std::vector<TableOutcome>& tables,
                  std::int64_t TableOutcome::*count) {
  std::string line;
  const std::string* folder = nullptr;
  for (const TableOutcome& t : tables) {
    if (t.*count == 0) continue;
    // Compares with the folder of the last table printed. If a folder's tables did not stand
    // together, it would get a second line.
    if (folder == nullptr || *folder != t.folder) {
      if (!line.empty()) lines.push_back(line);
      folder = &t.folder;
      line = "  " + t.folder + ": ";
    } else {
      line += ", ";
    }
    line += t.table + " " + std::to_string(t.*count);
  }
  // The loop pushes a line when the next folder begins, so the last folder's line is still waiting
  // here. It is empty when no table had a count.
  if (!line.empty()) lines.push_back(line);
}

}  // namespace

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
  AddPerFolder(lines, s.tables, &TableOutcome::recordsRefused);
  lines.push_back("Records that did not match their old index: " + std::to_string(s.oldIndexMismatches));
  AddPerFolder(lines, s.tables, &TableOutcome::oldIndexMismatches);
  for (const TableOutcome& t : s.tables) {
    if (t.skipped)
      lines.push_back("Skipped (its old files could not be opened): " + t.table + " in " + t.folder);
  }
  for (const std::string& file : s.filesLeft) lines.push_back("New file that could not be deleted: " + file);
  for (const std::string& folder : s.oldTablesKept) lines.push_back("Old tables kept in " + folder);
  lines.push_back("Memory for the block caches: " + SizeText(s.memory) +
                  (s.memoryGiven ? " (as given with --memory)" : " (the default for this machine)"));
  lines.push_back(logFile.empty() ? std::string("Log file: none could be written") : "Log file: " + logFile);
  return lines;
}
