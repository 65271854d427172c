// db2convert: converts the practice database in the folder it is started in.
#include <cstdio>
#include <string_view>
#include <vector>

#include "app/command_line.h"
#include "app/conversion_app.h"
#include "app/engine_calls.h"
#include "app/table_steps.h"
#include "app/terminal.h"
#include "platform/console.h"

namespace {
void Print(std::string_view text, std::FILE* to) {
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}
}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  RunOptions options;
  options.engine = IsamEngineCalls();
  options.steps = TableConversionSteps();
  options.jobs = ChosenJobs(arguments).value_or(DefaultConversionJobs());
  const FrontEnd frontEnd = ChooseFrontEnd(arguments, HaveDisplay());
  if (frontEnd != FrontEnd::kDialog) platform::UseStartingConsole();
  switch (frontEnd) {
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
    case FrontEnd::kDialog: {
      // Qt cannot go on without its display: the conversion goes to the
      // terminal then, and says so.
      if (!ConversionApp::DisplayOpens(argc > 0 ? argv[0] : nullptr)) {
        std::fprintf(stderr, "%s\n", DisplayUnavailableText().c_str());
        return RunOnTerminal(options);
      }
      int qtArgc = 1;
      ConversionApp app(qtArgc, argv);
      return app.RunProgressDialog(options);
    }
  }
  return 2;
}
