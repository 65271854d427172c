// The few POSIX calls the tests use for scratch folders and environment
// variables, for the Windows build of the tests (included in front of every
// test source there). Nothing here is part of a program.
#pragma once

#ifdef _WIN32

#include <direct.h>
#include <process.h>
#include <stdlib.h>
#include <windows.h>
// The engine's folders::DeleteFile, not the Windows API's macro.
#undef DeleteFile

#include <cstring>

#include "platform/posix_file.h"

// Replaces the trailing "XXXXXX" of `pattern` and creates that folder.
inline char* mkdtemp(char* pattern) {
  const std::size_t n = std::strlen(pattern);
  if (n < 6 || std::strcmp(pattern + n - 6, "XXXXXX") != 0) return nullptr;
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned long long seed = GetTickCount64() ^
                            (static_cast<unsigned long long>(GetCurrentProcessId()) << 20) ^
                            reinterpret_cast<unsigned long long>(pattern);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    for (std::size_t i = n - 6; i < n; ++i) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      pattern[i] = kLetters[(seed >> 33) % 36];
    }
    if (CreateDirectoryA(pattern, nullptr)) return pattern;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return nullptr;
  }
  return nullptr;
}

inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && std::getenv(name) != nullptr) return 0;
  return _putenv_s(name, value);
}

inline int unsetenv(const char* name) { return _putenv_s(name, ""); }

// The tests read the bytes of files the engine holds alone, as they can on
// POSIX.
inline const bool kTestsReadHeldFiles = [] {
  platform::ShareHeldFilesForReadingForTesting(true);
  return true;
}();

#endif
