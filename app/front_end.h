// What db2convert does with its arguments, on every system: the help, the
// version, a usage error, the terminal's runs (conversion, check, restore,
// list of backups), or the dialog that the caller's `showDialog` shows.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "convert/run_options.h"

// The program's exit status. `beforeTerminal` runs before anything is printed
// when the program does not show its dialog (on Windows: reach the console it
// was started from).
int RunFrontEnd(const std::vector<std::string_view>& arguments,
                const std::function<int(const RunOptions&)>& showDialog,
                const std::function<void()>& beforeTerminal = {});
