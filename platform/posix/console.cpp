/*
 * Answers from the process's standard descriptors and environment, and keeps no state apart from
 * the SIGPIPE handling it sets for the whole process.
 */
#include "platform/console.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <initializer_list>

namespace platform {

bool StandardOutputIsConsole() { return isatty(STDOUT_FILENO) == 1; }
bool StandardErrorIsConsole() { return isatty(STDERR_FILENO) == 1; }

int ConsoleColumns() {
  struct winsize size {};
  // The request fails on a pipe or file, which leads to the 0 below.
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0) return size.ws_col;
  return 0;
}

bool HaveDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

void UseStartingConsole() {}

void KeepRunningWhenOutputCloses() { signal(SIGPIPE, SIG_IGN); }

}  // namespace platform
