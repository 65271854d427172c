// The conversion run: the engine start and stop around it, the walk over the
// data folder and its facility folders, and what the run keeps for its
// summary. Each folder is converted by a FolderConversion
// (folder_conversion.h); the replacement of its tables is replacement.h.
#pragma once

#include <string>

#include "convert/folder_conversion.h"
#include "convert/run_options.h"
#include "convert/run_summary.h"

class ConversionRun {
 public:
  explicit ConversionRun(RunOptions options);

  // The whole run, as the start message of the dialog does it: set up the
  // instance registry, start the engine, convert the current folder and,
  // when that succeeded, each facility folder directly below it (subfolders
  // whose name ends in ".FAC" in any letter case, in name order without
  // regard to case), stop the engine. Reports "ISAM initialization error:
  // %d" and "IMPORT FAILED" through the progress sink's boxes. The current
  // directory is left at the last facility folder visited.
  // True when the engine started and every folder was entered and converted.
  bool Run();

  // Converts the current folder alone, one table after another, in the
  // engine the caller started; see FolderConversion. True when the folder
  // ends up converted.
  bool ConvertFolder();

  const RunSummary& Summary() const { return summary_; }
  // "YYYYMMDD-HHMMSS": names the backup folders of every folder the run
  // converts: the options' start time, or once Run began, the stamp of an
  // interrupted replacement it finishes.
  const std::string& Stamp() const { return stamp_; }

 private:
  std::string InterruptedRunStamp() const;
  bool ConvertAllFolders(TablePool& pool);
  bool ConvertFacilityFolders(TablePool& pool);
  bool ConvertCurrentFolder(TablePool& pool);
  void NoteOutcome(const std::string& folder, const FolderResult& result);

  RunOptions options_;
  std::string stamp_;
  RunSummary summary_;
};

// The run of `options` (see ConversionRun::Run); its summary is dropped.
bool RunConversion(const RunOptions& options);

// The current folder converted with `steps` (see ConversionRun::ConvertFolder).
bool ConvertDataFolder(std::span<const TableStep> steps);
