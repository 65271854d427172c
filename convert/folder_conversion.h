// The conversion of one folder: its start (the folder's lock, a journal
// left by an interrupted run, tables converted already), the conversion of
// its tables (handed to the pool), the verification of the new sets, and
// the replacement.
//
// A folder's tables form tasks: a table and the step that goes on with its
// work (sharesNext) are one task. On a pool with threads every task runs on
// a thread and in an engine instance of its own and keeps what it reports
// in captures, which the run's own thread shows in step order: the folder's
// opening lines, each table's lines, then each table's verification,
// exactly as a run that converts one table after the other logs them. On a
// pool without threads each task runs on the run's thread when its turn
// comes, its lines shown as they come. The replacement stays on the run's
// thread. A table that fails ends its folder: the tables after it,
// converted ahead of their turn, are stopped, their lines are never shown
// and their new files are deleted.
//
// In a check (RunMode::kCheck) the folder goes the same way up to the
// replacement, which is left out: a folder with a journal is not checked,
// the room on the disk is reported, and after the verification each table
// shown gets a line (records refused, records not matching their old index,
// whether its new set is sound, the time it took, the size of its new
// files) and every "_T" pair made is deleted again.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "convert/folder_tables.h"
#include "convert/progress.h"
#include "convert/replacement.h"
#include "convert/run_options.h"
#include "convert/table_pool.h"
#include "platform/folders.h"

// What the run keeps of a folder once it is finished.
struct FolderResult {
  bool converted = false;
  std::string reason;                  // why not (the line that told it, with its cause)
  std::vector<TableTally> tables;      // the tables whose lines were shown, in step order
  std::optional<std::string> keptIn;   // the backup folder old files went into
  std::vector<std::string> filesLeft;  // new files of the failed folder that could not be deleted, with size
};

class FolderConversion {
 public:
  // `path`: the folder's absolute path. The options, the pool and the
  // stamp must outlive the object.
  FolderConversion(const RunOptions& options, TablePool& pool, const std::string& stamp, std::string path);
  ~FolderConversion();
  FolderConversion(const FolderConversion&) = delete;
  FolderConversion& operator=(const FolderConversion&) = delete;

  const std::string& Path() const { return path_; }

  // On the run's thread, with the folder current: logs the folder's data
  // path, takes its lock, finishes an interrupted replacement or finds its
  // tables converted already, and otherwise hands its tasks to the pool.
  // On a pool with threads the lines are held until Finish.
  // `afterEmptyLine`: an empty line comes first (a facility folder's).
  void Start(bool afterEmptyLine = false);
  // On the run's thread, with the folder current again: shows what the
  // folder reports in step order (running each task at its turn on a pool
  // without threads), verifies the new sets and puts them in place.
  FolderResult Finish();
  // The folder, started, could not be entered again: its tasks are stopped
  // and only what its start did is shown.
  void Abandon();

 private:
  struct StepRun;
  struct Task;

  std::optional<bool> Decide();
  bool EnoughRoom();
  void EndCheck(std::size_t shownSteps, FolderResult& result);
  void RunTask(Task& task, bool onPoolThread);
  void ConvertSteps(Task& task, bool captured);
  void VerifySteps(Task& task, bool captured);
  void TaskDone();
  void WaitForTasks();
  bool VerifyConvertedTable(const TableStep& step);
  bool IsConverted(std::string_view table) const;
  std::vector<TableTally> ShownTallies(std::size_t shownSteps) const;
  void DeleteNewFiles(FolderResult& result);
  std::string FailureReason() const;

  const RunOptions& options_;
  TablePool& pool_;
  std::string path_;
  Replacement replacement_;
  folders::FolderLock lock_;
  CapturedProgress opening_;     // the lines before the first table's
  std::optional<bool> decided_;  // settled before any table converted
  std::string reason_;           // why the start refused the folder, when its last line does not tell
  std::deque<StepRun> steps_;
  std::deque<Task> tasks_;
  std::atomic<bool> cancel_{false};
  std::mutex taskLock_;
  std::condition_variable taskChanged_;
  int tasksRunning_ = 0;
};
