// Progress output of the conversion: the log and the record counter that the
// table conversions write to, and the two message boxes of the run.
//
// The conversion code calls the plain functions below; the front-end that is
// showing the progress (the dialog or the terminal) installs itself as the
// sink. With no sink installed every call does nothing, so a conversion can be
// run by a test without any front-end.
//
// Every log line also goes to the run's log file while one is installed
// (written before it is shown, so that a line that was shown is in the
// file), and a line that reports an engine or system error is followed by a
// line that names the file and the cause in plain words.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "convert/error_causes.h"
#include "platform/folders.h"

class ProgressSink {
 public:
  virtual ~ProgressSink() = default;

  // Appends one line to the log. The log is one text whose lines are joined by
  // "\r\n": the first line of an empty log gets nothing in front, every later
  // line exactly one "\r\n"; a line may itself hold "\r\n" (shown as a line
  // break), so the line "\r\n" shows as an empty line.
  virtual void AppendLogLine(std::string_view line) = 0;

  // Shows `record` in the record counter, repaints it and lets one pending event of
  // the front-end through. Only multiples of 50 reach the sink. `at` is when
  // the count was made (ProgressSeconds): a table converted on a thread of
  // its own is shown later than it happened.
  virtual void ShowCount(std::int32_t record, double at) = 0;

  // The two message boxes of the run: an error box with a caption ("ISAM
  // Error") and a plain box ("IMPORT FAILED"). They return once the user has
  // seen them.
  virtual void ShowErrorBox(std::string_view caption, std::string_view text) = 0;
  virtual void ShowMessageBox(std::string_view text) = 0;

  // A table's conversion began in `folder` (the current directory) at
  // `startedAt` (ProgressSeconds): its old set "table" holds `totalRecords`
  // live records (0 when it could not be opened). The counts that follow
  // are records of this table. By default nothing is shown.
  virtual void StartTable(std::string_view folder, std::string_view table, std::uint64_t totalRecords,
                          double startedAt) {
    (void)folder;
    (void)table;
    (void)totalRecords;
    (void)startedAt;
  }
};

// Seconds on the steady clock that times the table starts and the counts.
double ProgressSeconds();

// Installs the sink that receives the progress; nullptr removes it.
void SetProgressSink(ProgressSink* sink);
ProgressSink* CurrentProgressSink();

// Appends `line` to the log (see ProgressSink::AppendLogLine).
void LogLine(std::string line);
// Appends `line`, which reports `error`, followed by the line that names the
// file and the cause in plain words (ExplainErrorLine, with the calling
// thread's engine systemCode cell of this moment).
void LogErrorLine(std::string line, const ErrorLine& error);

// Shows `record` in the counter when it is a multiple of 50 (signed remainder 0);
// otherwise returns at once without touching anything. The conversions call it
// with the 0-based index of the record about to be converted.
void ShowRecordCount(std::int32_t record);

void ShowErrorBox(std::string_view caption, std::string_view text);
void ShowMessageBox(std::string_view text);

// Called by a table conversion once it tried to open its old set "table",
// before it logs anything about it: tells the sink (StartTable) and names
// the table for the plain-language lines that follow error lines.
void ShowTableStart(std::string_view table, std::uint64_t totalRecords);

// The last line logged (without the plain-language line that may follow it)
// and that plain-language line, empty when there is none.
const std::string& LastLogLine();
const std::string& LastLogLineCause();

// The copy of the log in a file. The file is opened once, by its path, for
// appending (created when missing); each line is written with one write()
// call on the O_APPEND descriptor, followed by "\n" (a "\r\n" inside a line
// becomes "\n", as on the terminal). A line is written before it is shown,
// so that every line shown survives the process being killed; there is no
// flush per line (the kernel keeps what was written when the process dies;
// only a crash of the whole machine can lose the last lines).
class LogFile {
 public:
  LogFile() = default;
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Opens `path` and writes `firstLine` as a line; false when either failed
  // (Error() says why).
  bool Open(const std::string& path, std::string_view firstLine);
  // Appends one log line; false when it could not be written whole.
  bool Append(std::string_view line);
  void Close();

  const std::string& Path() const { return path_; }
  // The system's text for the last failure.
  const std::string& Error() const { return error_; }

 private:
  bool Write(std::string_view line);

  std::string path_;
  std::string error_;
  std::string buffer_;
  folders::AppendingFile file_;
};

// Installs the log file that receives every line; nullptr removes it. When
// a line cannot be written, the log shows once "Writing the log file %s
// failed: %s" and the file gets no further lines.
void SetLogFile(LogFile* file);

// A sink that keeps the log text, the counter text and the boxes shown in
// memory: for tests and for callers that want the log afterwards.
class MemoryProgress final : public ProgressSink {
 public:
  void AppendLogLine(std::string_view line) override;
  void ShowCount(std::int32_t record, double at) override;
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

// What a conversion running on a thread of its own reports (log lines with
// their plain-language line, counts, table starts), kept in order until the run's own thread shows it. The
// run shows one capture after the other in the order of a run that converts the tables one after another: the
// capture whose turn it is is shown as its events come (so the counter follows the table being shown), a
// later one is held whole until its turn. Counts and table starts
// keep the time they happened, so that a table shown late is timed by its own clock.
class CapturedProgress {
 public:
  enum class Kind { kLine, kCount, kTableStart };
  struct Event {
    Kind kind = Kind::kLine;
    std::string text;         // the line; the table of a table start
    std::string cause;        // the line's plain-language line (may be empty); the folder of a table start
    std::int64_t number = 0;  // the count; the table's record total
    double at = 0;            // when a count or a table start happened (ProgressSeconds)
  };

  // How many bytes of lines a capture that is not being shown may hold
  // before Add waits for its turn (0: no limit, the default). Only for a
  // capture filled by a thread the run's own thread never waits for while
  // the capture before it is being shown.
  void SetHoldLimit(std::size_t bytes) { holdLimit_ = bytes; }

  // On the working thread.
  void Add(Event event);
  // No more events will come.
  void Finish();

  // On the run's thread: shows every event (through the installed sink and
  // log file, as if it happened now), waiting for more until Finish.
  void ShowAll();
  // Waits for Finish and forgets the events, showing nothing.
  void Discard();

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  std::size_t heldBytes_ = 0;
  std::size_t holdLimit_ = 0;
  bool showing_ = false;           // ShowAll or Discard has begun: nothing waits
  bool firstCountToCome_ = false;  // a table started and showed no count yet
  bool lastIsFirstCount_ = false;  // the last event is a table's first count
  bool finished_ = false;
};

// Makes the calling thread's progress go into `capture` (nullptr: shown at
// once, the default). A thread that captures must not show boxes.
void CaptureThreadProgress(CapturedProgress* capture);
// The calling thread's capture, or nullptr.
CapturedProgress* ThreadCapture();
