/*
 * Turns Windows error codes into text in two independent ways: a search of a fixed table of short
 * causes, and a FormatMessageW lookup that is converted to UTF-8 and trimmed. The first gives
 * nullptr for a code outside the table; the second falls back to the number, so its text is never
 * empty.
 */
#include "platform/system_error.h"

#include <windows.h>

#include "platform/windows/paths.h"

#ifndef ERROR_DISK_QUOTA_EXCEEDED
#define ERROR_DISK_QUOTA_EXCEEDED 1295
#endif

namespace platform {

namespace {

struct SystemCause {
  int code;
  const char* text;
};

// Searched from the top, so if a code stood here twice its first entry would win.
constexpr SystemCause kSystemCauses[] = {
    {ERROR_FILE_NOT_FOUND, "the file does not exist"},
    {ERROR_PATH_NOT_FOUND, "the file does not exist"},
    {ERROR_ACCESS_DENIED, "permission denied"},
    {ERROR_SHARING_VIOLATION, "it is in use by another program"},
    {ERROR_LOCK_VIOLATION, "it is in use by another program"},
    {ERROR_BUSY, "it is in use by another program"},
    {ERROR_DISK_FULL, "the disk is full"},
    {ERROR_HANDLE_DISK_FULL, "the disk is full"},
    {ERROR_DISK_QUOTA_EXCEEDED, "the disk quota is used up"},
    {ERROR_WRITE_PROTECT, "the disk is read-only"},
    {ERROR_WRITE_FAULT, "the disk reported a read or write error"},
    {ERROR_READ_FAULT, "the disk reported a read or write error"},
    {ERROR_CRC, "the disk reported a read or write error"},
    {ERROR_IO_DEVICE, "the disk reported a read or write error"},
    {ERROR_TOO_MANY_OPEN_FILES, "too many files are open"},
    {ERROR_FILE_TOO_LARGE, "the file is too large"},
    {ERROR_DIRECTORY, "it is a folder"},
    {ERROR_FILENAME_EXCED_RANGE, "the path is too long"},
    {ERROR_NETNAME_DELETED, "the network connection was lost"},
    {ERROR_UNEXP_NET_ERR, "the network connection was lost"},
};

}  // namespace

const char* PlainSystemCause(int sysCode) {
  for (const SystemCause& c : kSystemCauses) {
    if (c.code == sysCode) return c.text;
  }
  return nullptr;
}

std::string SystemErrorMessage(int sysCode) {
  wchar_t* text = nullptr;
  // The system allocates the buffer and stores its address through the cast pointer, hence the
  // LocalFree below. No arguments are passed, so inserts such as %1 must stay unexpanded.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(sysCode), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
      reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message;
  if (n > 0 && text != nullptr) message = platform_windows::Narrow(std::wstring_view(text, n));
  if (text != nullptr) LocalFree(text);
  // One line, without the system's closing period and line break.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ' ||
                              message.back() == '.')) {
    // "Access is denied.\r\n" loses three characters and becomes "Access is denied".
    message.pop_back();
  }
  // Reached when the lookup fails, also for want of a US English text, or when trimming leaves
  // nothing.
  if (message.empty()) message = "system error " + std::to_string(sysCode);
  return message;
}

int DiskFullCode() { return ERROR_DISK_FULL; }
int DeviceErrorCode() { return ERROR_WRITE_FAULT; }

}  // namespace platform
