/*
 * Runs a conversion or a check with its log kept in a file. A RunLog first probes whether another
 * run holds the starting folder, then opens the file and, if the folder was free, routes the log
 * lines into it. The run follows, and its summary is logged while the RunLog still lives, so the
 * summary reaches the file too.
 */
#include "convert/run_report.h"

#include <ctime>
#include <string>

#include "convert/check_summary.h"
#include "convert/progress.h"
#include "convert/run.h"
#include "convert/run_messages.h"
#include "convert/run_summary.h"
#include "platform/folders.h"

namespace {

// "2026-12-19 03:04:05 db2convert 1.0" and the mode.
std::string FirstLine(std::string_view program, std::string_view mode) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  char stamp[32] = "";
  // When the local time cannot be had, the stamp stays empty and the line begins with a space.
  if (localtime_r(&now, &local) != nullptr) {
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  }
  return std::string(stamp) + " " + std::string(program) + std::string(mode);
}

}  // namespace

RunLog::RunLog(std::string_view program, std::string_view mode) {
  const std::string start = folders::CurrentFolder().value_or(std::string());
  path_ = folders::PathInFolder(start, kRunLogName);
  // A run that another run holding the folder will refuse writes one line
  // into the other's log, not its own lines between the other's.
  folders::FolderLock probe;
  const bool busy =
      probe.Lock(start.empty() ? std::string(".") : start) == folders::FolderLock::Result::kBusy;
  // Released at once, so that the probe does not itself hold the folder when the run starts.
  probe.Unlock();
  const bool opened =
      file_.Open(path_, FirstLine(program, mode) + (busy ? run_text::kRefusedRunLogLine : ""));
  opened_ = opened && !busy;
  if (opened_) {
    SetLogFile(&file_);
  } else if (!opened) {
    LogLine("Cannot write the log file " + path_ + ": " + file_.Error());
  }
}

RunLog::~RunLog() {
  // The body runs before file_ is destroyed, so the logger never keeps a pointer to a dead file.
  if (opened_) SetLogFile(nullptr);
}

std::string RunLog::ShownPath() const {
  if (!opened_) return {};
  return file_.Error().empty() ? path_ : path_ + " (incomplete: " + file_.Error() + ")";
}

bool RunConversionWithLog(const RunOptions& options, std::string_view program, RunSummary* summary) {
  const bool check = options.mode == RunMode::kCheck;
  // Must come before Run, which changes the current folder.
  const RunLog log(program, check ? " --check" : "");
  ConversionRun run(options);
  const bool converted = run.Run();
  if (summary != nullptr) *summary = run.Summary();
  if (check) {
    for (const std::string& line : CheckSummaryLines(run.Summary(), log.ShownPath())) LogLine(line);
    return converted && CheckPassed(run.Summary());
  }
  for (const std::string& line : RunSummaryLines(run.Summary(), log.ShownPath())) LogLine(line);
  return converted;
}
