// The system's error codes in words: the plain-language cause the log shows
// after "<file>: ", and the system's own text for codes without one. Codes
// are errno values on POSIX and GetLastError values on Windows.
#pragma once

#include <string>

namespace platform {

// "the disk is full", "it is in use by another program", ...; nullptr for a
// code that has no plain words of ours.
const char* PlainSystemCause(int sysCode);

// The system's own text for the code (strerror; FormatMessage).
std::string SystemErrorMessage(int sysCode);

// The code the system gives for a full disk (ENOSPC; ERROR_DISK_FULL), and
// for a failed read or write of the device (EIO; ERROR_WRITE_FAULT).
int DiskFullCode();
int DeviceErrorCode();

}  // namespace platform
