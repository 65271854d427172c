#include "app/terminal.h"

#include <unistd.h>

#include <iostream>
#include <string>

TerminalProgress::TerminalProgress(std::ostream& out, std::ostream& err, bool showCounter)
    : out_(out), err_(err), showCounter_(showCounter) {}

void TerminalProgress::ClearCounter() {
  if (!counterShown_) return;
  out_ << "\r\x1b[K";
  counterShown_ = false;
}

void TerminalProgress::AppendLogLine(std::string_view line) {
  ClearCounter();
  std::string text;
  text.reserve(line.size() + 1);
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\r' && i + 1 < line.size() && line[i + 1] == '\n') continue;
    text += line[i];
  }
  text += '\n';
  out_ << text << std::flush;
}

void TerminalProgress::ShowCount(std::int32_t n) {
  if (!showCounter_) return;
  out_ << "\r\x1b[K" << n << std::flush;
  counterShown_ = true;
}

void TerminalProgress::ShowErrorBox(std::string_view caption, std::string_view text) {
  ClearCounter();
  out_ << std::flush;
  err_ << caption << ": " << text << std::endl;
}

void TerminalProgress::ShowMessageBox(std::string_view text) {
  ClearCounter();
  out_ << std::flush;
  err_ << text << std::endl;
}

void TerminalProgress::Finish() {
  ClearCounter();
  out_ << "Done!" << std::endl;
}

int RunOnTerminal(const EngineCalls& engine) {
  TerminalProgress progress(std::cout, std::cerr, isatty(STDOUT_FILENO) == 1);
  const ScopedProgressSink sink(&progress);
  const bool converted = RunConversion(engine);
  progress.Finish();
  return converted ? 0 : 1;
}
