#include "convert/progress.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "convert/error_causes.h"
#include "isam/isam.h"
#include "platform/folders.h"

namespace {
ProgressSink* currentSink = nullptr;
LogFile* currentLogFile = nullptr;
bool logFileFailed = false;
std::string currentTable;
std::string lastLine;
std::string lastLineCause;

// Into the log file (first), then onto the sink.
void EmitLine(std::string_view line) {
  std::string failure;
  if (currentLogFile != nullptr && !logFileFailed && !currentLogFile->Append(line)) {
    logFileFailed = true;
    failure =
        "Writing the log file " + currentLogFile->Path() + " failed: " + currentLogFile->Error();
  }
  if (currentSink != nullptr) {
    currentSink->AppendLogLine(line);
    if (!failure.empty()) currentSink->AppendLogLine(failure);
  }
}

}  // namespace

void SetProgressSink(ProgressSink* sink) { currentSink = sink; }

ProgressSink* CurrentProgressSink() { return currentSink; }

void LogLine(std::string line) {
  EmitLine(line);
  lastLineCause.clear();
  if (const std::optional<ErrorLine> error = ParseErrorLine(line)) {
    lastLineCause = ExplainErrorLine(*error, currentTable, isam::CallerSystemCode());
    EmitLine(lastLineCause);
  }
  lastLine = std::move(line);
}

void ShowRecordCount(std::int32_t record) {
  if (record % 50 != 0) return;
  if (currentSink != nullptr) currentSink->ShowCount(record);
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
  WriteBoxToLogFile(std::string(caption) + ": " + std::string(text));
  if (currentSink != nullptr) currentSink->ShowErrorBox(caption, text);
}

void ShowMessageBox(std::string_view text) {
  WriteBoxToLogFile(text);
  if (currentSink != nullptr) currentSink->ShowMessageBox(text);
}

void ShowTableStart(std::string_view table, std::uint64_t totalRecords) {
  currentTable = table;
  if (currentSink == nullptr) return;
  const std::string folder = folders::CurrentFolder().value_or(std::string());
  currentSink->StartTable(folder, table, totalRecords);
}

const std::string& LastLogLine() { return lastLine; }
const std::string& LastLogLineCause() { return lastLineCause; }

LogFile::~LogFile() { Close(); }

bool LogFile::Open(const std::string& path, std::string_view firstLine) {
  Close();
  path_ = path;
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    error_ = std::strerror(errno);
    return false;
  }
  return Write(firstLine);
}

bool LogFile::Append(std::string_view line) { return fd_ >= 0 && Write(line); }

bool LogFile::Write(std::string_view line) {
  buffer_.clear();
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\r' && i + 1 < line.size() && line[i + 1] == '\n') continue;
    buffer_ += line[i];
  }
  buffer_ += '\n';
  // One write() per line: with O_APPEND the line lands whole at the end of
  // the file, and a retry after an interruption cannot double a part of it
  // (an interrupted write to a regular file has written nothing).
  ssize_t written = -1;
  do {
    written = ::write(fd_, buffer_.data(), buffer_.size());
  } while (written < 0 && errno == EINTR);
  if (written == static_cast<ssize_t>(buffer_.size())) return true;
  error_ = written < 0 ? std::strerror(errno) : "the disk is full";
  return false;
}

void LogFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void SetLogFile(LogFile* file) {
  currentLogFile = file;
  logFileFailed = false;
}

LogFile* CurrentLogFile() { return currentLogFile; }

void MemoryProgress::AppendLogLine(std::string_view line) {
  if (!logText_.empty()) logText_ += "\r\n";
  logText_ += line;
}

void MemoryProgress::ShowCount(std::int32_t record) {
  counterText_ = std::to_string(record);
  ++counterUpdates_;
}

void MemoryProgress::ShowErrorBox(std::string_view caption, std::string_view text) {
  boxes_.append(caption).append(": ").append(text).append("\n");
}

void MemoryProgress::ShowMessageBox(std::string_view text) { boxes_.append(text).append("\n"); }
