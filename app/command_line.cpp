/*
 * Turns the argument list into the front end to start, the option values that go with it and the
 * text shown when it is refused. Arguments pass through two sieves: Split takes out --jobs and
 * --memory with their values, then TakeModes takes the mode words and the restore stamp from the
 * remainder. Nothing is kept between calls, so each function that answers for a value parses the
 * list again. A bad number or size and an absent one look alike in those answers, so
 * ChooseFrontEnd has to accept the list first.
 */
#include "app/command_line.h"

#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include "convert/replacement.h"
#include "platform/console.h"

#ifndef DB2_VERSION
// Has to be a quoted literal, because the version texts below join it to their own literals at
// compile time.
#define DB2_VERSION "unknown"
#endif

namespace {

constexpr std::string_view kJobs = "--jobs";
constexpr std::string_view kMemory = "--memory";

// An option with a value ("--jobs N" / "--jobs=N") taken out of the
// arguments: its value text (empty when the option ends the line), whether
// it was there, and whether it was there twice.
struct Valued {
  bool given = false;
  bool twice = false;
  // A view into the caller's argument, valid only as long as those characters are.
  std::string_view text;
};

// "--jobs" and "--memory" taken out of the arguments; the rest in order.
struct SplitArguments {
  Valued jobs;
  Valued memory;
  std::vector<std::string_view> rest;
  bool AnyGiven() const { return jobs.given || memory.given; }
};

// Reports no errors itself: a missing value becomes an empty text and a repeated option keeps its
// last value, and ValueError turns both into messages. An argument that merely begins like an
// option, such as "--jobsX", goes to rest.
SplitArguments Split(std::span<const std::string_view> arguments) {
  SplitArguments split;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view a = arguments[i];
    Valued* option = nullptr;
    std::string_view text;
    // Both names are compared with a, which was read before i moves on, so a value taken for one
    // option is not tested as the other option. In "--jobs --memory 64M" the value of --jobs is
    // "--memory", and "64M" lands in rest.
    for (const auto& [name, valued] : {std::pair{kJobs, &split.jobs}, std::pair{kMemory, &split.memory}}) {
      if (a == name) {
        option = valued;
        if (i + 1 < arguments.size()) text = arguments[++i];
      } else if (a.size() > name.size() && a.starts_with(name) && a[name.size()] == '=') {
        option = valued;
        text = a.substr(name.size() + 1);
      }
    }
    if (option == nullptr) {
      split.rest.push_back(a);
      continue;
    }
    if (option->given) option->twice = true;
    option->given = true;
    option->text = text;
  }
  return split;
}

// Refusing more than three characters keeps n at 999 or less, so it cannot overflow. Signs and
// spaces are refused, but leading zeros pass within that length: "007" gives 7, "0007" gives
// nullopt.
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

// What is wrong with the values of "--jobs" and "--memory"; empty when
// nothing is.
std::string ValueError(const SplitArguments& split) {
  const auto quoted = [](std::string_view a) { return "\"" + std::string(a) + "\""; };
  // Repeats are reported first, because text holds just the last value and judging it alone would
  // hide the earlier one.
  if (split.jobs.twice) return "--jobs given twice";
  if (split.memory.twice) return "--memory given twice";
  if (split.jobs.given && !ParseJobs(split.jobs.text)) {
    return "--jobs needs a whole number from 1 to " + std::to_string(kMaxJobs) + ", not " +
           quoted(split.jobs.text);
  }
  if (split.memory.given && !ParseMemorySize(split.memory.text)) {
    return "--memory needs a size from 64K to 1T such as 64M, 2G, 512K or a number of bytes, not " +
           quoted(split.memory.text);
  }
  return {};
}

// "--check", "--restore [STAMP]", "--force" and "--list-backups" taken out
// of the arguments left by Split.
struct Modes {
  int check = 0;
  int restore = 0;
  int force = 0;
  int list = 0;
  std::optional<std::string_view> stamp;
  std::vector<std::string_view> rest;

  // Counts different modes, not occurrences: "--check --check" gives 1, which is why ModeError
  // looks for repeats separately. --force is left out because it only modifies a restore.
  int Count() const { return (check > 0) + (restore > 0) + (list > 0); }
};

Modes TakeModes(const std::vector<std::string_view>& arguments) {
  Modes modes;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view a = arguments[i];
    if (a == "--check") {
      ++modes.check;
    } else if (a == "--force") {
      ++modes.force;
    } else if (a == "--list-backups") {
      ++modes.list;
    } else if (a == "--restore") {
      ++modes.restore;
      // The stamp is optional, so a following word that begins with "-" is left for the next
      // round: "--restore --force" sets force and leaves stamp empty. Any other word is taken as
      // the stamp, well formed or not, and ModeError judges it.
      if (i + 1 < arguments.size() && !arguments[i + 1].starts_with("-")) modes.stamp = arguments[++i];
    } else {
      modes.rest.push_back(a);
    }
  }
  return modes;
}

// Builds the folder name the stamp would have under kBackupRoot, so that one rule decides for
// backup folders and for typed stamps.
bool IsStamp(std::string_view stamp) {
  return IsBackupFolderName(std::string(kBackupRoot) + "/" + std::string(stamp));
}

// What is wrong with arguments that name a mode; empty when nothing is.
std::string ModeError(const SplitArguments& split, const Modes& modes) {
  const auto quoted = [](std::string_view a) { return "\"" + std::string(a) + "\""; };
  if (modes.check > 1) return "--check given twice";
  if (modes.restore > 1) return "--restore given twice";
  if (modes.force > 1) return "--force given twice";
  if (modes.list > 1) return "--list-backups given twice";
  // Past this check and the next, exactly one mode is set, since the callers come here only with a
  // mode or --force. The choice of the mode's name further down relies on that.
  if (modes.Count() > 1) return "--check, --restore and --list-backups go one at a time";
  if (modes.force > 0 && modes.restore == 0) return "--force only goes with --restore";
  if (modes.stamp && !IsStamp(*modes.stamp)) {
    return "--restore needs a backup stamp such as 20270105-012256, not " + quoted(*modes.stamp);
  }
  if (modes.list > 0 && split.AnyGiven()) {
    return std::string(split.jobs.given ? kJobs : kMemory) + " cannot go with \"--list-backups\"";
  }
  if (modes.restore > 0 && split.memory.given) return "--memory cannot go with \"--restore\"";
  for (const std::string_view a : modes.rest) {
    // --console is accepted beside a mode only when it is the sole word left over.
    if (a != "--console" || modes.rest.size() > 1) {
      const char* mode = modes.check > 0 ? "--check" : modes.restore > 0 ? "--restore" : "--list-backups";
      return std::string(mode) + " cannot go with " + quoted(a);
    }
  }
  return {};
}

}  // namespace

std::optional<std::string> ChosenRestoreStamp(std::span<const std::string_view> arguments) {
  const Modes modes = TakeModes(Split(arguments).rest);
  if (!modes.stamp) return std::nullopt;
  return std::string(*modes.stamp);
}

bool ForceChosen(std::span<const std::string_view> arguments) {
  return TakeModes(Split(arguments).rest).force > 0;
}

// The letter only sets the factor and is cut off before the digits are read, so a lone "K" leaves
// nothing and is refused. "64K" gives 64 * 1024 = 65536, exactly kLeastMemory, and passes; "63K"
// gives 64512 and is refused.
std::optional<std::size_t> ParseMemorySize(std::string_view text) {
  std::uint64_t unit = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 'K':
      case 'k':
        unit = std::uint64_t{1} << 10;
        break;
      case 'M':
      case 'm':
        unit = std::uint64_t{1} << 20;
        break;
      case 'G':
      case 'g':
        unit = std::uint64_t{1} << 30;
        break;
      case 'T':
      case 't':
        unit = std::uint64_t{1} << 40;
        break;
      default:
        break;
    }
    if (unit != 1) text.remove_suffix(1);
  }
  // 1T is 2^40 bytes: thirteen digits hold every number up to it.
  if (text.empty() || text.size() > 13) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // Dividing the limit, rather than multiplying first, keeps the product from overflowing 64 bits.
  // For "2T" the quotient is 1, so 2 is refused, while "1T" passes.
  if (n > kMostMemory / unit) return std::nullopt;
  const std::uint64_t bytes = n * unit;
  if (bytes < kLeastMemory) return std::nullopt;
  return static_cast<std::size_t>(bytes);
}

std::optional<int> ChosenJobs(std::span<const std::string_view> arguments) {
  const SplitArguments split = Split(arguments);
  if (!split.jobs.given) return std::nullopt;
  return ParseJobs(split.jobs.text);
}

std::optional<std::size_t> ChosenMemory(std::span<const std::string_view> arguments) {
  const SplitArguments split = Split(arguments);
  if (!split.memory.given) return std::nullopt;
  return ParseMemorySize(split.memory.text);
}

// The checks run in the same order as in UsageErrorText, which has to find the message for each
// refusal made here; change the two together.
FrontEnd ChooseFrontEnd(std::span<const std::string_view> arguments, bool haveDisplay) {
  const SplitArguments split = Split(arguments);
  if (!ValueError(split).empty()) return FrontEnd::kUsageError;
  const Modes modes = TakeModes(split.rest);
  // --force is tested as well, so that a lone --force gets its own message from ModeError instead
  // of being treated as an unknown argument.
  if (modes.Count() > 0 || modes.force > 0) {
    if (!ModeError(split, modes).empty()) return FrontEnd::kUsageError;
    if (modes.check > 0) return FrontEnd::kCheck;
    return modes.restore > 0 ? FrontEnd::kRestore : FrontEnd::kListBackups;
  }
  const std::vector<std::string_view>& rest = split.rest;
  if (rest.empty()) return haveDisplay ? FrontEnd::kDialog : FrontEnd::kTerminal;
  if (rest.size() > 1) return FrontEnd::kUsageError;
  const std::string_view argument = rest.front();
  if (argument == "--console") return FrontEnd::kTerminal;
  if (split.AnyGiven()) return FrontEnd::kUsageError;  // only with the conversion
  if (argument == "--help" || argument == "-h") return FrontEnd::kHelp;
  if (argument == "--version" || argument == "-V") return FrontEnd::kVersion;
  return FrontEnd::kUsageError;
}

// Meaningful only for a list that ChooseFrontEnd refused. An accepted one can still yield a text:
// no arguments at all would give "one argument at most, not 0:".
std::string UsageErrorText(std::span<const std::string_view> arguments) {
  const auto quoted = [](std::string_view a) { return "\"" + std::string(a) + "\""; };
  const SplitArguments split = Split(arguments);
  if (std::string error = ValueError(split); !error.empty()) return error;
  const Modes modes = TakeModes(split.rest);
  if (modes.Count() > 0 || modes.force > 0) return ModeError(split, modes);
  const std::vector<std::string_view>& rest = split.rest;
  if (split.AnyGiven() && rest.size() == 1) {
    return std::string(split.jobs.given ? kJobs : kMemory) + " cannot go with " + quoted(rest.front());
  }
  if (rest.size() == 1) return "unknown argument " + quoted(rest.front());
  std::string text = "one argument at most, not " + std::to_string(rest.size()) + ":";
  for (const std::string_view a : rest) text += " " + quoted(a);
  return text;
}

bool HaveDisplay() { return platform::HaveDisplay(); }

std::string DisplayUnavailableText() {
  std::string named;
  // An empty variable counts as unset. With both set, the brackets read like "DISPLAY=:0,
  // WAYLAND_DISPLAY=wayland-0".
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
  // The adjacent literals form one string with static storage, so the returned view stays valid
  // for the whole run.
  return "Usage: db2convert [--console] [--jobs N] [--memory SIZE]\n"
         "       db2convert --check [--jobs N] [--memory SIZE]\n"
         "       db2convert --restore [STAMP] [--force] [--jobs N]\n"
         "       db2convert --list-backups | -h | --help | -V | --version\n"
         "Converts the practice database in the current folder, and then in every\n"
         "facility folder (*.FAC) directly below it, to the layouts of database\n"
         "version 2. The progress is shown in a dialog, or on the terminal when there\n"
         "is no display or it cannot be opened. The old tables of each folder are\n"
         "kept in DB2BACKUP/<stamp>/ with a MANIFEST of their sizes and checksums.\n"
         "The log of each run is appended to DB2CONV.LOG in the current folder.\n"
         "  --console        show the progress on the terminal\n"
         "  --jobs N         convert N tables side by side (1: one after another;\n"
         "                   default: the number of processor cores)\n"
         "  --memory SIZE    memory for the run's caches in all: 64M, 2G, 512K or a\n"
         "                   number of bytes (default: an eighth of the machine's\n"
         "                   memory, at most 1G)\n"
         "  --check          convert and verify every table into new files, report\n"
         "                   what a run would refuse and whether it would convert\n"
         "                   every folder, and delete the new files again: nothing\n"
         "                   of the practice is changed\n"

         "  --restore [STAMP]\n"
         "                   put back the old tables kept in DB2BACKUP/STAMP (default:\n"
         "                   the newest backup) in every folder that has it, after\n"
         "                   checking them against its MANIFEST; the tables in place\n"
         "                   are kept in DB2BACKUP/STAMP/converted/\n"
         "  --force          with --restore: also in folders whose tables were changed\n"
         "                   since that run (the changed files are kept in converted/)\n"
         "  --list-backups   list the backups of every folder and their state\n"
         "  -h, --help       show this text\n"
         "  -V, --version    show the version\n";
}

std::string_view VersionText() { return "db2convert " DB2_VERSION "\n"; }

std::string_view ProgramAndVersion() { return "db2convert " DB2_VERSION; }
