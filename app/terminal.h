// The terminal front-end, for machines without a display: the log on stdout
// line by line, what the message boxes would show on stderr, and "Done!" at
// the end. While stdout is a terminal, a progress line is kept below the log
// and redrawn in place: the folder, the table, the records done of the
// table's total, the rate and the time left. A log line clears it first, so
// the log itself stays plain lines; the next count draws it again. Not on a
// terminal (a pipe, a file), the output is one plain line per log line.
#pragma once

#include <chrono>
#include <functional>
#include <ostream>
#include <string>

#include "convert/progress.h"
#include "convert/run_options.h"

class TerminalProgress final : public ProgressSink {
 public:
  // Seconds on a steady clock (tests give their own).
  using Clock = std::function<double()>;

  // `showProgress`: stdout is a terminal, so the progress line can be
  // redrawn in place; `columns`: its width (the line is cut to fit, since a
  // wrapped line could not be cleared).
  TerminalProgress(std::ostream& out, std::ostream& err, bool showProgress, int columns = 80,
                   Clock clock = {});

  // Each line is printed as it is logged, followed by a line break; a "\r\n"
  // inside a line is a line break of its own, so the line "\r\n" prints as
  // an empty line after the line break that separates it from the previous one.
  void AppendLogLine(std::string_view line) override;
  void ShowCount(std::int32_t record) override;
  void ShowErrorBox(std::string_view caption, std::string_view text) override;
  void ShowMessageBox(std::string_view text) override;
  void StartTable(std::string_view folder, std::string_view table, std::uint64_t totalRecords) override;

  // Prints "Done!".
  void Finish();

  // The progress line for `done` records of the current table at `now`.
  std::string ProgressLine(std::int64_t done, double now) const;

 private:
  void ClearProgress();

  std::ostream& out_;
  std::ostream& err_;
  bool showProgress_;
  int columns_;
  Clock clock_;
  bool progressShown_ = false;
  std::string folder_;
  std::string table_;
  std::uint64_t total_ = 0;
  double tableStart_ = 0;
};

// Runs the conversion with the progress on the terminal, its log also in
// "DB2CONV.LOG" and its summary at the end; the exit code: 0 when every
// folder was converted, 1 otherwise.
int RunOnTerminal(const RunOptions& options);
