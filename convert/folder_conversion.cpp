#include "convert/folder_conversion.h"

#include <algorithm>
#include <utility>

#include "convert/restore_journal.h"
#include "convert/run_messages.h"
#include "isam/isam.h"
#include "platform/folders.h"

namespace {

// A task waits for its turn rather than hold more lines than this. Only the
// tables' own lines wait: the pool takes the tasks in the order they are
// shown, so the task being shown is always running already, and the
// verifications (a few lines each) never wait.
constexpr std::size_t kHeldLogBytes = std::size_t{1} << 20;

// Most findings logged for one table; the folder fails on the first.
constexpr std::size_t kMaxVerifyFindings = 20;

std::string CurrentFolderOrEmpty() { return folders::CurrentFolder().value_or(std::string()); }

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Makes the calling thread's progress go into `capture` while it lives
// (nullptr: shown at once).
class CapturingProgress {
 public:
  explicit CapturingProgress(CapturedProgress* capture) { CaptureThreadProgress(capture); }
  ~CapturingProgress() { CaptureThreadProgress(nullptr); }
  CapturingProgress(const CapturingProgress&) = delete;
  CapturingProgress& operator=(const CapturingProgress&) = delete;
};

enum class FolderState { kUnconverted, kConverted, kMixed };

std::string Joined(const std::vector<std::string>& names) {
  std::string all;
  for (const std::string& name : names) all += (all.empty() ? "" : ", ") + name;
  return all;
}

// Which tables of the folder an earlier run converted already.
FolderState CheckConvertedTables(std::span<const TableStep> steps) {
  std::vector<std::string> converted;
  std::vector<std::string> unconverted;
  for (const TableStep& step : steps) {
    if (!folders::IsFile(DataFileName(step.table))) continue;  // an absent archive
    if (HoldsConvertedTable(step.table)) {
      LogLine(run_text::AlreadyConverted(step.table));
      converted.emplace_back(step.table);
    } else {
      unconverted.emplace_back(step.table);
    }
  }
  if (converted.empty()) return FolderState::kUnconverted;
  if (unconverted.empty()) return FolderState::kConverted;
  LogLine(run_text::kMixedFolder);
  LogLine(run_text::MixedFolderTables(Joined(converted), Joined(unconverted)));
  LogLine(run_text::kMixedFolderWayOn);
  return FolderState::kMixed;
}

}  // namespace

// One step of the folder.
struct FolderConversion::StepRun {
  const TableStep* step = nullptr;
  Task* task = nullptr;
  CapturedProgress output;        // its lines
  CapturedProgress verification;  // its verification's lines
  // Written before the capture it belongs to is finished, read after it was
  // shown: the capture's lock orders them.
  bool started = false;
  bool ok = false;                             // the step answered true
  bool converted = false;                      // its table was noted as converted
  bool sound = true;                           // its verification found nothing
  std::chrono::steady_clock::duration took{};  // its conversion and verification
};

// Steps [first, first + count) of the folder, which run together.
struct FolderConversion::Task {
  std::size_t first = 0;
  std::size_t count = 0;
  TableRun run;
  bool ran = false;     // on a pool without threads: run at its turn
  bool failed = false;  // one of its steps answered false
};

FolderConversion::FolderConversion(const RunOptions& options, TablePool& pool, const std::string& stamp,
                                   std::string path)
    : options_(options),
      pool_(pool),
      path_(std::move(path)),
      replacement_(options.steps, stamp, options.isConvertedTable) {
  replacement_.SetSumThreads(std::min(options.jobs, 16));
}

FolderConversion::~FolderConversion() { WaitForTasks(); }

void FolderConversion::TaskDone() {
  // Notified under the lock: once the count is 0 the run may end the folder
  // (and this object) at once.
  std::lock_guard<std::mutex> hold(taskLock_);
  --tasksRunning_;
  taskChanged_.notify_all();
}

void FolderConversion::WaitForTasks() {
  std::unique_lock<std::mutex> hold(taskLock_);
  taskChanged_.wait(hold, [&] { return tasksRunning_ == 0; });
}

// What the folder's start decides before its tables convert: the lock, an
// interrupted replacement to finish, tables converted already. nullopt: the
// tables are to be converted (the lock is held); otherwise the folder's
// result.
std::optional<bool> FolderConversion::Decide() {
  LogLine(run_text::DataPath(CurrentFolderOrEmpty()));

  switch (lock_.Lock(".")) {
    case folders::FolderLock::Result::kLocked:
      break;
    case folders::FolderLock::Result::kBusy:
      LogLine(run_text::kAnotherRunHoldsTheFolder);
      return false;
    case folders::FolderLock::Result::kFailed:
      LogLine(run_text::CannotLockFolder(CurrentFolderOrEmpty()));
      return false;
  }

  if (RestoreCutOff()) {
    LogLine(std::string(RestoreCutOffLine()));
    return false;
  }
  if (JournalPresent()) {
    if (options_.mode == RunMode::kCheck) {
      LogLine(run_text::kCheckFindsJournal);
      return false;
    }
    switch (replacement_.FinishInterrupted()) {
      case InterruptedReplacement::kFinished:
        return true;
      case InterruptedReplacement::kFailed:
        return false;
      case InterruptedReplacement::kConvertAgain:
        break;
    }
  }

  switch (CheckConvertedTables(options_.steps)) {
    case FolderState::kConverted:
      return true;
    case FolderState::kMixed:
      reason_ = run_text::kMixedFolder;
      return false;
    case FolderState::kUnconverted:
      break;
  }
  if (!EnoughRoom()) return false;
  return std::nullopt;
}

// The new pairs take their room before anything of the folder changes (the
// backup moves are renames and cost nothing). A new table is up to about
// 1.7 times its old one (wider records, files grown in whole extensions),
// so twice the old tables and 1 MiB per table are asked for; pairs left by
// an earlier run are deleted before their table converts again, and their
// room counts as free.
bool FolderConversion::EnoughRoom() {
  if (options_.freeBytes == nullptr) return true;
  const std::optional<std::uint64_t> free = options_.freeBytes(".");
  if (!free) return true;
  constexpr std::uint64_t kPerTable = std::uint64_t{1} << 20;
  std::uint64_t needed = 0;
  std::uint64_t leftovers = 0;
  for (const TableStep& step : options_.steps) {
    const std::uint64_t old = TableFileBytes(step.table);
    if (old != 0) needed += 2 * old + kPerTable;
    leftovers += TableFileBytes(ConvertedName(step.table));
  }
  if (*free + leftovers >= needed) {
    if (options_.mode == RunMode::kCheck) {
      LogLine(run_text::FreeSpace(CurrentFolderOrEmpty(), needed, *free + leftovers));
    }
    return true;
  }
  LogLine(run_text::NotEnoughFreeSpace(CurrentFolderOrEmpty(), needed, *free + leftovers));
  return false;
}

void FolderConversion::Start(bool afterEmptyLine) {
  const bool sideBySide = pool_.Threads() > 0;
  {
    const CapturingProgress capture(sideBySide ? &opening_ : nullptr);
    if (afterEmptyLine) LogLine("\r\n");
    decided_ = Decide();
  }
  opening_.Finish();
  if (decided_) return;
  for (const TableStep& step : options_.steps) {
    StepRun& run = steps_.emplace_back();
    run.step = &step;
    if (sideBySide) run.output.SetHoldLimit(kHeldLogBytes);
  }
  std::size_t first = 0;
  while (first < steps_.size()) {
    std::size_t count = 1;
    while (first + count < steps_.size() && steps_[first + count - 1].step->sharesNext) ++count;
    Task& task = tasks_.emplace_back();
    task.first = first;
    task.count = count;
    task.run = TableRun(&cancel_);
    for (std::size_t k = first; k < first + count; ++k) steps_[k].task = &task;
    if (sideBySide) {
      {
        std::lock_guard<std::mutex> hold(taskLock_);
        ++tasksRunning_;
      }
      pool_.Submit([this, &task] { RunTask(task, true); });
    }
    first += count;
  }
}

// A task: its steps in order. On a pool thread it enters the folder and
// starts an engine instance for them, verifies their sets at once and
// captures everything it reports; on the run's thread the verification
// waits until every table of the folder converted, as the tables' lines are
// all shown before any verification's.
void FolderConversion::RunTask(Task& task, bool onPoolThread) {
  if (!onPoolThread) task.ran = true;
  StepRun& lead = steps_[task.first];
  const auto finishCaptures = [&] {
    for (std::size_t k = task.first; k < task.first + task.count; ++k) {
      steps_[k].output.Finish();
      steps_[k].verification.Finish();
    }
  };
  if (onPoolThread) {
    if (!folders::EnterFolder(path_)) {
      {
        const CapturingProgress capture(&lead.output);
        LogLine(run_text::CannotEnterFolder(path_));
      }
      finishCaptures();
      TaskDone();
      return;
    }
    const IsamError started = options_.engine.startIsam(6, 250, 8);
    if (started != kErrNone) {
      {
        const CapturingProgress capture(&lead.output);
        LogLine(run_text::IsamInitializationError(started));
      }
      finishCaptures();
      isam::ReleaseCallerSlot();
      TaskDone();
      return;
    }
    options_.engine.setIsamLockMode(5);
  }

  ConvertSteps(task, onPoolThread);
  if (onPoolThread) {
    VerifySteps(task, true);
    options_.engine.stopIsam();
    isam::StopAndUnregister();
    isam::ReleaseCallerSlot();
    TaskDone();
  }
}

void FolderConversion::ConvertSteps(Task& task, bool captured) {
  for (std::size_t k = task.first; k < task.first + task.count; ++k) {
    StepRun& run = steps_[k];
    if (!task.failed && !cancel_.load()) {
      run.started = true;
      const CapturingProgress capture(captured ? &run.output : nullptr);
      const auto start = std::chrono::steady_clock::now();
      run.ok = run.step->convert(task.run);
      run.took += std::chrono::steady_clock::now() - start;
      task.failed = !run.ok;
    }
    run.output.Finish();
  }
  // Known once the whole task is done: a set left open by one step is
  // closed (and noted) by the next. So are they verified.
  for (std::size_t k = task.first; k < task.first + task.count; ++k) {
    steps_[k].converted = task.run.IsConverted(steps_[k].step->table);
  }
}

void FolderConversion::VerifySteps(Task& task, bool captured) {
  for (std::size_t k = task.first; k < task.first + task.count; ++k) {
    StepRun& run = steps_[k];
    if (!task.failed && !cancel_.load() && run.step->verify && run.converted) {
      const CapturingProgress capture(captured ? &run.verification : nullptr);
      const auto start = std::chrono::steady_clock::now();
      run.sound = VerifyConvertedTable(*run.step);
      run.took += std::chrono::steady_clock::now() - start;
    }
    run.verification.Finish();
  }
}

// Every converted set of the folder, checked read-only before anything is
// replaced. The check runs in an engine instance of its own: the
// conversion's node buffers decide the shape of the trees it writes and are
// not to be touched.
bool FolderConversion::VerifyConvertedTable(const TableStep& step) {
  const std::string table(step.table);
  const std::string name = ConvertedName(table);
  isam::VerifyReport report;
  const IsamError started =
      isam::RunInOwnInstance(8, [&] { isam::VerifyFileSet(name.c_str(), report, kMaxVerifyFindings); });
  const std::string prefix = run_text::VerifyingFailed(table);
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

bool FolderConversion::IsConverted(std::string_view table) const {
  for (const Task& task : tasks_) {
    if (task.run.IsConverted(table)) return true;
  }
  return false;
}

std::vector<TableTally> FolderConversion::ShownTallies(std::size_t shownSteps) const {
  std::vector<TableTally> tallies;
  for (const Task& task : tasks_) {
    if (task.first >= shownSteps) break;
    for (const TableTally& t : task.run.Tallies()) tallies.push_back(t);
  }
  return tallies;
}

// Why the folder was not converted: the last line it logged (each failure
// logs its reason last), with its plain-language cause.
std::string FolderConversion::FailureReason() const {
  if (!reason_.empty()) return reason_;
  if (LastLogLine() == run_text::DataPath(path_)) return "no reason was logged";
  std::string reason = LastLogLine();
  const std::string& cause = LastLogLineCause();
  const std::size_t text = cause.find_first_not_of(' ');
  if (text != std::string::npos) reason += " (" + cause.substr(text) + ")";
  return reason;
}

// The new pairs this run wrote in a folder that failed before its journal
// was written are of no use: a later run writes them afresh, and a full
// disk gets its room back.
void FolderConversion::DeleteNewFiles(FolderResult& result) {
  bool deletedAny = false;
  for (const StepRun& run : steps_) {
    if (!run.started) continue;
    for (const std::string& name :
         {DataFileName(ConvertedName(run.step->table)), IndexFileName(ConvertedName(run.step->table))}) {
      if (!folders::Exists(name)) continue;
      const std::uint64_t bytes = folders::FileSize(name).value_or(0);
      if (folders::DeleteFile(name)) {
        deletedAny = true;
        continue;
      }
      const std::string left = folders::PathInFolder(path_, name) + " (" + run_text::ByteSize(bytes) + ")";
      LogLine(run_text::CannotDeleteNewFile(left));
      result.filesLeft.push_back(left);
    }
  }
  if (deletedAny) LogLine(run_text::kNewFilesDeleted);
}

FolderResult FolderConversion::Finish() {
  FolderResult result;
  opening_.ShowAll();
  if (decided_) {
    result.converted = *decided_;
    if (!result.converted) result.reason = FailureReason();
    result.keptIn = replacement_.KeptIn();
    return result;
  }
  std::size_t failedAt = steps_.size();
  for (std::size_t k = 0; k < steps_.size(); ++k) {
    StepRun& run = steps_[k];
    if (pool_.Threads() == 0 && !run.task->ran) RunTask(*run.task, false);
    run.output.ShowAll();
    if (!run.ok) {
      failedAt = k;
      break;
    }
  }
  if (failedAt < steps_.size()) {
    cancel_.store(true);
    // On the run's thread nothing after the failed step ran.
    if (pool_.Threads() > 0) {
      for (std::size_t k = failedAt + 1; k < steps_.size(); ++k) steps_[k].output.Discard();
      for (StepRun& run : steps_) run.verification.Discard();
    }
    WaitForTasks();
    result.reason = FailureReason();
    result.tables = ShownTallies(failedAt + 1);
    // The tables after the failed one would not have been touched: their
    // files go without a word.
    for (std::size_t k = failedAt + 1; k < steps_.size(); ++k) {
      if (steps_[k].started) DeleteTableFiles(ConvertedName(steps_[k].step->table));
      steps_[k].started = false;
    }
    if (options_.mode == RunMode::kCheck) {
      EndCheck(failedAt + 1, result);
    } else {
      DeleteNewFiles(result);
    }
    return result;
  }
  if (pool_.Threads() == 0) {
    for (Task& task : tasks_) VerifySteps(task, false);
  }
  bool sound = true;
  for (StepRun& run : steps_) {
    run.verification.ShowAll();
    if (!run.sound) sound = false;
  }
  WaitForTasks();
  result.tables = ShownTallies(steps_.size());
  if (options_.mode == RunMode::kCheck) {
    result.converted = sound;
    if (!sound) result.reason = FailureReason();
    EndCheck(steps_.size(), result);
    return result;
  }
  if (sound) {
    std::vector<std::string> converted;
    for (const TableStep& step : options_.steps) {
      if (IsConverted(step.table)) converted.emplace_back(step.table);
    }
    result.converted = replacement_.Replace(converted);
    result.keptIn = replacement_.KeptIn();
  }
  if (!result.converted) {
    result.reason = FailureReason();
    if (!replacement_.JournalWritten()) DeleteNewFiles(result);
  }
  return result;
}

// The check's end of the folder (its reason to fail, if any, taken before):
// the line of each table shown, then every "_T" pair made deleted again. A
// new file that cannot be deleted fails the folder.
void FolderConversion::EndCheck(std::size_t shownSteps, FolderResult& result) {
  for (std::size_t k = 0; k < shownSteps && k < steps_.size(); ++k) {
    const StepRun& run = steps_[k];
    if (!run.started) continue;
    const std::string table(run.step->table);
    if (!run.converted) {
      // A skipped archive answers true and is not converted: no line.
      if (!run.ok) LogLine(run_text::CheckedTableNotConverted(table, Seconds(run.took)));
      continue;
    }
    const TableTally* tally = run.task->run.Find(table);
    LogLine(run_text::CheckedTable(table, tally != nullptr ? tally->recordsRefused : 0,
                                   tally != nullptr ? tally->oldIndexMismatches : 0, run.sound,
                                   Seconds(run.took), TableFileBytes(ConvertedName(table))));
  }
  DeleteNewFiles(result);
  if (result.converted && !result.filesLeft.empty()) {
    result.converted = false;
    result.reason = run_text::CannotDeleteNewFile(result.filesLeft.front());
  }
}

void FolderConversion::Abandon() {
  cancel_.store(true);
  // What the folder's start did (an interrupted replacement finished) was
  // done: its lines are shown.
  opening_.ShowAll();
  if (pool_.Threads() > 0) {
    for (StepRun& run : steps_) {
      run.output.Discard();
      run.verification.Discard();
    }
  }
  WaitForTasks();
}
