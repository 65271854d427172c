/*
 * Prints a run's log lines and messages to two streams and keeps one progress line below the log.
 * Whatever prints a log line, a box or the last line calls ClearProgress first, and progressShown_
 * tells it whether there is a line to wipe. StartTable sets the names, total and start time from
 * which ProgressLine works out the rate and time left. RunOnTerminal installs the object as the
 * progress sink, runs the conversion and turns the result into the exit code.
 */
#include "app/terminal.h"

#include <cmath>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "convert/run_report.h"
#include "convert/run_summary.h"
#include "platform/console.h"

namespace {

// "0:07", "12:30", "2:05:00"
std::string Duration(double seconds) {
  // Rounds before splitting, so 59.6 seconds become 60 and show as "1:00", never as "0:60".
  const long total = static_cast<long>(std::lround(seconds));
  char text[32];
  if (total >= 3600) {
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
  }
  return text;
}

// The last part of a path ("/data/B.FAC" -> "B.FAC").
std::string_view LastPart(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // A path of "/" alone is answered whole, since nothing would be left after its slash.
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos || path.size() == 1 ? path : path.substr(slash + 1);
}

}  // namespace

// A width of 1 or less falls back to 80, which keeps columns_ - 1 in ProgressLine at 1 or more.
TerminalProgress::TerminalProgress(std::ostream& out, std::ostream& err, bool showProgress, int columns,
                                   Clock clock)
    : out_(out),
      err_(err),
      showProgress_(showProgress),
      columns_(columns > 1 ? columns : 80),
      clock_(clock ? std::move(clock) : Clock(&ProgressSeconds)) {}

// Writes nothing unless a line is showing, so output without a progress line stays free of escape
// codes.
void TerminalProgress::ClearProgress() {
  if (!progressShown_) return;
  out_ << "\r\x1b[K";
  progressShown_ = false;
}

void TerminalProgress::AppendLogLine(std::string_view line) {
  ClearProgress();
  std::string text;
  text.reserve(line.size() + 1);
  for (std::size_t i = 0; i < line.size(); ++i) {
    // Drops the '\r' of a "\r\n" pair and keeps a lone one.
    if (line[i] == '\r' && i + 1 < line.size() && line[i + 1] == '\n') continue;
    text += line[i];
  }
  text += '\n';
  out_ << text << std::flush;
}

// Copies the names, so the views need not outlive the call. The redraw time stays as it was: a new
// table's first count can still come too soon to be drawn.
void TerminalProgress::StartTable(std::string_view folder, std::string_view table, std::uint64_t totalRecords,
                                  double startedAt) {
  folder_ = LastPart(folder);
  table_ = table;
  total_ = totalRecords;
  tableStart_ = startedAt;
}

std::string TerminalProgress::ProgressLine(std::int64_t done, double at) const {
  std::string line;
  if (!table_.empty()) line += table_ + " (" + folder_ + "): ";
  line += std::to_string(done);
  if (!table_.empty()) line += " of " + std::to_string(total_);
  line += " records";
  const double elapsed = at - tableStart_;
  if (!table_.empty() && done > 0 && elapsed > 0) {
    const double rate = static_cast<double>(done) / elapsed;
    line += ", " + std::to_string(std::llround(rate)) + " records/s";
    // Both sides are unsigned in the subtraction below, so a count above the total would wrap to a
    // huge time left; the time is then left out.
    if (total_ >= static_cast<std::uint64_t>(done)) {
      line +=
          ", " + Duration(static_cast<double>(total_ - static_cast<std::uint64_t>(done)) / rate) + " left";
    }
  }
  // One column short of the width: a line that fills it would wrap on some
  // terminals, and "\r" would then not reach its start.
  if (line.size() >= static_cast<std::size_t>(columns_)) line.resize(static_cast<std::size_t>(columns_ - 1));
  return line;
}

void TerminalProgress::ShowCount(std::int32_t record, double at) {
  if (!showProgress_) return;
  // A count comes every 50 records, thousands a second: most are not drawn.
  const double now = clock_();
  if (drawnAt_ && now - *drawnAt_ < kRedrawSeconds) return;
  drawnAt_ = now;
  out_ << "\r\x1b[K" << ProgressLine(record, at) << std::flush;
  progressShown_ = true;
}

void TerminalProgress::ShowErrorBox(std::string_view caption, std::string_view text) {
  ClearProgress();
  // Flushes stdout first, so the message on stderr comes after the log lines before it when both
  // reach one screen.
  out_ << std::flush;
  err_ << caption << ": " << text << std::endl;
}

void TerminalProgress::ShowMessageBox(std::string_view text) {
  ClearProgress();
  out_ << std::flush;
  err_ << text << std::endl;
}

void TerminalProgress::FinishCheck() {
  ClearProgress();
  out_ << std::flush;
}

void TerminalProgress::Finish(std::size_t convertedFolders, std::size_t folders) {
  ClearProgress();
  if (folders == 0) {
    out_ << "Done: no folder converted" << std::endl;
    return;
  }
  out_ << "Done: " << convertedFolders << " of " << folders << (folders == 1 ? " folder" : " folders")
       << " converted" << std::endl;
}

int RunOnTerminal(const RunOptions& options) {
  // Comes before the first output, so that a reader that goes away does not end the conversion.
  platform::KeepRunningWhenOutputCloses();
  const bool terminal = platform::StandardOutputIsConsole();
  int columns = 80;
  if (const int width = terminal ? platform::ConsoleColumns() : 0; width > 0) columns = width;
  TerminalProgress progress(std::cout, std::cerr, terminal, columns);
  // Declared after progress and so destroyed before it: the sink never outlives the object it
  // points to.
  const ScopedProgressSink sink(&progress);
  RunSummary summary;
  const bool converted = RunConversionWithLog(options, ProgramAndVersion(), &summary);
  std::size_t convertedFolders = 0;
  for (const FolderOutcome& folder : summary.folders) convertedFolders += folder.converted ? 1 : 0;
  if (options.mode == RunMode::kCheck) {
    progress.FinishCheck();
  } else {
    progress.Finish(convertedFolders, summary.folders.size());
  }
  return converted ? 0 : 1;
}
