#include "platform/windows_ui/console_window.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace platform_windows_ui {

void LeaveOwnConsole() {
  const HWND console = GetConsoleWindow();
  if (console == nullptr) return;  // no console (or Wine's stand-in for a terminal)
  DWORD processes[2] = {};
  if (GetConsoleProcessList(processes, 2) != 1) return;  // shared with the program that started us
  ShowWindow(console, SW_HIDE);
  FreeConsole();
}

}  // namespace platform_windows_ui
