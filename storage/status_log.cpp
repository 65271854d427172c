#include "storage/status_log.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include "storage/engine_core.h"
#include "platform/posix_file.h"
#include "storage/internal.h"

namespace storage {

namespace {

constexpr const char* kLogName = kStatusLogName;
constexpr std::size_t kMaxText = 450;
constexpr int kOpenAttempts = 11;

// Threads with engine instances of their own log side by side: an entry, and
// the file-name entry that follows a storage or index problem, are appended
// whole, one thread at a time.
std::recursive_mutex& LogLock() {
  static std::recursive_mutex* const lock = new std::recursive_mutex;
  return *lock;
}

}  // namespace

std::string FormatStatusEntry(std::string_view text, int code, long long unixTime) {
  if (code < -198) code = -code - 199;
  if (code == kLogNothing) return {};
  std::string entry;
  const std::string_view cut = text.substr(0, std::min(text.size(), kMaxText));
  if (code == kLogTextOnly) {
    entry.append(cut);
    entry.push_back('\n');
    return entry;
  }
  const std::time_t t = static_cast<std::time_t>(unixTime);
  std::tm local{};
  localtime_r(&t, &local);
  char timeLine[64];
  // The C library's textual form: "Www Mmm dd hh:mm:ss yyyy\n" (24 + 1).
  if (asctime_r(&local, timeLine) == nullptr) timeLine[0] = '\0';
  entry.append(timeLine);
  entry.push_back('\t');
  entry.append(cut);
  if (code != 0) {
    entry.append(": ");
    entry.append(std::to_string(code));
  }
  entry.push_back('\n');
  return entry;
}

void LogStatus(std::string_view text, int code) {
  const std::string entry = FormatStatusEntry(text, code, static_cast<long long>(std::time(nullptr)));
  if (entry.empty()) return;
  const std::lock_guard<std::recursive_mutex> hold(LogLock());
  const int attempts = code < -198 ? 1 : kOpenAttempts;
  std::FILE* f = nullptr;
  for (int i = 0; i < attempts; ++i) {
    f = platform::OpenForAppending(kLogName);
    if (f != nullptr) break;
    // Too many open files: release a handle of the engine's own files.
    if (!ReleaseOneHandleForLog()) break;
  }
  if (f == nullptr) return;  // give up: the log cannot be written
  std::fwrite(entry.data(), 1, entry.size(), f);
  std::fclose(f);
}

void LogStatusFile(std::string_view text, int code, std::string_view fileName) {
  const std::lock_guard<std::recursive_mutex> hold(LogLock());
  LogStatus(text, code);
  LogStatus(fileName.empty() ? std::string_view("????") : fileName, 0);
}

void FatalInternalError(int code) {
  const EngineCore* core = CurrentCore();
  char msg[128];
  std::snprintf(msg, sizeof msg, "Unexpected internal ISAM engine error #%d (errorCode=%d)", code,
                core != nullptr ? core->errorCode : 0);
  LogStatus(msg, 0);
  std::exit(code);
}

}  // namespace storage
