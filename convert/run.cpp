#include "convert/run.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "convert/facility_folders.h"
#include "convert/progress.h"
#include "convert/replacement.h"
#include "convert/run_messages.h"
#include "convert/table_pool.h"
#include "isam/isam.h"
#include "platform/folders.h"

namespace {

std::string CurrentFolderOrEmpty() { return folders::CurrentFolder().value_or(std::string()); }

}  // namespace

int DefaultConversionJobs() { return std::max(1, static_cast<int>(std::thread::hardware_concurrency())); }

ConversionRun::ConversionRun(RunOptions options)
    : options_(options), stamp_(BackupStamp(options.startTime.value_or(std::time(nullptr)))) {}

void ConversionRun::NoteOutcome(const std::string& folder, const FolderResult& result) {
  if (result.converted) {
    for (const TableTally& t : result.tables) {
      summary_.recordsRefused += t.recordsRefused;
      summary_.oldIndexMismatches += t.oldIndexMismatches;
      if (t.recordsRefused != 0 || t.oldIndexMismatches != 0 || t.skipped) {
        summary_.tables.push_back(
            TableOutcome{folder, t.table, t.recordsRefused, t.oldIndexMismatches, t.skipped});
      }
    }
  }
  if (result.keptIn) summary_.oldTablesKept.push_back(*result.keptIn);
  for (const std::string& file : result.filesLeft) summary_.filesLeft.push_back(file);
  summary_.folders.push_back(FolderOutcome{folder, result.converted, result.converted ? "" : result.reason});
}

bool ConversionRun::ConvertCurrentFolder(TablePool& pool) {
  FolderConversion folder(options_, pool, stamp_, CurrentFolderOrEmpty());
  folder.Start();
  const FolderResult result = folder.Finish();
  NoteOutcome(folder.Path(), result);
  return result.converted;
}

bool ConversionRun::ConvertFolder() {
  TablePool pool(1);
  return ConvertCurrentFolder(pool);
}

// Converts each facility folder directly below the current folder; true when
// every one was entered and converted. The current directory is left at the
// last folder entered. While one folder's turn comes, the next ones (as many
// as tables convert at once) are opened and their tables handed to the pool
// already. Each folder is entered, locked and finished on the run's thread,
// in name order, and logs what it would log alone.
bool ConversionRun::ConvertFacilityFolders(TablePool& pool) {
  const std::optional<std::string> start = folders::CurrentFolder();
  std::optional<std::vector<std::string>> names;
  if (start) names = FacilityFolderNames(*start);
  if (!names) {
    LogLine(run_text::CannotListFolder(start.value_or(std::string("."))));
    return false;
  }
  const std::vector<std::string>& facilities = *names;

  // A folder that could not be entered holds its line until its turn.
  struct Pending {
    std::unique_ptr<FolderConversion> folder;
    std::string path;
  };
  std::deque<Pending> pending;
  const std::size_t ahead = static_cast<std::size_t>(pool.TablesAtOnce());
  std::size_t started = 0;
  bool convertedAll = true;
  std::string lastEntered;
  for (std::size_t i = 0; i < facilities.size(); ++i) {
    while (started < facilities.size() && started < i + ahead) {
      Pending& next = pending.emplace_back();
      next.path = folders::PathInFolder(*start, facilities[started++]);
      // Never convert whatever folder happens to be current instead.
      if (!folders::EnterFolder(next.path)) continue;
      next.folder = std::make_unique<FolderConversion>(options_, pool, stamp_, next.path);
      next.folder->Start(true);
    }
    Pending& folder = pending.front();
    if (!folder.folder) {
      LogLine(run_text::CannotEnterFolder(folder.path));
      convertedAll = false;
    } else if (!folders::EnterFolder(folder.path)) {
      // It was entered a moment ago; its tasks still have to end.
      folder.folder->Abandon();
      LogLine(run_text::CannotEnterFolder(folder.path));
      convertedAll = false;
    } else {
      lastEntered = folder.path;
      const FolderResult result = folder.folder->Finish();
      NoteOutcome(CurrentFolderOrEmpty(), result);
      if (!result.converted) convertedAll = false;
    }
    pending.pop_front();
  }
  if (!lastEntered.empty()) folders::EnterFolder(lastEntered);
  return convertedAll;
}

// Everything between engine start and stop; true when every folder converted.
bool ConversionRun::ConvertAllFolders(TablePool& pool) {
  const IsamError startResult = options_.engine.startIsam(6, 250, 8);
  if (startResult != 0) {
    ShowErrorBox(run_text::kIsamErrorCaption, run_text::IsamInitializationError(startResult));
    return false;
  }
  options_.engine.setIsamLockMode(5);
  if (!ConvertCurrentFolder(pool)) {
    // A check goes on: what the facility folders hold is worth knowing
    // before the data folder is put right.
    if (options_.mode != RunMode::kCheck) {
      ShowMessageBox(run_text::kImportFailed);
      return false;
    }
    ConvertFacilityFolders(pool);
    return false;
  }
  return ConvertFacilityFolders(pool);
}

// The stamp of a replacement an earlier run left unfinished in the current
// folder or a facility folder below it, so that the folders this run
// converts keep their old tables under the same stamp as the ones it
// finishes: one run, one stamp. Empty when there is none.
std::string ConversionRun::InterruptedRunStamp() const {
  std::vector<std::string> folders = {"."};
  if (const std::optional<std::string> start = folders::CurrentFolder()) {
    if (std::optional<std::vector<std::string>> names = FacilityFolderNames(*start)) {
      folders.insert(folders.end(), names->begin(), names->end());
    }
  }
  for (const std::string& folder : folders) {
    const std::optional<Journal> journal = ReadJournalIn(folder, options_.steps);
    if (journal && journal->backup) return StampOfBackupFolder(*journal->backup);
  }
  return {};
}

bool ConversionRun::Run() {
  if (std::string stamp = InterruptedRunStamp(); !stamp.empty()) stamp_ = std::move(stamp);
  // Side by side, every pool thread and the check each of them starts take
  // an instance of their own besides the run's thread.
  const int jobs = std::clamp(options_.jobs, 1, TablePool::kMostTablesAtOnce);
  const int slots = jobs > 1 ? 2 * jobs : 0;
  bool converted = false;
  summary_.memory = options_.memory.value_or(isam::BlockCacheLimit());
  summary_.memoryGiven = options_.memory.has_value();
  if (options_.engine.initInstanceRegistry(slots, 3) == 0) {
    TablePool pool(jobs);
    const SideBySideBudget budget(pool.TablesAtOnce(), summary_.memory);
    converted = ConvertAllFolders(pool);
  }
  options_.engine.stopIsam();
  return converted;
}

bool RunConversion(const RunOptions& options) {
  ConversionRun run(options);
  return run.Run();
}

bool ConvertDataFolder(std::span<const TableStep> steps) {
  RunOptions options;
  options.steps = steps;
  ConversionRun run(options);
  return run.ConvertFolder();
}
