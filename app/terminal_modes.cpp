/*
 * Gives a restore a progress sink that draws no progress line, while the backup list goes straight
 * to stdout without a sink.
 */
#include "app/terminal_modes.h"

#include <iostream>

#include "app/command_line.h"
#include "app/terminal.h"

int RunRestoreOnTerminal(const RestoreRequest& request) {
  TerminalProgress progress(std::cout, std::cerr, false);
  const ScopedProgressSink sink(&progress);
  return RunRestoreWithLog(request, ProgramAndVersion()) ? 0 : 1;
}

int ListBackupsOnTerminal() {
  for (const std::string& line : ListBackups()) std::cout << line << '\n';
  std::cout << std::flush;
  return 0;
}
