// The terminal front-end, for machines without a display: the log on stdout
// line by line, what the message boxes would show on stderr, and at the end
// how many folders converted ("Done: 2 of 3 folders converted"). While
// stdout is a terminal, a progress line is kept below the log and redrawn in
// place, at most 10 times a second: the folder, the table, the records done
// of the table's total, the rate and the time left (timed from the table's
// own start, also for a table converted side by side and shown after it was
// done). A log line clears it first, so the log itself stays plain lines; the
// next count draws it again. Not on a terminal (a pipe, a file), the output
// is one plain line per log line.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "convert/progress.h"
#include "convert/run_options.h"

class TerminalProgress final : public ProgressSink {
 public:
  // Seconds on a steady clock, which spaces the redraws (tests give their
  // own).
  using Clock = std::function<double()>;

  // The least time between two redraws of the progress line.
  static constexpr double kRedrawSeconds = 0.1;

  // `showProgress`: stdout is a terminal, so the progress line can be
  // redrawn in place; `columns`: its width (the line is cut to fit, since a
  // wrapped line could not be cleared).
  TerminalProgress(std::ostream& out, std::ostream& err, bool showProgress, int columns = 80,
                   Clock clock = {});

  // Each line is printed as it is logged, followed by a line break; a "\r\n"
  // inside a line is a line break of its own, so the line "\r\n" prints as
  // an empty line after the line break that separates it from the previous one.
  void AppendLogLine(std::string_view line) override;
  // Redraws the progress line unless it was drawn less than kRedrawSeconds
  // ago.
  void ShowCount(std::int32_t record, double at) override;
  void ShowErrorBox(std::string_view caption, std::string_view text) override;
  void ShowMessageBox(std::string_view text) override;
  void StartTable(std::string_view folder, std::string_view table, std::uint64_t totalRecords,
                  double startedAt) override;

  // Prints the last line: "Done: 2 of 3 folders converted" ("1 of 1
  // folder"), "Done: no folder converted" when the run reached none.
  void Finish(std::size_t convertedFolders, std::size_t folders);
  // Ends a check: the progress line goes, and the check's own last line
  // (whether a real run would convert every folder) stays the last.
  void FinishCheck();

  // The progress line for `done` records of the current table, counted at
  // `at` (on the clock of StartTable's `startedAt`).
  std::string ProgressLine(std::int64_t done, double at) const;

 private:
  void ClearProgress();

  std::ostream& out_;
  std::ostream& err_;
  bool showProgress_;
  int columns_;
  Clock clock_;
  bool progressShown_ = false;
  std::optional<double> drawnAt_;  // clock_ time of the last redraw
  std::string folder_;
  std::string table_;
  std::uint64_t total_ = 0;
  double tableStart_ = 0;
};

// Runs the conversion with the progress on the terminal, its log also in
// "DB2CONV.LOG" and its summary at the end; the exit code: 0 when every
// folder was converted, 1 otherwise.
int RunOnTerminal(const RunOptions& options);
