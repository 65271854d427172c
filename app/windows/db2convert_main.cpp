// db2convert on Windows: converts the practice database in the folder it is
// started in. A program of the windowing kind: the dialog, or with
// "--console" the progress on the console it was started from.
#include <windows.h>

#include <string_view>
#include <vector>

#include "app/front_end.h"
#include "app/windows/progress_dialog_win32.h"
#include "platform/console.h"

int main(int argc, char** argv) {
  const std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  return RunFrontEnd(
      arguments,
      [](const RunOptions& options) {
        Win32ProgressDialog dialog(options);
        return dialog.Run(GetModuleHandleW(nullptr)) ? 0 : 1;
      },
      [] { platform::UseStartingConsole(); });
}
