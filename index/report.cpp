#include "index/report.h"

#include <cstdio>
#include <string>

#include "index/storage_access.h"
#include "storage/engine_core.h"
#include "storage/files.h"
#include "storage/status_log.h"

namespace idx {

namespace {

storage::FileControlBlock* BlockOf(int fileNumber) {
  storage::EngineCore* core = storage::CurrentCore();
  if (core == nullptr || fileNumber < 0 || fileNumber >= static_cast<int>(core->files.size())) return nullptr;
  return core->files[static_cast<std::size_t>(fileNumber)].get();
}

}  // namespace

void LogIndexLine(const char* text, int code) { storage::LogStatus(text, code); }

void LogIndexFileName(int fileNumber, int code, bool withMember) {
  const storage::FileControlBlock* fcb = BlockOf(fileNumber);
  const storage::FileControlBlock* host = fcb != nullptr && fcb->host != nullptr ? fcb->host : fcb;
  const std::string name = host != nullptr ? host->name : std::string("????");
  if (!withMember || fcb == nullptr) {
    storage::LogStatus(name, code);
    return;
  }
  char text[300];
  std::snprintf(text, sizeof text, "%s [%0d]", name.c_str(), static_cast<int>(fcb->header.mbrnum()));
  storage::LogStatus(text, code);
}

int ReportIndexError(int fileNumber, const char* message, int messageNumber, int error) {
  if (error == 0) error = ErrorCode();
  // Numbers are passed on negated and shifted by 199: message number 11 becomes -210, and 0
  // becomes -199.
  storage::LogStatus(message, -messageNumber - 199);
  LogIndexFileName(fileNumber, -error - 199, true);
  storage::FileControlBlock* fcb = BlockOf(fileNumber);
  if (fcb != nullptr) storage::MarkForRebuild(*fcb);
  SetErrorCode(error);
  return error;
}

}  // namespace idx
