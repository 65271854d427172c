// isamdump: the maintenance tool that prints a file set read-only.
//
//   isamdump NAME [--index N]
//
// opens NAME.dat (and NAME.idx through the file-set definition stored in the
// data file's "FC!DEF"; "NAME.dat" and "NAME.idx" name the set NAME too),
// prints the header summary, the resources, and the
// records as CSV with the schema's field names as the header row; with
// --index N (counted from 1) in the order of index N. A data file without a
// stored schema has its records printed in hex. Any trouble gives a message
// on `err` and a nonzero exit status.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace isamdump {

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitTrouble = 1;  // the file could not be read (whole)
inline constexpr int kExitUsage = 2;

// Runs the tool with its arguments (without the program name). The engine
// must not be started by the caller.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace isamdump
