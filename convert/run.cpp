#include "convert/run.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "convert/manifest.h"
#include "convert/progress.h"
#include "convert/restore.h"
#include "convert/run_summary.h"
#include "isam/isam.h"
#include "platform/folders.h"

namespace {

std::span<const TableStep> conversionSteps;
int conversionJobs = 1;

// Tables whose new set this folder's run closed successfully.
std::vector<std::string> convertedTables;
// A thread converting tables side by side notes them in a list of its own,
// which the run takes over when the tables' turn comes.
thread_local std::vector<std::string>* threadConvertedTables = nullptr;
thread_local const std::atomic<bool>* threadCancel = nullptr;

// The most tables that convert at the same time, whatever the jobs asked
// for: each costs memory of its own (see SharedCacheLimit), and a folder
// has twelve tasks.
constexpr int kMostTablesAtOnce = 16;

int TablesAtOnce() { return std::clamp(conversionJobs, 1, kMostTablesAtOnce); }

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
      a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) { return LowerAscii(x) < LowerAscii(y); });
  const bool greater = std::lexicographical_compare(
      b.begin(), b.end(), a.begin(), a.end(), [](char x, char y) { return LowerAscii(x) < LowerAscii(y); });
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

void LogReplacingFailed(std::string_view table) { LogLine("Replacing " + std::string(table) + " failed"); }

// Both files of the converted pair exist and are on disk. The engine's
// clean close flushed each file after its last header already, so this
// flush finds nothing left to write (the power-loss test cannot tell it
// gone); it keeps the replacement from relying on how the engine closes.
bool FlushConvertedPair(std::string_view table) {
  const std::string data = DataName(Converted(table));
  const std::string index = IndexName(Converted(table));
  return folders::IsFile(data) && folders::IsFile(index) && folders::FlushFile(data) &&
         folders::FlushFile(index);
}

std::string CurrentFolderOrEmpty() { return folders::CurrentFolder().value_or(std::string()); }

// The path of `name` inside the current folder.
std::string InCurrentFolder(const std::string& name) {
  const std::string folder = CurrentFolderOrEmpty();
  return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

}  // namespace

void SetConversionSteps(std::span<const TableStep> steps) { conversionSteps = steps; }

std::span<const TableStep> ConversionSteps() { return conversionSteps; }

void SetConversionJobs(int jobs) { conversionJobs = std::max(jobs, 1); }
int DefaultConversionJobs() { return std::max(1, static_cast<int>(std::thread::hardware_concurrency())); }

bool ConversionCancelled() {
  return threadCancel != nullptr && threadCancel->load(std::memory_order_relaxed);
}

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

std::optional<std::string> StoredFileSetName(std::string_view table) {
  const std::string name(table);
  if (!folders::IsFile(DataName(name))) return std::nullopt;
  IsamFileSpec spec{};
  spec.fileName = name.c_str();
  spec.fileNumber = -1;
  spec.dataFileMode = kFileModeReadOnly | kFileModeIgnoreMarker;
  if (OpenIFile(&spec) != kErrNone) return std::nullopt;
  std::optional<std::string> stored;
  if (std::string storedName; isam::ReadStoredFileSetName(spec.openFileNumber, storedName) == kErrNone) {
    stored = std::move(storedName);
  }
  CloseIsamFiles(&spec);
  return stored;
}

namespace {

std::optional<std::time_t> runStartTime;

bool IsDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

void SetRunStartTime(std::time_t start) { runStartTime = start; }

std::string BackupStamp(std::time_t time) {
  std::tm parts{};
  char text[32] = "";
  if (localtime_r(&time, &parts) == nullptr && gmtime_r(&time, &parts) == nullptr) {
    return "00000000-000000";
  }
  if (std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &parts) != 15) return "00000000-000000";
  return text;
}

bool IsBackupFolderName(std::string_view name) {
  constexpr std::string_view kPrefix = "DB2BACKUP/";
  if (name.substr(0, kPrefix.size()) != kPrefix) return false;
  name.remove_prefix(kPrefix.size());
  if (name.size() < 15 || !IsDigits(name.substr(0, 8)) || name[8] != '-' || !IsDigits(name.substr(9, 6))) {
    return false;
  }
  const std::string_view suffix = name.substr(15);
  if (suffix.empty()) return true;
  // "-2" to "-99"
  const std::string_view number = suffix.substr(1);
  return suffix[0] == '-' && IsDigits(number) && number.size() <= 2 && number[0] != '0' && number != "1";
}

namespace {

// A journal holds at most the backup name and the names of the conversion
// steps.
constexpr std::size_t kMaxJournalBytes = 16384;

// Backup folders tried per folder and run: the stamp, then "-2" to "-99".
constexpr int kMaxBackupNames = 99;

bool PathExists(const char* path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

bool IsStepTable(std::string_view name) {
  return std::any_of(conversionSteps.begin(), conversionSteps.end(),
                     [name](const TableStep& step) { return name == step.table; });
}

struct Journal {
  std::optional<std::string> backup;  // absent in a journal of an earlier version
  std::vector<std::string> tables;
};

// What a journal holds; nullopt unless every line ends in "\n", the first
// names a valid backup folder or a table and every further line names one of
// this run's tables (a journal is never trusted with a path).
std::optional<Journal> ParseJournal(std::string_view text) {
  Journal journal;
  if (text.empty() || text.back() != '\n') return std::nullopt;
  bool first = true;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (first && IsBackupFolderName(line)) {
      journal.backup.emplace(line);
    } else if (IsStepTable(line)) {
      journal.tables.emplace_back(line);
    } else {
      return std::nullopt;
    }
    first = false;
  }
  if (journal.tables.empty()) return std::nullopt;
  return journal;
}

bool FlushFolderLogged(const std::string& path) {
  if (folders::FlushFolder(path)) return true;
  const std::string shown = path == "." ? CurrentFolderOrEmpty() : InCurrentFolder(path);
  LogLine("Flushing folder " + shown + " failed");
  return false;
}

bool FlushThisFolder() { return FlushFolderLogged("."); }

// The backup folder of this run in the current folder: the run's start
// time, or with "-2", "-3", ... when a folder of that name exists (two runs
// in the same second). nullopt, logged, when "DB2BACKUP" is something other
// than a folder or every name is taken.
std::optional<std::string> ChooseBackupFolder() {
  if (!runStartTime) runStartTime = std::time(nullptr);
  const std::string base = std::string(kBackupRoot) + "/" + BackupStamp(*runStartTime);
  if (folders::Exists(kBackupRoot) && !folders::IsRealFolder(kBackupRoot)) {
    LogLine("Creating " + base + " failed");
    return std::nullopt;
  }
  for (int n = 1; n <= kMaxBackupNames; ++n) {
    const std::string name = n == 1 ? base : base + "-" + std::to_string(n);
    if (!folders::Exists(name)) return name;
  }
  LogLine("Creating " + base + " failed");
  return std::nullopt;
}

// Creates "DB2BACKUP" and the backup folder where missing (a run cut off
// after writing its journal may have created either) and puts their names on
// disk before anything is moved into them. A name taken by a file or a link
// is refused: the old files are only ever moved into folders of our own.
bool MakeBackupFolder(const std::string& backup) {
  bool created = false;
  for (const std::string& folder : {std::string(kBackupRoot), backup}) {
    if (folders::IsRealFolder(folder)) continue;
    if (!folders::MakeFolder(folder)) {
      LogLine("Creating " + backup + " failed");
      return false;
    }
    created = true;
  }
  return !created || (FlushFolderLogged(kBackupRoot) && FlushThisFolder());
}

// Replaces the pairs of the listed tables: for each file of a pair whose new
// file still waits under "_T", the old file is moved into the backup folder
// (when the journal names one) and the new file renamed into place. A file
// whose new file is gone was finished before: its old file is in the
// backup folder and the new one in place, and neither is moved again.
// `movedAny` tells whether an old file went into the backup folder.
bool ReplaceWaitingPairs(const Journal& journal, bool& movedAny) {
  // A table that fails still lets the other tables be replaced: stopping
  // would not undo the tables already replaced, only leave more behind.
  bool replacedAll = true;
  std::vector<const std::string*> ready;  // tables whose old files are out of the way
  for (const std::string& table : journal.tables) {
    const std::string files[] = {DataName(table), IndexName(table)};
    // Checked for both files first, so that a table that cannot be replaced
    // is left as it is: an old file is only moved when it is a file and its
    // place in the backup folder is free.
    // A file that is in the backup folder and still here under its old
    // name was moved by a run whose move reached the disk in the backup
    // folder only: the old name is dropped, nothing is moved again.
    bool replaceable = true;
    for (const std::string& name : files) {
      if (!folders::IsFile("_" + name) || !folders::Exists(name)) continue;
      if (journal.backup && folders::IsSameFile(name, *journal.backup + "/" + name)) continue;
      if (!folders::IsFile(name) || (journal.backup && folders::Exists(*journal.backup + "/" + name))) {
        replaceable = false;
      }
    }
    if (replaceable && journal.backup) {
      for (const std::string& name : files) {
        if (!folders::IsFile("_" + name) || !folders::Exists(name)) continue;
        const std::string kept = *journal.backup + "/" + name;
        const bool moved = folders::IsSameFile(name, kept) ? folders::DeleteFile(name)
                                                           : folders::RenameNoReplace(name, kept);
        if (!moved) {
          replaceable = false;
          break;
        }
        movedAny = true;
      }
    }
    if (replaceable) {
      ready.push_back(&table);
    } else {
      LogReplacingFailed(table);
      replacedAll = false;
    }
  }
  // The moves reach the disk in the backup folder before a new file takes
  // an old one's name: a folder's changes may reach the disk in any order,
  // and a rename into place kept without the move before it would lose the
  // old file. This folder's own flush is not needed for that (a rename into
  // place replaces the old name whether its removal reached the disk or
  // not); it keeps a power loss from leaving the old files under both names.
  if (movedAny && !(FlushFolderLogged(*journal.backup) && FlushThisFolder())) return false;
  for (const std::string* table : ready) {
    for (const std::string& name : {DataName(*table), IndexName(*table)}) {
      if (!folders::IsFile("_" + name)) continue;
      const bool renamed = journal.backup ? folders::RenameNoReplace("_" + name, name)
                                          : folders::RenameReplacing("_" + name, name);
      if (!renamed) {
        LogReplacingFailed(*table);
        replacedAll = false;
        break;
      }
    }
  }
  return replacedAll;
}

// Deletes the journal once every pair it lists is in place (the backup
// folder was flushed after the moves, and nothing changed there since): the
// renames reach the disk before the journal goes. A journal that stays (a
// file could not be moved) lets the next run finish the replacement. The
// last flush makes a folder reported converted stay so: without it a power
// loss could bring the journal back, which the next run would only finish
// again.
bool CloseJournal(bool replacedAll) {
  if (!FlushThisFolder() || !replacedAll) return false;
  if (!folders::DeleteFile(kJournalName)) {
    LogLine(std::string("Deleting ") + kJournalName + " failed");
    return false;
  }
  return FlushThisFolder();
}

// Carries out a journal that is in place: the backup folder, the moves and
// renames, the line naming the backup folder, the journal's deletion.
bool CarryOutJournal(const Journal& journal) {
  if (journal.backup && !MakeBackupFolder(*journal.backup)) return false;
  if (journal.backup && !manifest::KeepReplacementManifest(*journal.backup, journal.tables, TablesAtOnce())) {
    return false;
  }
  bool movedAny = false;
  const bool replacedAll = ReplaceWaitingPairs(journal, movedAny);
  if (journal.backup && (replacedAll || movedAny)) {
    NoteOldTablesKept(InCurrentFolder(*journal.backup));
  }
  if (journal.backup && replacedAll) LogLine("Old tables kept in " + *journal.backup);
  return CloseJournal(replacedAll);
}

bool FinishInterruptedReplacement() {
  const std::optional<std::string> text = folders::ReadSmallFile(kJournalName, kMaxJournalBytes);
  std::optional<Journal> journal;
  if (text) journal = ParseJournal(*text);
  if (!journal) {
    LogLine(std::string("Cannot read ") + kJournalName);
    return false;
  }
  if (!CarryOutJournal(*journal)) return false;
  LogLine("Finished replacing the tables of an interrupted run");
  return true;
}

// Writes the journal of the tables noted as converted (none: nothing to
// replace), moves their old pairs into the backup folder, renames the new
// pairs into place and deletes the journal.
bool ReplaceConvertedTables() {
  Journal journal;
  for (const TableStep& step : conversionSteps) {
    if (IsTableConverted(step.table)) journal.tables.emplace_back(step.table);
  }
  if (journal.tables.empty()) return true;
  journal.backup = ChooseBackupFolder();
  if (!journal.backup) return false;
  std::string text = *journal.backup + "\n";
  for (const std::string& table : journal.tables) text += table + "\n";
  // Written aside and renamed, so that a journal is only ever seen whole.
  // The first folder flush puts the converted pairs' names on disk before
  // the journal that lists them can be: a journal whose pairs were lost
  // would have the next run take them for renamed and leave the old tables
  // (or one old file of a pair) behind. The second puts the journal on disk
  // before the first live file is moved. The backup folder is created after
  // the journal, so that a run cut off before it leaves no empty folder.
  if (!folders::WriteFileFlushed(kJournalTempName, text) || !folders::FlushFolder(".") ||
      !folders::RenameReplacing(kJournalTempName, kJournalName) || !folders::FlushFolder(".")) {
    LogLine(std::string("Writing ") + kJournalName + " failed");
    folders::DeleteFile(kJournalTempName);
    return false;
  }
  return CarryOutJournal(journal);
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
  const IsamError started =
      isam::RunInOwnInstance(8, [&] { isam::VerifyFileSet(name.c_str(), report, kMaxVerifyFindings); });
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

  if (RestoreCutOff()) {
    LogLine(std::string(RestoreCutOffLine()));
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
    // Notified under the lock: once the count is 0 the run may end the
    // folder (and this object) at once.
    std::lock_guard<std::mutex> hold(lock_);
    --tasksRunning;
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
  const std::size_t ahead = static_cast<std::size_t>(TablesAtOnce());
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
      // What the folder's start did (an interrupted replacement finished)
      // was done: its lines are shown.
      folder.opening.ShowAll();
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

namespace {

// Side by side, each table converting at the same time costs memory of its
// own (its engine instances, its thread, its lines held for their turn),
// about 3 MiB besides what its checks keep of the index files; the one
// budget of the block caches gives that up, down to 8 MiB, and each check
// keeps 1 MiB of index file instead of 4, so that the run stays within the
// memory of a run one table after another plus little. The cache decides
// when bytes reach the disk, never which.
constexpr std::size_t kCheckReadBytesSideBySide = std::size_t{1} << 20;

std::size_t SharedCacheLimit(std::size_t limit, int jobs) {
  constexpr std::size_t kPerTable = std::size_t{3} << 20;
  constexpr std::size_t kLeast = std::size_t{8} << 20;
  const std::size_t given = kPerTable * static_cast<std::size_t>(jobs - 1);
  const std::size_t left = limit > given ? limit - given : 0;
  return std::min(limit, std::max(left, kLeast));
}

}  // namespace

bool RunConversion(const EngineCalls& engine) {
  SetRunStartTime(std::time(nullptr));
  // Side by side, every pool thread and the check each of them starts take
  // an instance of their own besides the run's thread.
  const int jobs = TablesAtOnce();
  const int slots = jobs > 1 ? 2 * jobs : 0;
  bool converted = false;
  if (engine.initInstanceRegistry(slots, 3) == 0) {
    std::unique_ptr<TablePool> pool;
    const std::size_t cacheLimit = isam::BlockCacheLimit();
    const std::size_t checkReadBytes = isam::CheckReadBytes();
    if (jobs > 1) {
      pool = std::make_unique<TablePool>(jobs);
      // Without a current directory per thread, the tables go one by one.
      if (pool->Usable()) {
        tablePool = pool.get();
        poolEngine = &engine;
        isam::SetBlockCacheLimit(SharedCacheLimit(cacheLimit, jobs));
        isam::SetCheckReadBytes(std::min(checkReadBytes, kCheckReadBytesSideBySide));
        // Each table's thread works on files of its own, in an instance of
        // its own.
        isam::SetThreadsSideBySide(true);
      }
    }
    converted = ConvertAllFolders(engine);
    isam::SetThreadsSideBySide(false);
    tablePool = nullptr;
    poolEngine = nullptr;
    isam::SetBlockCacheLimit(cacheLimit);
    isam::SetCheckReadBytes(checkReadBytes);
  }
  engine.stopIsam();
  return converted;
}
