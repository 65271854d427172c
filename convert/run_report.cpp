#include "convert/run_report.h"

#include <ctime>
#include <string>

#include "convert/progress.h"
#include "convert/run.h"
#include "convert/run_messages.h"
#include "convert/run_summary.h"
#include "platform/folders.h"

namespace {

// "2026-12-19 03:04:05 db2convert 1.0"
std::string FirstLine(std::string_view program) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  char stamp[32] = "";
  if (localtime_r(&now, &local) != nullptr) {
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  }
  return std::string(stamp) + " " + std::string(program);
}

}  // namespace

bool RunConversionWithLog(const RunOptions& options, std::string_view program, RunSummary* summary) {
  const std::string start = folders::CurrentFolder().value_or(std::string());
  const std::string path =
      start.empty() ? std::string(kRunLogName) : (start == "/" ? start : start + "/") + kRunLogName;
  LogFile file;
  // A run that another run holding the folder will refuse writes one line
  // into the other's log, not its own lines between the other's.
  folders::FolderLock probe;
  const bool busy =
      probe.Lock(start.empty() ? std::string(".") : start) == folders::FolderLock::Result::kBusy;
  probe.Unlock();
  const bool opened = file.Open(path, FirstLine(program) + (busy ? run_text::kRefusedRunLogLine : ""));
  if (opened && !busy) {
    SetLogFile(&file);
  } else if (!opened) {
    LogLine("Cannot write the log file " + path + ": " + file.Error());
  }
  ConversionRun run(options);
  const bool converted = run.Run();
  std::string shownPath;
  if (opened && !busy) {
    shownPath = file.Error().empty() ? path : path + " (incomplete: " + file.Error() + ")";
  }
  for (const std::string& line : RunSummaryLines(run.Summary(), shownPath)) LogLine(line);
  SetLogFile(nullptr);
  if (summary != nullptr) *summary = run.Summary();
  return converted;
}
