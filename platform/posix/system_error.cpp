/*
 * Turns errno values into text, either a short plain cause from a fixed table or the C library's
 * own message, and names the codes for a full disk and a device error.
 */
#include "platform/system_error.h"

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

struct SystemCause {
  int code;
  const char* text;
};

// Several codes share one text on purpose. A code may stand here once only, as the search stops at
// the first match.
constexpr SystemCause kSystemCauses[] = {
    {ENOENT, "the file does not exist"},
    {ENOTDIR, "the file does not exist"},
    {EACCES, "permission denied"},
    {EPERM, "permission denied"},
    {EWOULDBLOCK, "it is in use by another program"},
    {EBUSY, "it is in use by another program"},
    {ETXTBSY, "it is in use by another program"},
    {ENOSPC, "the disk is full"},
    {EDQUOT, "the disk quota is used up"},
    {EROFS, "the disk is read-only"},
    {EIO, "the disk reported a read or write error"},
    {EMFILE, "too many files are open"},
    {ENFILE, "too many files are open"},
    {EFBIG, "the file is too large"},
    {EISDIR, "it is a folder"},
    {ENAMETOOLONG, "the path is too long"},
};

}  // namespace

// Answers nullptr for a code outside the table, 0 included, so callers must test it before use.
// The texts are literals and need no freeing.
const char* PlainSystemCause(int sysCode) {
  for (const SystemCause& c : kSystemCauses) {
    if (c.code == sysCode) return c.text;
  }
  return nullptr;
}

std::string SystemErrorMessage(int sysCode) { return std::strerror(sysCode); }

int DiskFullCode() { return ENOSPC; }
int DeviceErrorCode() { return EIO; }

}  // namespace platform
