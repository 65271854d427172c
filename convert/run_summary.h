// What a run did, gathered while it goes, for the summary lines at its end:
// the folders converted and not converted (with the reason), the records
// refused, the records that did not match their old index, and where the old
// tables were kept.
//
// The run (ConversionRun) keeps it; the closing lines are made from it once
// the run is over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct FolderOutcome {
  std::string folder;  // the folder's path as its "Current data path:" line shows it
  bool converted = false;
  std::string reason;  // why it was not converted (empty when converted)
};

// The counts of one table of a converted folder.
struct TableOutcome {
  std::string folder;
  std::string table;
  std::int64_t recordsRefused = 0;
  std::int64_t oldIndexMismatches = 0;
  bool skipped = false;  // an archive whose old files could not be opened
};

struct RunSummary {
  std::vector<FolderOutcome> folders;
  // Of the folders converted only: nothing of a failed folder reached a
  // new table.
  std::int64_t recordsRefused = 0;         // "Record %d not added error: %d"
  std::int64_t oldIndexMismatches = 0;     // "Record %d of %s does not match its old index %s"
  std::vector<TableOutcome> tables;        // tables with something to tell, of converted folders
  std::vector<std::string> oldTablesKept;  // backup folders written (absolute paths)
  std::vector<std::string> filesLeft;      // new files of failed folders that could not be deleted, with size
  std::size_t memory = 0;                  // bytes the block caches took in all at most
  bool memoryGiven = false;                // asked for (--memory), not the machine's default
};

// The closing lines of a run's log: after an empty line, "Summary of the
// run:", the folders converted and not converted (each with its path, the
// failed ones with the reason), the records refused and the records that
// did not match their old index (each with its tables), the archive tables
// skipped, the new files that could not be deleted, where the old tables
// were kept (when any were), the memory of the block caches, and where the log file is (`logFile` empty:
// none could be written).
std::vector<std::string> RunSummaryLines(const RunSummary& summary, const std::string& logFile);
