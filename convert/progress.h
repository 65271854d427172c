// Progress output of the conversion: the log and the record counter that the
// table conversions write to, and the two message boxes of the run.
//
// The conversion code calls the plain functions below; the front-end that is
// showing the progress (the dialog or the terminal) installs itself as the
// sink. With no sink installed every call does nothing, so a conversion can be
// run by a test without any front-end.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class ProgressSink {
 public:
  virtual ~ProgressSink() = default;

  // Appends one line to the log. The log is one text whose lines are joined by
  // "\r\n": the first line of an empty log gets nothing in front, every later
  // line exactly one "\r\n"; a line may itself hold "\r\n" (shown as a line
  // break), so the line "\r\n" shows as an empty line.
  virtual void AppendLogLine(std::string_view line) = 0;

  // Shows n in the record counter, repaints it and lets one pending event of
  // the front-end through. Only multiples of 50 reach the sink.
  virtual void ShowCount(std::int32_t n) = 0;

  // The two message boxes of the run: an error box with a caption ("ISAM
  // Error") and a plain box ("IMPORT FAILED"). They return once the user has
  // seen them.
  virtual void ShowErrorBox(std::string_view caption, std::string_view text) = 0;
  virtual void ShowMessageBox(std::string_view text) = 0;
};

// Installs the sink that receives the progress; nullptr removes it.
void SetProgressSink(ProgressSink* sink);
ProgressSink* CurrentProgressSink();

// Appends `line` to the log (see ProgressSink::AppendLogLine).
void LogLine(std::string line);

// Shows n in the counter when n is a multiple of 50 (signed remainder 0);
// otherwise returns at once without touching anything. The conversions call it
// with the 0-based index of the record about to be converted.
void ShowRecordCount(std::int32_t n);

void ShowErrorBox(std::string_view caption, std::string_view text);
void ShowMessageBox(std::string_view text);

// A sink that keeps the log text, the counter text and the boxes shown in
// memory: for tests and for callers that want the log afterwards.
class MemoryProgress final : public ProgressSink {
 public:
  void AppendLogLine(std::string_view line) override;
  void ShowCount(std::int32_t n) override;
  void ShowErrorBox(std::string_view caption, std::string_view text) override;
  void ShowMessageBox(std::string_view text) override;

  const std::string& LogText() const { return logText_; }
  const std::string& CounterText() const { return counterText_; }
  int CounterUpdates() const { return counterUpdates_; }
  // Every box shown, one per line, as "caption: text" (plain boxes: "text").
  const std::string& Boxes() const { return boxes_; }

 private:
  std::string logText_;
  std::string counterText_;
  int counterUpdates_ = 0;
  std::string boxes_;
};

// Installs a sink for the lifetime of the object and puts the previous one
// back afterwards.
class ScopedProgressSink {
 public:
  explicit ScopedProgressSink(ProgressSink* sink) : previous_(CurrentProgressSink()) {
    SetProgressSink(sink);
  }
  ~ScopedProgressSink() { SetProgressSink(previous_); }
  ScopedProgressSink(const ScopedProgressSink&) = delete;
  ScopedProgressSink& operator=(const ScopedProgressSink&) = delete;

 private:
  ProgressSink* previous_;
};
