// db2convert: converts the practice database in the folder it is started in.
#include <cstdio>
#include <string_view>
#include <vector>

#include "app/command_line.h"
#include "app/conversion_app.h"
#include "app/front_end.h"
#include "app/terminal.h"
#include "platform/console.h"

int main(int argc, char** argv) {
  const std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  return RunFrontEnd(
      arguments,
      [&](const RunOptions& options) {
        // Qt cannot go on without its display: the conversion goes to the
        // terminal then, and says so.
        if (!ConversionApp::DisplayOpens(argc > 0 ? argv[0] : nullptr)) {
          platform::UseStartingConsole();
          std::fprintf(stderr, "%s\n", DisplayUnavailableText().c_str());
          return RunOnTerminal(options);
        }
        int qtArgc = 1;
        ConversionApp app(qtArgc, argv);
        return app.RunProgressDialog(options);
      },
      [] { platform::UseStartingConsole(); });
}
