// isamrebuild: the maintenance tool that rebuilds a file set after a crash.
//
//   isamrebuild NAME
//
// rebuilds NAME.dat and NAME.idx ("NAME.dat" or "NAME.idx" name the same
// set) from the data file: its header worked out again, a new index file
// with every index, checked, then put in place; the old files are kept as
// NAME.dat.bak and NAME.idx.bak. Damage it cannot repair is printed with its
// place ("<file> at <position>: <text>") and nothing is changed. A rebuild
// cut off is finished (or undone) by the next.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace isamrebuild {

// Exit statuses.
inline constexpr int kExitRebuilt = 0;
inline constexpr int kExitNotRebuilt = 1;
inline constexpr int kExitUsage = 2;

// Runs the tool with its arguments (without the program name). The engine
// must not be started by the caller.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace isamrebuild
