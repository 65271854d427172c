/*
 * Sends log lines, record counts, table starts and boxes to one sink, and the text also to a log
 * file. A thread with a capture set has its lines, counts and table starts stored there instead,
 * until another thread replays them with ShowAll or drops them with Discard. Both of these wait
 * for Finish, which must therefore follow the last event. Replay and direct output end in the same
 * functions, so the sink sees the same calls either way.
 */
#include "convert/progress.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include "convert/error_causes.h"
#include "isam/isam.h"
#include "platform/folders.h"
#include "platform/system_error.h"

namespace {
// No lock guards the sink, the log file or the last line, so threads converting side by side need
// a capture each, with one thread at a time showing.
ProgressSink* currentSink = nullptr;
LogFile* currentLogFile = nullptr;
// Set by the first failed write; the file is then left alone until SetLogFile starts afresh.
bool logFileFailed = false;
// The table the calling thread converts (for the plain-language lines).
thread_local std::string currentTable;
// Null means that this thread shows its progress directly.
thread_local CapturedProgress* threadCapture = nullptr;
std::string lastLine;
std::string lastLineCause;

// Into the log file (first), then onto the sink.
void EmitLine(std::string_view line) {
  // Held back so that the notice follows the line it concerns. It goes to the sink alone, as the
  // file has just failed, and the flag keeps it from being repeated.
  std::string failure;
  if (currentLogFile != nullptr && !logFileFailed && !currentLogFile->Append(line)) {
    logFileFailed = true;
    failure = "Writing the log file " + currentLogFile->Path() + " failed: " + currentLogFile->Error();
  }
  if (currentSink != nullptr) {
    currentSink->AppendLogLine(line);
    if (!failure.empty()) currentSink->AppendLogLine(failure);
  }
}

}  // namespace

void SetProgressSink(ProgressSink* sink) { currentSink = sink; }

// Counted from an arbitrary start on a clock that never runs backwards: only differences between
// two values mean anything.
double ProgressSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

ProgressSink* CurrentProgressSink() { return currentSink; }

namespace {

// Shows a line and its plain-language line (empty: none) now.
void ShowLine(std::string line, std::string cause) {
  EmitLine(line);
  if (!cause.empty()) EmitLine(cause);
  // Moved only after both lines are out, since EmitLine works on views of these strings. A
  // captured line becomes the last line when it is replayed, not when it is logged.
  lastLineCause = std::move(cause);
  lastLine = std::move(line);
}

void ShowCountNow(std::int32_t n, double at) {
  if (currentSink != nullptr) currentSink->ShowCount(n, at);
}

void ShowTableStartNow(std::string_view folder, std::string_view table, std::uint64_t totalRecords,
                       double startedAt) {
  if (currentSink != nullptr) currentSink->StartTable(folder, table, totalRecords, startedAt);
}

}  // namespace

namespace {

void LogLineWithCause(std::string line, std::string cause) {
  if (threadCapture != nullptr) {
    threadCapture->Add({CapturedProgress::Kind::kLine, std::move(line), std::move(cause), 0});
    return;
  }
  ShowLine(std::move(line), std::move(cause));
}

}  // namespace

void LogLine(std::string line) { LogLineWithCause(std::move(line), {}); }

// A systemCodeCell of -2 means that the error brings no code of its own, and the engine's is used;
// any other value, 0 included, is taken as it stands.
void LogErrorLine(std::string line, const ErrorLine& error) {
  // The cause is found at once: the engine cells it reads belong to this
  // thread and to this moment.
  const int systemCode = error.systemCodeCell != -2 ? error.systemCodeCell : isam::CallerSystemCode();
  const std::string systemFile = error.systemFileCell ? *error.systemFileCell : isam::CallerSystemFile();
  LogLineWithCause(std::move(line), ExplainErrorLine(error, currentTable, systemCode, systemFile));
}

void ShowRecordCount(std::int32_t record) {
  // Record 150 is shown, 151 to 199 are not. The time is taken here, so a count replayed later
  // still tells when the record was reached.
  if (record % 50 != 0) return;
  const double at = ProgressSeconds();
  if (threadCapture != nullptr) {
    threadCapture->Add({CapturedProgress::Kind::kCount, {}, {}, record, at});
    return;
  }
  ShowCountNow(record, at);
}

namespace {

// A box's text is kept in the log file too (not in the shown log).
void WriteBoxToLogFile(std::string_view text) {
  if (currentLogFile != nullptr && !logFileFailed && !currentLogFile->Append(text)) {
    logFileFailed = true;
  }
}

}  // namespace

void ShowErrorBox(std::string_view caption, std::string_view text) {
  // Boxes bypass the capture and may thus appear before lines that the same thread logged earlier.
  WriteBoxToLogFile(std::string(caption) + ": " + std::string(text));
  if (currentSink != nullptr) currentSink->ShowErrorBox(caption, text);
}

void ShowMessageBox(std::string_view text) {
  WriteBoxToLogFile(text);
  if (currentSink != nullptr) currentSink->ShowMessageBox(text);
}

void ShowTableStart(std::string_view table, std::uint64_t totalRecords) {
  // Set before the capture is looked at, because LogErrorLine needs the table name on both ways.
  currentTable = table;
  const double startedAt = ProgressSeconds();
  if (threadCapture != nullptr) {
    // A table start borrows the fields of a line: text holds the table, cause the folder and
    // number the total, and ShowAll unpacks them likewise. The folder is read now, as the current
    // one may differ at replay.
    threadCapture->Add({CapturedProgress::Kind::kTableStart, std::string(table),
                        folders::CurrentFolder().value_or(std::string()),
                        static_cast<std::int64_t>(totalRecords), startedAt});
    return;
  }
  if (currentSink == nullptr) return;
  const std::string folder = folders::CurrentFolder().value_or(std::string());
  ShowTableStartNow(folder, table, totalRecords, startedAt);
}

void CaptureThreadProgress(CapturedProgress* capture) { threadCapture = capture; }
CapturedProgress* ThreadCapture() { return threadCapture; }

void CapturedProgress::Add(Event event) {
  {
    std::unique_lock<std::mutex> hold(lock_);
    // A table that logs a great deal ahead of its turn (a refused record
    // per line) waits for it rather than keep its lines in memory.
    if (holdLimit_ != 0 && !showing_ && heldBytes_ > holdLimit_) {
      // Only ShowAll or Discard ends this wait. The limit is tested before the event is added, so
      // it can be passed by one event: with a limit of 100 and 90 bytes held, 30 more are accepted
      // and the next call waits.
      changed_.wait(hold, [&] { return showing_; });
    }
    if (!showing_) heldBytes_ += event.text.size() + event.cause.size();
    // Counts in a row: the first of a table and the last one are worth
    // showing when they are shown later.
    if (event.kind == Kind::kTableStart) firstCountToCome_ = true;
    // After a table start, counts 50, 100, 150 and 200 leave 50 and 200: 50 is protected as the
    // first, 100 gets its own event, and the later ones overwrite it. A line in between, or a
    // batch taken by ShowAll, starts a new event.
    if (event.kind == Kind::kCount && !firstCountToCome_ && !events_.empty() &&
        events_.back().kind == Kind::kCount && !lastIsFirstCount_) {
      events_.back().number = event.number;
      events_.back().at = event.at;
    } else {
      lastIsFirstCount_ = event.kind == Kind::kCount && firstCountToCome_;
      if (event.kind == Kind::kCount) firstCountToCome_ = false;
      events_.push_back(std::move(event));
    }
  }
  changed_.notify_all();
}

void CapturedProgress::Finish() {
  // Notified under the lock: once finished, the run may drop the capture.
  std::lock_guard<std::mutex> hold(lock_);
  finished_ = true;
  changed_.notify_all();
}

void CapturedProgress::ShowAll() {
  std::vector<Event> batch;
  for (;;) {
    bool last = false;
    {
      std::unique_lock<std::mutex> hold(lock_);
      // Releases a converting thread held up in Add; from here on the limit no longer applies.
      if (!showing_) {
        showing_ = true;
        changed_.notify_all();
      }
      changed_.wait(hold, [&] { return finished_ || !events_.empty(); });
      // Taken out under the lock but shown without it, so a slow sink does not block Add. The
      // finished flag is read under the same lock, so a last batch really holds everything left.
      batch.swap(events_);
      last = finished_;
    }
    for (Event& e : batch) {
      switch (e.kind) {
        case Kind::kLine:
          ShowLine(std::move(e.text), std::move(e.cause));
          break;
        case Kind::kCount:
          ShowCountNow(static_cast<std::int32_t>(e.number), e.at);
          break;
        case Kind::kTableStart:
          ShowTableStartNow(e.cause, e.text, static_cast<std::uint64_t>(e.number), e.at);
          break;
      }
    }
    batch.clear();
    if (last) return;
  }
}

// Lets a waiting Add go on and stays until Finish, so that the converting thread is done with the
// capture when this returns. Nothing stored is shown or logged.
void CapturedProgress::Discard() {
  std::unique_lock<std::mutex> hold(lock_);
  showing_ = true;
  changed_.notify_all();
  changed_.wait(hold, [&] { return finished_; });
  events_.clear();
  events_.shrink_to_fit();
}

const std::string& LastLogLine() { return lastLine; }
const std::string& LastLogLineCause() { return lastLineCause; }

LogFile::~LogFile() { Close(); }

// Succeeds only if the first line could be written too; otherwise error_ holds the reason.
bool LogFile::Open(const std::string& path, std::string_view firstLine) {
  Close();
  path_ = path;
  if (const int rc = file_.Open(path); rc != 0) {
    error_ = platform::SystemErrorMessage(rc);
    return false;
  }
  return Write(firstLine);
}

bool LogFile::Append(std::string_view line) { return file_.IsOpen() && Write(line); }

bool LogFile::Write(std::string_view line) {
  buffer_.clear();
  for (std::size_t i = 0; i < line.size(); ++i) {
    // Drops a carriage return only in front of a line feed: "a\r\nb" becomes "a\nb", while a lone
    // one stays.
    if (line[i] == '\r' && i + 1 < line.size() && line[i + 1] == '\n') continue;
    buffer_ += line[i];
  }
  buffer_ += '\n';
  // One write per line: the line lands whole at the end of the file.
  const int rc = file_.Append(buffer_);
  if (rc == 0) return true;
  // A positive result is a system error code; a negative one is reported as a full disk.
  error_ = rc > 0 ? platform::SystemErrorMessage(rc) : "the disk is full";
  return false;
}

void LogFile::Close() { file_.Close(); }

void SetLogFile(LogFile* file) {
  currentLogFile = file;
  // A new file gets its own chance even if the one before it failed.
  logFileFailed = false;
}

void MemoryProgress::AppendLogLine(std::string_view line) {
  // The break goes before each further line, so the text never ends in one that was not logged.
  if (!logText_.empty()) logText_ += "\r\n";
  logText_ += line;
}

void MemoryProgress::ShowCount(std::int32_t record, double) {
  counterText_ = std::to_string(record);
  ++counterUpdates_;
}

void MemoryProgress::ShowErrorBox(std::string_view caption, std::string_view text) {
  boxes_.append(caption).append(": ").append(text).append("\n");
}

void MemoryProgress::ShowMessageBox(std::string_view text) { boxes_.append(text).append("\n"); }
