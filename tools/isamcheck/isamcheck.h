// isamcheck: the maintenance tool that verifies a file set read-only.
//
//   isamcheck NAME
//
// checks NAME.dat and NAME.idx ("NAME.dat" or "NAME.idx" name the same set)
// with the engine's verification: headers, resource chain, delete stack,
// every index tree, and every record against every index. Prints each
// finding with its place in the file ("<file> at <position>: <text>") and a
// closing line.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace isamcheck {

// Exit statuses.
inline constexpr int kExitSound = 0;
inline constexpr int kExitFindings = 1;  // findings, or the engine could not start
inline constexpr int kExitUsage = 2;     // also: a file of the set cannot be opened

// Most findings printed; the closing line counts all of them.
inline constexpr std::size_t kMaxPrinted = 1000;

// Runs the tool with its arguments (without the program name). The engine
// must not be started by the caller.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace isamcheck
