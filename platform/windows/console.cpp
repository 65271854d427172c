#include "platform/console.h"

#include <windows.h>

#include <cstdio>

namespace platform {

namespace {

bool IsConsole(DWORD which) {
  DWORD mode = 0;
  const HANDLE h = GetStdHandle(which);
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

// The progress line is redrawn with "\r" and the erase-line sequence: the
// console is asked to take such sequences (Windows 10 and later do).
void TakeEscapes(DWORD which) {
  const HANDLE h = GetStdHandle(which);
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

// Whether the standard handle goes somewhere already (a pipe, a file, a
// console of our own).
bool Redirected(DWORD which) {
  const HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  return GetFileType(h) != FILE_TYPE_UNKNOWN;
}

}  // namespace

bool StandardOutputIsConsole() {
  const bool console = IsConsole(STD_OUTPUT_HANDLE);
  if (console) TakeEscapes(STD_OUTPUT_HANDLE);
  return console;
}

bool StandardErrorIsConsole() {
  const bool console = IsConsole(STD_ERROR_HANDLE);
  if (console) TakeEscapes(STD_ERROR_HANDLE);
  return console;
}

int ConsoleColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
}

bool HaveDisplay() { return true; }

void UseStartingConsole() {
  const bool out = Redirected(STD_OUTPUT_HANDLE);
  const bool err = Redirected(STD_ERROR_HANDLE);
  if (out && err) return;
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;  // started from no console: nowhere to print
  if (!out) (void)std::freopen("CONOUT$", "w", stdout);
  if (!err) (void)std::freopen("CONOUT$", "w", stderr);
}

// A write to a pipe whose reader has gone fails on Windows and ends nothing.
void KeepRunningWhenOutputCloses() {}

}  // namespace platform
