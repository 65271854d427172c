// The terminal front-end, for machines without a display: the log on stdout
// line by line, the record counter in place while stdout is a terminal, what
// the message boxes would show on stderr, and "Done!" at the end.
#pragma once

#include <ostream>

#include "convert/progress.h"
#include "convert/run.h"

class TerminalProgress final : public ProgressSink {
 public:
  // `showCounter`: stdout is a terminal, so the counter can be redrawn in
  // place.
  TerminalProgress(std::ostream& out, std::ostream& err, bool showCounter);

  // Each line is printed as it is logged, followed by a line break; a "\r\n"
  // inside a line is a line break of its own, so the line "\r\n" prints as
  // an empty line after the line break that separates it from the previous one.
  void AppendLogLine(std::string_view line) override;
  void ShowCount(std::int32_t n) override;
  void ShowErrorBox(std::string_view caption, std::string_view text) override;
  void ShowMessageBox(std::string_view text) override;

  // Prints "Done!".
  void Finish();

 private:
  void ClearCounter();

  std::ostream& out_;
  std::ostream& err_;
  bool showCounter_;
  bool counterShown_ = false;
};

// Runs the conversion with the progress on the terminal; the exit code: 0
// when every folder was converted, 1 otherwise.
int RunOnTerminal(const EngineCalls& engine);
