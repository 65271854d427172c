// The arguments every maintenance tool reads alike: -h/--help, -V/--version,
// an unknown option, and the one file set NAME of the tools that take
// nothing else.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace tools {

struct ToolInfo {
  const char* name;     // "isamcheck": the version line and the unknown-option message begin with it
  const char* version;  // the project's version
  void (*usage)(std::ostream&);
  int doneStatus;   // the exit status after the help or the version
  int usageStatus;  // the exit status of a usage error
};

// The answer to an argument that begins with '-' and that the tool has no
// option of its own for: the help (usage on `out`), the version (on `out`),
// or an unknown option (named on `err`, with the usage); the exit status.
// nullopt for an argument that is no option.
inline std::optional<int> AnswerCommonOption(const std::string& arg, const ToolInfo& tool, std::ostream& out,
                                             std::ostream& err) {
  if (arg == "--help" || arg == "-h") {
    tool.usage(out);
    return tool.doneStatus;
  }
  if (arg == "--version" || arg == "-V") {
    out << tool.name << " " << tool.version << "\n";
    return tool.doneStatus;
  }
  if (!arg.empty() && arg[0] == '-') {
    err << tool.name << ": unknown option \"" << arg << "\"\n";
    tool.usage(err);
    return tool.usageStatus;
  }
  return std::nullopt;
}

// The arguments of a tool that takes one NAME and the options above:
// nullopt with the argument in `name`, or the exit status once answered
// (no NAME, an empty one or a second one is a usage error, the usage on
// `err`).
inline std::optional<int> ReadOneName(const std::vector<std::string>& args, const ToolInfo& tool,
                                      std::string& name, std::ostream& out, std::ostream& err) {
  name.clear();
  for (const std::string& a : args) {
    if (const std::optional<int> answered = AnswerCommonOption(a, tool, out, err)) return answered;
    if (!name.empty() || a.empty()) {
      tool.usage(err);
      return tool.usageStatus;
    }
    name = a;
  }
  if (name.empty()) {
    tool.usage(err);
    return tool.usageStatus;
  }
  return std::nullopt;
}

}  // namespace tools
