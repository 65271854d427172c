// The engine's status log "ISAMSTAT.LOG" in the current directory.
//
// One entry: the 24-character local time of the C library's textual form
// and its line break, a tab, the text cut to 450 characters, ": <code>" when
// the code is nonzero, a line break. A code below -198 appends no number
// (it becomes -code - 199, so -199 is 0); code 30987 writes the text alone,
// 30988 nothing.
#pragma once

#include <string>
#include <string_view>

namespace storage {

inline constexpr int kLogTextOnly = 30987;
inline constexpr int kLogNothing = 30988;

void LogStatus(std::string_view text, int code);
// The message, then the file name on its own entry (storage and index trouble).
void LogStatusFile(std::string_view text, int code, std::string_view fileName);
// Logs "Unexpected internal ISAM engine error #%d (errorCode=%d)" and ends
// the process with the code as exit status.
[[noreturn]] void FatalInternalError(int code);

// The entry LogStatus would append for this text, code and time (for tests
// and for callers that format themselves); empty for 30988.
std::string FormatStatusEntry(std::string_view text, int code, long long unixTime);

}  // namespace storage
