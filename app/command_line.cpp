#include "app/command_line.h"

#include <vector>

#include "platform/console.h"

#ifndef DB2_VERSION
#define DB2_VERSION "unknown"
#endif

namespace {

constexpr std::string_view kJobs = "--jobs";

// "--jobs N" / "--jobs=N" taken out of the arguments: the number text (empty
// when "--jobs" ends the line), whether it was there, the rest in order.
struct SplitArguments {
  bool jobsGiven = false;
  bool jobsTwice = false;
  std::string_view jobsText;
  std::vector<std::string_view> rest;
};

SplitArguments Split(std::span<const std::string_view> arguments) {
  SplitArguments split;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view a = arguments[i];
    std::string_view text;
    if (a == kJobs) {
      if (i + 1 < arguments.size()) text = arguments[++i];
    } else if (a.size() > kJobs.size() && a.substr(0, kJobs.size() + 1) == "--jobs=") {
      text = a.substr(kJobs.size() + 1);
    } else {
      split.rest.push_back(a);
      continue;
    }
    if (split.jobsGiven) split.jobsTwice = true;
    split.jobsGiven = true;
    split.jobsText = text;
  }
  return split;
}

std::optional<int> ParseJobs(std::string_view text) {
  if (text.empty() || text.size() > 3) return std::nullopt;
  int n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > kMaxJobs) return std::nullopt;
  return n;
}

}  // namespace

std::optional<int> ChosenJobs(std::span<const std::string_view> arguments) {
  const SplitArguments split = Split(arguments);
  if (!split.jobsGiven) return std::nullopt;
  return ParseJobs(split.jobsText);
}

FrontEnd ChooseFrontEnd(std::span<const std::string_view> arguments, bool haveDisplay) {
  const SplitArguments split = Split(arguments);
  if (split.jobsGiven && (split.jobsTwice || !ParseJobs(split.jobsText))) return FrontEnd::kUsageError;
  const std::vector<std::string_view>& rest = split.rest;
  if (rest.empty()) return haveDisplay ? FrontEnd::kDialog : FrontEnd::kTerminal;
  if (rest.size() > 1) return FrontEnd::kUsageError;
  const std::string_view argument = rest.front();
  if (argument == "--console") return FrontEnd::kTerminal;
  if (split.jobsGiven) return FrontEnd::kUsageError;  // only with the conversion
  if (argument == "--help" || argument == "-h") return FrontEnd::kHelp;
  if (argument == "--version" || argument == "-V") return FrontEnd::kVersion;
  return FrontEnd::kUsageError;
}

std::string UsageErrorText(std::span<const std::string_view> arguments) {
  const auto quoted = [](std::string_view a) { return "\"" + std::string(a) + "\""; };
  const SplitArguments split = Split(arguments);
  if (split.jobsTwice) return "--jobs given twice";
  if (split.jobsGiven && !ParseJobs(split.jobsText)) {
    return "--jobs needs a whole number from 1 to " + std::to_string(kMaxJobs) + ", not " +
           quoted(split.jobsText);
  }
  const std::vector<std::string_view>& rest = split.rest;
  if (split.jobsGiven && rest.size() == 1) return "--jobs cannot go with " + quoted(rest.front());
  if (rest.size() == 1) return "unknown argument " + quoted(rest.front());
  std::string text = "one argument at most, not " + std::to_string(rest.size()) + ":";
  for (const std::string_view a : rest) text += " " + quoted(a);
  return text;
}

bool HaveDisplay() { return platform::HaveDisplay(); }

std::string DisplayUnavailableText() {
  std::string named;
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    if (!named.empty()) named += ", ";
    named += std::string(name) + "=" + value;
  }
  return "db2convert: the display cannot be opened (" + named +
         "); the progress is shown on the terminal, as with --console";
}

std::string_view UsageText() {
  return "Usage: db2convert [--console] [--jobs N] | -h | --help | -V | --version\n"
         "Converts the practice database in the current folder, and then in every\n"
         "facility folder (*.FAC) directly below it, to the layouts of database\n"
         "version 2. The progress is shown in a dialog, or on the terminal when there\n"
         "is no display or it cannot be opened. The log of each run is appended to\n"
         "DB2CONV.LOG in the current folder.\n"
         "  --console      show the progress on the terminal\n"
         "  --jobs N       convert N tables side by side (1: one after another;\n"
         "                 default: the number of processor cores)\n"
         "  -h, --help     show this text\n"
         "  -V, --version  show the version\n";
}

std::string_view VersionText() { return "db2convert " DB2_VERSION "\n"; }

std::string_view ProgramAndVersion() { return "db2convert " DB2_VERSION; }
