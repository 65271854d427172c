// Paths on Windows: UTF-8 in the interface, UTF-16 towards the system, and
// the current directory of a thread that has one of its own (Windows keeps
// only one per process). Internal to platform/windows/.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace platform_windows {

std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view wide);

// `path` for the system: relative paths are taken from the calling thread's
// own current directory when it has one (else the process's does it).
std::wstring SystemPath(const std::string& path);

// The calling thread's own current directory ("C:\\data"), empty when it
// uses the process's.
const std::string& ThreadFolder();
void SetThreadFolder(std::string folder);

}  // namespace platform_windows
