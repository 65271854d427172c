#include "convert/run.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "convert/progress.h"
#include "convert/run_summary.h"
#include "isam/instance.h"
#include "isam/isam_definition.h"
#include "platform/folders.h"
#include "storage/header.h"

namespace {

std::span<const TableStep> conversionSteps;
int conversionJobs = 1;

// Tables whose new set this folder's run closed successfully.
std::vector<std::string> convertedTables;
// A thread converting tables side by side notes them in a list of its own,
// which the run takes over when the tables' turn comes.
thread_local std::vector<std::string>* threadConvertedTables = nullptr;
thread_local const std::atomic<bool>* threadCancel = nullptr;

std::vector<std::string>& ConvertedTables() {
  return threadConvertedTables != nullptr ? *threadConvertedTables : convertedTables;
}

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EndsWithFacNoCase(std::string_view name) {
  constexpr std::string_view kSuffix = ".fac";
  if (name.size() < kSuffix.size()) return false;
  const std::string_view tail = name.substr(name.size() - kSuffix.size());
  return std::equal(tail.begin(), tail.end(), kSuffix.begin(),
                    [](char a, char b) { return LowerAscii(a) == b; });
}

// Name order without regard to letter case; names equal but for case keep a
// fixed order by their bytes.
bool FolderNameLess(const std::string& a, const std::string& b) {
  const bool less = std::lexicographical_compare(
      a.begin(), a.end(), b.begin(), b.end(),
      [](char x, char y) { return LowerAscii(x) < LowerAscii(y); });
  const bool greater = std::lexicographical_compare(
      b.begin(), b.end(), a.begin(), a.end(),
      [](char x, char y) { return LowerAscii(x) < LowerAscii(y); });
  if (less || greater) return less;
  return a < b;
}

std::string DataName(std::string_view table) { return std::string(table) + ".dat"; }
std::string IndexName(std::string_view table) { return std::string(table) + ".idx"; }
std::string Converted(std::string_view table) {
  std::string name;
  name.reserve(table.size() + 1);
  name += '_';
  name += table;
  return name;
}

void LogReplacingFailed(std::string_view table) {
  LogLine("Replacing " + std::string(table) + " failed");
}

// Both files of the converted pair exist and are on disk.
bool FlushConvertedPair(std::string_view table) {
  const std::string data = DataName(Converted(table));
  const std::string index = IndexName(Converted(table));
  return folders::IsFile(data) && folders::IsFile(index) && folders::FlushFile(data) &&
         folders::FlushFile(index);
}

std::string CurrentFolderOrEmpty() { return folders::CurrentFolder().value_or(std::string()); }

}  // namespace

void SetConversionSteps(std::span<const TableStep> steps) { conversionSteps = steps; }

std::span<const TableStep> ConversionSteps() { return conversionSteps; }

void SetConversionJobs(int jobs) { conversionJobs = std::max(jobs, 1); }
int ConversionJobs() { return conversionJobs; }
int DefaultConversionJobs() { return std::max(1, static_cast<int>(std::thread::hardware_concurrency())); }

bool ConversionCancelled() { return threadCancel != nullptr && threadCancel->load(std::memory_order_relaxed); }

void NoteTableConverted(const char* table) {
  if (table == nullptr || IsTableConverted(table)) return;
  ConvertedTables().emplace_back(table);
}

bool IsTableConverted(std::string_view table) {
  const std::vector<std::string>& tables = ConvertedTables();
  return std::find(tables.begin(), tables.end(), table) != tables.end();
}

void DeleteTableFiles(std::string_view table) {
  folders::DeleteFile(DataName(table));
  folders::DeleteFile(IndexName(table));
}

bool ReplaceTableFiles(std::string_view table) {
  if (!FlushConvertedPair(table) ||
      !folders::RenameReplacing(DataName(Converted(table)), DataName(table)) ||
      !folders::RenameReplacing(IndexName(Converted(table)), IndexName(table))) {
    LogReplacingFailed(table);
    return false;
  }
  return true;
}

std::optional<std::string> StoredFileSetName(std::string_view table) {
  const std::string name(table);
  if (!folders::IsFile(DataName(name))) return std::nullopt;
  IsamFileSpec spec{};
  spec.fileName = name.c_str();
  spec.fileNumber = -1;
  spec.dataFileMode = storage::kModeReadOnly | storage::kModeIgnoreMarker;
  if (OpenIFile(&spec) != kErrNone) return std::nullopt;
  std::optional<std::string> stored;
  std::vector<std::uint8_t> image;
  if (isam::ReadDefinitionSlot(spec.openFileNumber, isam::kSlotFileSet, image) == kErrNone &&
      !image.empty()) {
    isam::StoredFileSet set;
    if (isam::DecodeFileSetImage(image, set) == kErrNone) stored = set.fileName;
  }
  CloseIsamFiles(&spec);
  return stored;
}

namespace {

// A journal holds at most the names of the conversion steps.
constexpr std::size_t kMaxJournalBytes = 16384;

bool PathExists(const char* path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

bool IsStepTable(std::string_view name) {
  return std::any_of(conversionSteps.begin(), conversionSteps.end(),
                     [name](const TableStep& step) { return name == step.table; });
}

// The tables a journal lists; nullopt unless every line ends in "\n" and
// names one of this run's tables (a journal is never trusted with a path).
std::optional<std::vector<std::string>> ParseJournal(std::string_view text) {
  std::vector<std::string> tables;
  if (text.empty() || text.back() != '\n') return std::nullopt;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (!IsStepTable(line)) return std::nullopt;
    tables.emplace_back(line);
    text.remove_prefix(end + 1);
  }
  return tables;
}

bool FlushThisFolder() {
  if (folders::FlushFolder(".")) return true;
  LogLine("Flushing folder " + CurrentFolderOrEmpty() + " failed");
  return false;
}

// Renames whichever files of the listed pairs still wait under "_T"; a
// table whose "_T.dat" is gone already had its data file renamed.
bool RenameWaitingPairs(const std::vector<std::string>& tables) {
  // A rename that fails still lets the other tables be replaced: stopping
  // would not undo the tables already replaced, only leave more behind.
  bool renamedAll = true;
  for (const std::string& table : tables) {
    for (const std::string& name : {DataName(table), IndexName(table)}) {
      const std::string from = "_" + name;
      if (folders::IsFile(from) && !folders::RenameReplacing(from, name)) {
        LogReplacingFailed(table);
        renamedAll = false;
        break;
      }
    }
  }
  return renamedAll;
}

// Deletes the journal once every pair it lists is in place. A journal that
// stays (a rename failed) lets the next run finish the replacement.
bool CloseJournal(bool renamedAll) {
  if (!FlushThisFolder() || !renamedAll) return false;
  if (!folders::DeleteFile(kJournalName)) {
    LogLine(std::string("Deleting ") + kJournalName + " failed");
    return false;
  }
  return FlushThisFolder();
}

bool FinishInterruptedReplacement() {
  const std::optional<std::string> text = folders::ReadSmallFile(kJournalName, kMaxJournalBytes);
  std::optional<std::vector<std::string>> tables;
  if (text) tables = ParseJournal(*text);
  if (!tables) {
    LogLine(std::string("Cannot read ") + kJournalName);
    return false;
  }
  if (!CloseJournal(RenameWaitingPairs(*tables))) return false;
  LogLine("Finished replacing the tables of an interrupted run");
  return true;
}

// Writes the journal of the tables noted as converted (none: nothing to
// replace), renames their pairs and deletes the journal.
bool ReplaceConvertedTables() {
  std::vector<std::string> tables;
  std::string journal;
  for (const TableStep& step : conversionSteps) {
    if (!IsTableConverted(step.table)) continue;
    tables.emplace_back(step.table);
    journal += step.table;
    journal += '\n';
  }
  if (tables.empty()) return true;
  // Written aside and renamed, so that a journal is only ever seen whole;
  // the folder flush puts the journal and the converted pairs' names on disk
  // before the first live file is replaced.
  if (!folders::WriteFileFlushed(kJournalTempName, journal) ||
      !folders::RenameReplacing(kJournalTempName, kJournalName) || !folders::FlushFolder(".")) {
    LogLine(std::string("Writing ") + kJournalName + " failed");
    folders::DeleteFile(kJournalTempName);
    return false;
  }
  return CloseJournal(RenameWaitingPairs(tables));
}

// Most findings logged for one table; the folder fails on the first.
constexpr std::size_t kMaxVerifyFindings = 20;

// Every converted set of the folder, checked read-only before anything is
// replaced. The check runs in an engine instance of its own: the
// conversion's node buffers decide the shape of the trees it writes and are
// not to be touched. Its findings are logged here, on the conversion's thread.
bool VerifyConvertedTable(const TableStep& step) {
  const std::string table(step.table);
  const std::string name = Converted(table);
  isam::VerifyReport report;
  const IsamError started = isam::RunInOwnInstance(8, [&] {
    isam::VerifyFileSet(name.c_str(), report, kMaxVerifyFindings);
  });
  const std::string prefix = "Verifying " + table + " failed: ";
  if (started != kErrNone) {
    LogLine(prefix + "the engine could not start for the check: error " + std::to_string(started));
    return false;
  }
  for (const isam::VerifyFinding& finding : report.findings) LogLine(prefix + isam::DescribeFinding(finding));
  if (report.findingCount > report.findings.size()) {
    LogLine(prefix + std::to_string(report.findingCount - report.findings.size()) + " further findings");
  }
  return report.Sound();
}

bool VerifyConvertedTables() {
  bool sound = true;
  for (const TableStep& step : conversionSteps) {
    if (!step.verify || !IsTableConverted(step.table)) continue;
    if (!VerifyConvertedTable(step)) sound = false;
  }
  return sound;
}

enum class FolderState { kUnconverted, kConverted, kMixed };

// Which tables of the folder an earlier run converted already.
FolderState CheckConvertedTables() {
  bool converted = false;
  bool unconverted = false;
  for (const TableStep& step : conversionSteps) {
    if (!folders::IsFile(DataName(step.table))) continue;  // an absent archive
    const std::optional<std::string> stored = StoredFileSetName(step.table);
    if (stored && *stored == Converted(step.table)) {
      LogLine(std::string(step.table) + " is already converted");
      converted = true;
    } else {
      unconverted = true;
    }
  }
  if (!converted) return FolderState::kUnconverted;
  if (!unconverted) return FolderState::kConverted;
  LogLine("Folder holds converted and unconverted tables");
  return FolderState::kMixed;
}

}  // namespace

namespace {

// What a folder's run decides before its tables convert: the lock, an
// interrupted replacement to finish, tables converted already. nullopt: the
// tables are to be converted (the lock is held); otherwise the folder's
// result.
std::optional<bool> StartFolder(folders::FolderLock& lock) {
  convertedTables.clear();
  LogLine("\r\nCurrent data path:" + CurrentFolderOrEmpty());

  switch (lock.Lock(".")) {
    case folders::FolderLock::Result::kLocked:
      break;
    case folders::FolderLock::Result::kBusy:
      LogLine("Another conversion is using this folder");
      return false;
    case folders::FolderLock::Result::kFailed:
      LogLine("Cannot lock folder " + CurrentFolderOrEmpty());
      return false;
  }

  if (PathExists(kJournalName)) return FinishInterruptedReplacement();

  switch (CheckConvertedTables()) {
    case FolderState::kConverted:
      return true;
    case FolderState::kMixed:
      return false;
    case FolderState::kUnconverted:
      break;
  }
  return std::nullopt;
}

// Once every table converted and verified: puts the converted pairs in place.
bool ReplaceFolderTables() {
  // Check and flush every converted pair before the first live file is
  // replaced, so that a missing or unwritable pair leaves the folder as a
  // whole unconverted.
  for (const TableStep& step : conversionSteps) {
    if (IsTableConverted(step.table) && !FlushConvertedPair(step.table)) {
      LogReplacingFailed(step.table);
      return false;
    }
  }
  return ReplaceConvertedTables();
}

bool ConvertCurrentFolder() {
  folders::FolderLock lock;
  if (const std::optional<bool> decided = StartFolder(lock)) return *decided;
  for (const TableStep& step : conversionSteps) {
    if (!step.convert()) return false;
  }
  if (!VerifyConvertedTables()) return false;
  return ReplaceFolderTables();
}

// ---- Tables side by side -------------------------------------------------
//
// A folder's tables are handed to a pool of threads, each with a current
// directory and an engine instance of its own; a table and the step that
// goes on with its work (sharesNext) form one task. Every task keeps what it
// reports in captures, and the run's own thread shows them in step order:
// the folder's opening lines, each table's lines, then each table's
// verification, exactly as a run that converts one table after the other
// logs them. The replacement stays on the run's thread. A table that fails
// ends its folder as it would have: the tables after it, converted ahead of
// their turn, are stopped, their lines are never shown and their new files
// are deleted.

// The threads that convert tables side by side.
class TablePool {
 public:
  explicit TablePool(int threads) {
    std::atomic<int> refused{0};
    std::atomic<int> ready{0};
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this, &refused, &ready] {
        if (!folders::OwnCurrentFolderForThread()) refused.fetch_add(1);
        {
          std::lock_guard<std::mutex> hold(lock_);
          ready.fetch_add(1);
        }
        changed_.notify_all();
        Work();
      });
    }
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [&] { return ready.load() == threads; });
    usable_ = refused.load() == 0;
  }

  ~TablePool() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  TablePool(const TablePool&) = delete;
  TablePool& operator=(const TablePool&) = delete;

  // Every thread has a current directory of its own.
  bool Usable() const { return usable_; }

  void Submit(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      queue_.push_back(std::move(task));
    }
    changed_.notify_all();
  }

 private:
  void Work() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait(hold, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
    }
  }

  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  bool usable_ = false;
  std::vector<std::thread> threads_;
};

TablePool* tablePool = nullptr;
constexpr std::size_t kHeldLogBytes = std::size_t{1} << 20;
const EngineCalls* poolEngine = nullptr;

// One step of a folder converted on a pool thread.
struct StepRun {
  const TableStep* step = nullptr;
  CapturedProgress output;        // its lines
  CapturedProgress verification;  // its verification's lines
  // Written before the capture it belongs to is finished, read after it was
  // shown: the capture's lock orders them.
  bool started = false;
  bool ok = false;         // the step answered true
  bool converted = false;  // it noted its table as converted
  bool sound = true;       // its verification found nothing
};

// One folder whose tables convert side by side.
struct FolderRun {
  std::string path;  // absolute
  bool entered = false;
  CapturedProgress opening;  // the lines before the first table's
  folders::FolderLock lock;
  std::optional<bool> decided;  // settled before any table converted
  std::deque<StepRun> steps;
  std::atomic<bool> cancel{false};
  std::mutex lock_;
  std::condition_variable changed_;
  int tasksRunning = 0;

  void TaskDone() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      --tasksRunning;
    }
    changed_.notify_all();
  }
  void WaitForTasks() {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [&] { return tasksRunning == 0; });
  }
};

void FinishCaptures(FolderRun& folder, std::size_t first, std::size_t count, bool outputs) {
  for (std::size_t k = first; k < first + count; ++k) {
    if (outputs) folder.steps[k].output.Finish();
    folder.steps[k].verification.Finish();
  }
}

// A task on a pool thread: steps [first, first + count) of the folder, in
// an engine instance started for them, then their verification.
void RunStepTask(FolderRun& folder, std::size_t first, std::size_t count) {
  const EngineCalls& engine = *poolEngine;
  StepRun& lead = folder.steps[first];
  if (!folders::EnterFolder(folder.path)) {
    CaptureThreadProgress(&lead.output);
    LogLine("Cannot enter folder " + folder.path);
    CaptureThreadProgress(nullptr);
    FinishCaptures(folder, first, count, true);
    folder.TaskDone();
    return;
  }
  const IsamError started = engine.startIsam(6, 250, 8);
  if (started != kErrNone) {
    char text[64];
    std::snprintf(text, sizeof text, "ISAM initialization error: %d", started);
    CaptureThreadProgress(&lead.output);
    LogLine(text);
    CaptureThreadProgress(nullptr);
    FinishCaptures(folder, first, count, true);
    isam::ReleaseCallerSlot();
    folder.TaskDone();
    return;
  }
  engine.setIsamLockMode(5);

  std::vector<std::string> converted;
  threadConvertedTables = &converted;
  threadCancel = &folder.cancel;
  bool failed = false;
  for (std::size_t k = first; k < first + count; ++k) {
    StepRun& run = folder.steps[k];
    if (!failed && !folder.cancel.load()) {
      run.started = true;
      CaptureThreadProgress(&run.output);
      run.ok = run.step->convert();
      CaptureThreadProgress(nullptr);
      failed = !run.ok;
    }
    run.output.Finish();
  }
  // Known once the whole task is done: a set left open by one step is
  // closed (and noted) by the next. So are they verified.
  for (std::size_t k = first; k < first + count; ++k) {
    folder.steps[k].converted = IsTableConverted(folder.steps[k].step->table);
  }
  for (std::size_t k = first; k < first + count; ++k) {
    StepRun& run = folder.steps[k];
    if (!failed && !folder.cancel.load() && run.step->verify && run.converted) {
      CaptureThreadProgress(&run.verification);
      run.sound = VerifyConvertedTable(*run.step);
      CaptureThreadProgress(nullptr);
    }
    run.verification.Finish();
  }
  threadConvertedTables = nullptr;
  threadCancel = nullptr;
  engine.stopIsam();
  isam::StopAndUnregister();
  isam::ReleaseCallerSlot();
  folder.TaskDone();
}

// On the run's thread, with the folder current: its opening (captured), and
// its tables handed to the pool when they are to be converted.
void StartFolderRun(FolderRun& folder) {
  CaptureThreadProgress(&folder.opening);
  folder.decided = StartFolder(folder.lock);
  CaptureThreadProgress(nullptr);
  folder.opening.Finish();
  if (folder.decided) return;
  for (const TableStep& step : conversionSteps) {
    StepRun& run = folder.steps.emplace_back();
    run.step = &step;
    // A task waits for its turn rather than hold more lines than this. Only
    // the tables' own lines wait: the pool takes the tasks in the order they
    // are shown, so the task being shown is always running already, and the
    // verifications (a few lines each) never wait.
    run.output.SetHoldLimit(kHeldLogBytes);
  }
  std::size_t first = 0;
  while (first < folder.steps.size()) {
    std::size_t count = 1;
    while (first + count < folder.steps.size() && folder.steps[first + count - 1].step->sharesNext) ++count;
    {
      std::lock_guard<std::mutex> hold(folder.lock_);
      ++folder.tasksRunning;
    }
    tablePool->Submit([&folder, first, count] { RunStepTask(folder, first, count); });
    first += count;
  }
}

// On the run's thread, with the folder current: shows what the folder's
// tasks report in step order and finishes the folder as ConvertCurrentFolder
// does.
bool FinishFolderRun(FolderRun& folder) {
  folder.opening.ShowAll();
  if (folder.decided) return *folder.decided;
  std::size_t failedAt = folder.steps.size();
  for (std::size_t k = 0; k < folder.steps.size(); ++k) {
    StepRun& run = folder.steps[k];
    run.output.ShowAll();
    if (!run.ok) {
      failedAt = k;
      break;
    }
  }
  if (failedAt < folder.steps.size()) {
    folder.cancel.store(true);
    for (std::size_t k = failedAt + 1; k < folder.steps.size(); ++k) folder.steps[k].output.Discard();
    for (StepRun& run : folder.steps) run.verification.Discard();
    folder.WaitForTasks();
    // The tables after the failed one would not have been touched.
    for (std::size_t k = failedAt + 1; k < folder.steps.size(); ++k) {
      if (folder.steps[k].started) DeleteTableFiles(Converted(folder.steps[k].step->table));
    }
    return false;
  }
  bool sound = true;
  for (StepRun& run : folder.steps) {
    run.verification.ShowAll();
    if (run.converted) NoteTableConverted(run.step->table);
    if (!run.sound) sound = false;
  }
  folder.WaitForTasks();
  if (!sound) return false;
  return ReplaceFolderTables();
}

bool ConvertCurrentFolderSideBySide() {
  FolderRun folder;
  folder.path = CurrentFolderOrEmpty();
  folder.entered = true;
  StartFolderRun(folder);
  return FinishFolderRun(folder);
}

bool ConvertCurrentFolderAnyWay() {
  if (tablePool != nullptr && !CurrentFolderOrEmpty().empty()) return ConvertCurrentFolderSideBySide();
  return ConvertCurrentFolder();
}

// Why the current folder was not converted: the last line it logged (each
// failure logs its reason last), with its plain-language cause.
std::string FolderFailureReason(const std::string& pathLine) {
  if (LastLogLine() == pathLine) return "no reason was logged";
  std::string reason = LastLogLine();
  const std::string& cause = LastLogLineCause();
  const std::size_t text = cause.find_first_not_of(' ');
  if (text != std::string::npos) reason += " (" + cause.substr(text) + ")";
  return reason;
}

}  // namespace

namespace {

void NoteFolderOutcome(const std::string& folder, bool converted) {
  if (converted) {
    NoteFolderConverted(folder);
  } else {
    NoteFolderFailed(folder, FolderFailureReason("\r\nCurrent data path:" + folder));
  }
}

}  // namespace

bool ConvertDataFolder() {
  const std::string folder = CurrentFolderOrEmpty();
  const bool converted = ConvertCurrentFolderAnyWay();
  NoteFolderOutcome(folder, converted);
  return converted;
}

namespace {

// The facility folders, side by side: while one folder's turn comes, the
// next ones (as many as there are threads) are opened and their tables
// handed to the pool already. Each folder is entered, locked and finished on
// the run's thread, in name order, and logs what it would log alone.
bool ConvertFacilityFoldersSideBySide(const std::string& prefix, const std::vector<std::string>& facilities) {
  std::deque<FolderRun> runs;
  const std::size_t ahead = static_cast<std::size_t>(std::max(conversionJobs, 1));
  std::size_t started = 0;
  bool convertedAll = true;
  std::string lastEntered;
  for (std::size_t i = 0; i < facilities.size(); ++i) {
    while (started < facilities.size() && started < i + ahead) {
      FolderRun& folder = runs.emplace_back();
      folder.path = prefix + facilities[started++];
      if (!folders::EnterFolder(folder.path)) {
        // Never convert whatever folder happens to be current instead.
        CaptureThreadProgress(&folder.opening);
        LogLine("Cannot enter folder " + folder.path);
        CaptureThreadProgress(nullptr);
        folder.opening.Finish();
        continue;
      }
      folder.entered = true;
      CaptureThreadProgress(&folder.opening);
      LogLine("\r\n");
      CaptureThreadProgress(nullptr);
      StartFolderRun(folder);
    }
    FolderRun& folder = runs.front();
    if (!folder.entered) {
      folder.opening.ShowAll();
      convertedAll = false;
    } else if (!folders::EnterFolder(folder.path)) {
      // It was entered a moment ago; its tasks still have to end.
      folder.cancel.store(true);
      folder.opening.Discard();
      for (StepRun& run : folder.steps) {
        run.output.Discard();
        run.verification.Discard();
      }
      folder.WaitForTasks();
      LogLine("Cannot enter folder " + folder.path);
      convertedAll = false;
    } else {
      lastEntered = folder.path;
      const bool converted = FinishFolderRun(folder);
      NoteFolderOutcome(CurrentFolderOrEmpty(), converted);
      if (!converted) convertedAll = false;
    }
    runs.pop_front();
  }
  if (!lastEntered.empty()) folders::EnterFolder(lastEntered);
  return convertedAll;
}

// Converts each facility folder directly below the current folder; true when
// every one was entered and converted. The current directory is left at the
// last folder entered.
bool ConvertFacilityFolders() {
  const std::optional<std::string> start = folders::CurrentFolder();
  std::optional<std::vector<std::string>> names;
  if (start) names = folders::ListSubfolders(*start);
  if (!names) {
    LogLine("Cannot list folder " + start.value_or(std::string(".")));
    return false;
  }
  std::vector<std::string> facilities;
  for (std::string& name : *names) {
    if (EndsWithFacNoCase(name)) facilities.push_back(std::move(name));
  }
  std::sort(facilities.begin(), facilities.end(), FolderNameLess);

  const std::string prefix = *start == "/" ? *start : *start + "/";
  if (tablePool != nullptr) return ConvertFacilityFoldersSideBySide(prefix, facilities);
  bool convertedAll = true;
  for (const std::string& name : facilities) {
    const std::string path = prefix + name;
    if (!folders::EnterFolder(path)) {
      // Never convert whatever folder happens to be current instead.
      LogLine("Cannot enter folder " + path);
      convertedAll = false;
      continue;
    }
    LogLine("\r\n");
    if (!ConvertDataFolder()) convertedAll = false;
  }
  return convertedAll;
}

// Everything between engine start and stop; true when every folder converted.
bool ConvertAllFolders(const EngineCalls& engine) {
  const IsamError startResult = engine.startIsam(6, 250, 8);
  if (startResult != 0) {
    char text[64];
    std::snprintf(text, sizeof text, "ISAM initialization error: %d", startResult);
    ShowErrorBox("ISAM Error", text);
    return false;
  }
  engine.setIsamLockMode(5);
  if (!ConvertDataFolder()) {
    ShowMessageBox("IMPORT FAILED");
    return false;
  }
  return ConvertFacilityFolders();
}

}  // namespace

bool RunConversion(const EngineCalls& engine) {
  // Side by side, every pool thread and the check each of them starts take
  // an instance of their own besides the run's thread.
  const int jobs = conversionJobs;
  const int slots = jobs > 1 ? 2 * jobs : 0;
  bool converted = false;
  if (engine.initInstanceRegistry(slots, 3) == 0) {
    std::unique_ptr<TablePool> pool;
    if (jobs > 1) {
      pool = std::make_unique<TablePool>(jobs);
      // Without a current directory per thread, the tables go one by one.
      if (pool->Usable()) {
        tablePool = pool.get();
        poolEngine = &engine;
      }
    }
    converted = ConvertAllFolders(engine);
    tablePool = nullptr;
    poolEngine = nullptr;
  }
  engine.stopIsam();
  return converted;
}
