#include "app/command_line.h"

#include <cstdlib>

#ifndef DB2_VERSION
#define DB2_VERSION "unknown"
#endif

FrontEnd ChooseFrontEnd(std::span<const std::string_view> arguments, bool haveDisplay) {
  if (arguments.empty()) return haveDisplay ? FrontEnd::kDialog : FrontEnd::kTerminal;
  if (arguments.size() > 1) return FrontEnd::kUsageError;
  const std::string_view argument = arguments.front();
  if (argument == "--console") return FrontEnd::kTerminal;
  if (argument == "--help" || argument == "-h") return FrontEnd::kHelp;
  if (argument == "--version" || argument == "-V") return FrontEnd::kVersion;
  return FrontEnd::kUsageError;
}

std::string UsageErrorText(std::span<const std::string_view> arguments) {
  const auto quoted = [](std::string_view a) { return "\"" + std::string(a) + "\""; };
  if (arguments.size() == 1) return "unknown argument " + quoted(arguments.front());
  std::string text = "one argument at most, not " + std::to_string(arguments.size()) + ":";
  for (const std::string_view a : arguments) text += " " + quoted(a);
  return text;
}

bool HaveDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

std::string_view UsageText() {
  return "Usage: db2convert [--console | -h | --help | -V | --version]\n"
         "Converts the practice database in the current folder, and then in every\n"
         "facility folder (*.FAC) directly below it, to the layouts of database\n"
         "version 2. The progress is shown in a dialog, or on the terminal when there\n"
         "is no display. The log of each run is appended to DB2CONV.LOG in the\n"
         "current folder.\n"
         "  --console      show the progress on the terminal\n"
         "  -h, --help     show this text\n"
         "  -V, --version  show the version\n";
}

std::string_view VersionText() { return "db2convert " DB2_VERSION "\n"; }

std::string_view ProgramAndVersion() { return "db2convert " DB2_VERSION; }
