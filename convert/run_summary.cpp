#include "convert/run_summary.h"

#include <utility>

namespace {

RunSummary summary;

}  // namespace

void ResetRunSummary() { summary = RunSummary{}; }

void NoteRecordRefused() { ++summary.recordsRefused; }

void NoteOldIndexMismatch() { ++summary.oldIndexMismatches; }

void NoteFolderConverted(std::string folder) {
  summary.folders.push_back(FolderOutcome{std::move(folder), true, {}});
}

void NoteFolderFailed(std::string folder, std::string reason) {
  summary.folders.push_back(FolderOutcome{std::move(folder), false, std::move(reason)});
}

void NoteOldTablesKept(std::string backupFolder) {
  summary.oldTablesKept.push_back(std::move(backupFolder));
}

const RunSummary& CurrentRunSummary() { return summary; }
