#include "convert/progress.h"

namespace {
ProgressSink* currentSink = nullptr;
}  // namespace

void SetProgressSink(ProgressSink* sink) { currentSink = sink; }

ProgressSink* CurrentProgressSink() { return currentSink; }

void LogLine(std::string line) {
  if (currentSink != nullptr) currentSink->AppendLogLine(line);
}

void ShowRecordCount(std::int32_t n) {
  if (n % 50 != 0) return;
  if (currentSink != nullptr) currentSink->ShowCount(n);
}

void ShowErrorBox(std::string_view caption, std::string_view text) {
  if (currentSink != nullptr) currentSink->ShowErrorBox(caption, text);
}

void ShowMessageBox(std::string_view text) {
  if (currentSink != nullptr) currentSink->ShowMessageBox(text);
}

void MemoryProgress::AppendLogLine(std::string_view line) {
  if (!logText_.empty()) logText_ += "\r\n";
  logText_ += line;
}

void MemoryProgress::ShowCount(std::int32_t n) {
  counterText_ = std::to_string(n);
  ++counterUpdates_;
}

void MemoryProgress::ShowErrorBox(std::string_view caption, std::string_view text) {
  boxes_.append(caption).append(": ").append(text).append("\n");
}

void MemoryProgress::ShowMessageBox(std::string_view text) { boxes_.append(text).append("\n"); }
