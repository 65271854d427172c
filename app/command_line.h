// The command line: no argument (the dialog, or the terminal where there is
// no display), "--console", "--help" ("-h") or "--version" ("-V"). Anything
// else is a usage error. "--jobs N" (or "--jobs=N") may come with no
// argument or with "--console": how many tables convert side by side, from
// 1 (one after another) to kMaxJobs; without it, the number of cores.
// On the terminal only (with or without "--console"):
//  - "--check" [--jobs N]: the check run (not built yet: it says so and
//    exits 2);
//  - "--restore [STAMP]" [--force] [--jobs N]: puts back the old tables kept
//    in "DB2BACKUP/STAMP" (the newest backup without STAMP); "--force" also
//    over tables changed since that run; N files are checked side by side;
//  - "--list-backups": the backups of each folder.
// "--memory SIZE" (or "--memory=SIZE") with the conversion or the check: the
// memory the caches of the run take in all; without it, the engine's default
// for the machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

enum class FrontEnd { kDialog, kTerminal, kHelp, kVersion, kUsageError, kCheck, kRestore, kListBackups };

inline constexpr int kMaxJobs = 256;

inline constexpr std::uint64_t kLeastMemory = std::uint64_t{64} << 10;
inline constexpr std::uint64_t kMostMemory = std::uint64_t{1} << 40;

// A size as "--memory" takes it: a whole number of bytes, or of KiB, MiB,
// GiB or TiB with the letter K, M, G or T (either case) after it ("64M",
// "2G", "512K", "1048576"), from kLeastMemory to kMostMemory; nullopt for
// anything else.
std::optional<std::size_t> ParseMemorySize(std::string_view text);

// The size given with "--memory", or nullopt when there is none (a bad one
// makes ChooseFrontEnd answer kUsageError).
std::optional<std::size_t> ChosenMemory(std::span<const std::string_view> arguments);

// The number given with "--jobs", or nullopt when there is none (a bad one
// makes ChooseFrontEnd answer kUsageError).
std::optional<int> ChosenJobs(std::span<const std::string_view> arguments);

// The stamp given with "--restore" (nullopt: none, the newest) and whether
// "--force" was given; meaningful when ChooseFrontEnd answers kRestore.
std::optional<std::string> ChosenRestoreStamp(std::span<const std::string_view> arguments);
bool ForceChosen(std::span<const std::string_view> arguments);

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
