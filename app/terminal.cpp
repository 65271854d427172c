#include "app/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <iostream>
#include <string>

#include "app/command_line.h"
#include "convert/run_report.h"

namespace {

double SteadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// "0:07", "12:30", "2:05:00"
std::string Duration(double seconds) {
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
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos || path.size() == 1 ? path : path.substr(slash + 1);
}

}  // namespace

TerminalProgress::TerminalProgress(std::ostream& out, std::ostream& err, bool showProgress, int columns,
                                   Clock clock)
    : out_(out),
      err_(err),
      showProgress_(showProgress),
      columns_(columns > 1 ? columns : 80),
      clock_(clock ? std::move(clock) : Clock(&SteadySeconds)) {}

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
    if (line[i] == '\r' && i + 1 < line.size() && line[i + 1] == '\n') continue;
    text += line[i];
  }
  text += '\n';
  out_ << text << std::flush;
}

void TerminalProgress::StartTable(std::string_view folder, std::string_view table,
                                  std::uint64_t totalRecords) {
  folder_ = LastPart(folder);
  table_ = table;
  total_ = totalRecords;
  tableStart_ = clock_();
}

std::string TerminalProgress::ProgressLine(std::int64_t done, double now) const {
  std::string line;
  if (!table_.empty()) line += table_ + " (" + folder_ + "): ";
  line += std::to_string(done);
  if (!table_.empty()) line += " of " + std::to_string(total_);
  line += " records";
  const double elapsed = now - tableStart_;
  if (!table_.empty() && done > 0 && elapsed > 0) {
    const double rate = static_cast<double>(done) / elapsed;
    line += ", " + std::to_string(std::llround(rate)) + " records/s";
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

void TerminalProgress::ShowCount(std::int32_t record) {
  if (!showProgress_) return;
  out_ << "\r\x1b[K" << ProgressLine(record, clock_()) << std::flush;
  progressShown_ = true;
}

void TerminalProgress::ShowErrorBox(std::string_view caption, std::string_view text) {
  ClearProgress();
  out_ << std::flush;
  err_ << caption << ": " << text << std::endl;
}

void TerminalProgress::ShowMessageBox(std::string_view text) {
  ClearProgress();
  out_ << std::flush;
  err_ << text << std::endl;
}

void TerminalProgress::Finish() {
  ClearProgress();
  out_ << "Done!" << std::endl;
}

int RunOnTerminal(const RunOptions& options) {
  const bool terminal = isatty(STDOUT_FILENO) == 1;
  int columns = 80;
  struct winsize size {};
  if (terminal && ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
    columns = size.ws_col;
  }
  TerminalProgress progress(std::cout, std::cerr, terminal, columns);
  const ScopedProgressSink sink(&progress);
  const bool converted = RunConversionWithLog(options, ProgramAndVersion());
  progress.Finish();
  return converted ? 0 : 1;
}
