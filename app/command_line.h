// The command line: no argument (the dialog, or the terminal where there is
// no display), "--console", "--help" ("-h") or "--version" ("-V"). Anything
// else is a usage error. "--jobs N" (or "--jobs=N") may come with no
// argument or with "--console": how many tables convert side by side, from
// 1 (one after another) to kMaxJobs; without it, the number of cores.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

enum class FrontEnd { kDialog, kTerminal, kHelp, kVersion, kUsageError };

inline constexpr int kMaxJobs = 256;

// The number given with "--jobs", or nullopt when there is none (a bad one
// makes ChooseFrontEnd answer kUsageError).
std::optional<int> ChosenJobs(std::span<const std::string_view> arguments);

// `arguments` without the program name; `haveDisplay`: DISPLAY or
// WAYLAND_DISPLAY is set and not empty.
FrontEnd ChooseFrontEnd(std::span<const std::string_view> arguments, bool haveDisplay);

// Whether the environment names a display.
bool HaveDisplay();

// The one line said when the display that the environment names cannot be
// opened and the run goes to the terminal instead, naming the variables
// that are set ("DISPLAY=:99"); no line break.
std::string DisplayUnavailableText();

// What is wrong with arguments that ChooseFrontEnd refuses, naming the
// argument: "unknown argument \"--x\"" (one line, no line break).
std::string UsageErrorText(std::span<const std::string_view> arguments);

// The usage text (several lines, ending in a line break) and the version line.
std::string_view UsageText();
std::string_view VersionText();
// The program's name and version, "db2convert 1.0".
std::string_view ProgramAndVersion();
