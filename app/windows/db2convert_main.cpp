// db2convert on Windows: converts the practice database in the folder it is
// started in. A program of the windowing kind: the dialog, or with
// "--console" the progress on the console it was started from.
#include <windows.h>

#include <cstdio>
#include <string_view>
#include <vector>

#include "app/command_line.h"
#include "app/engine_calls.h"
#include "app/table_steps.h"
#include "app/terminal.h"
#include "app/windows/progress_dialog_win32.h"
#include "platform/console.h"

namespace {
void Print(std::string_view text, std::FILE* to) {
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}
}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  SetConversionSteps(TableConversionSteps());
  SetConversionJobs(ChosenJobs(arguments).value_or(DefaultConversionJobs()));
  const FrontEnd front = ChooseFrontEnd(arguments, HaveDisplay());
  if (front != FrontEnd::kDialog) platform::UseStartingConsole();
  switch (front) {
    case FrontEnd::kHelp:
      Print(UsageText(), stdout);
      return 0;
    case FrontEnd::kVersion:
      Print(VersionText(), stdout);
      return 0;
    case FrontEnd::kUsageError:
      std::fprintf(stderr, "db2convert: %s\n", UsageErrorText(arguments).c_str());
      Print(UsageText(), stderr);
      return 2;
    case FrontEnd::kTerminal:
      return RunOnTerminal(IsamEngineCalls());
    case FrontEnd::kDialog: {
      Win32ProgressDialog dialog(IsamEngineCalls());
      return dialog.Run(GetModuleHandleW(nullptr)) ? 0 : 1;
    }
  }
  return 2;
}
