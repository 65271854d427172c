/*
 * Gathers the run options from the arguments first, then runs exactly one branch, whose result is
 * the exit status: 0 for help and version, 2 for a usage error, otherwise what the run or dialog
 * returns.
 */
#include "app/front_end.h"

#include <cstdio>

#include "app/command_line.h"
#include "app/engine_calls.h"
#include "app/table_steps.h"
#include "app/terminal.h"
#include "app/terminal_modes.h"

namespace {
// Writes by length, since a string_view need not end in a null.
void Print(std::string_view text, std::FILE* to) {
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}
}  // namespace

int RunFrontEnd(const std::vector<std::string_view>& arguments,
                const std::function<int(const RunOptions&)>& showDialog,
                const std::function<void()>& beforeTerminal) {
  RunOptions options;
  options.engine = IsamEngineCalls();
  options.steps = TableConversionSteps();
  options.jobs = ChosenJobs(arguments).value_or(DefaultConversionJobs());
  options.memory = ChosenMemory(arguments);
  const FrontEnd front = ChooseFrontEnd(arguments, HaveDisplay());
  // Stays ahead of the switch, whose branches print; an empty function, the default, would throw
  // if called.
  if (front != FrontEnd::kDialog && beforeTerminal) beforeTerminal();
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
      return RunOnTerminal(options);
    case FrontEnd::kCheck:
      options.mode = RunMode::kCheck;
      return RunOnTerminal(options);
    case FrontEnd::kRestore:
      // Only the job count carries over from the options here.
      return RunRestoreOnTerminal(
          RestoreRequest{ChosenRestoreStamp(arguments), ForceChosen(arguments), options.jobs});
    case FrontEnd::kListBackups:
      return ListBackupsOnTerminal();
    case FrontEnd::kDialog:
      return showDialog(options);
  }
  // Reached only if `front` matches no case, as every case returns.
  return 2;
}
