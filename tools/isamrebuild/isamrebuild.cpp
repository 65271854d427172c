/*
 * Turns one set name from the command line into a call of the engine's rebuild, then renders the
 * report it fills in as text and an exit status. Arguments are settled first, so help, version and
 * usage errors return before the engine is set up. The outcome, damage included, goes to `out`;
 * `err` is handed only to the argument reader. Success prints the notes and a summary, failure the
 * damage and one line chosen by the error code.
 */
#include "tools/isamrebuild/isamrebuild.h"

#include <optional>

#include "isam/isam.h"
#include "isam/rebuild.h"
#include "tools/tool_args.h"

#ifndef DB2_VERSION
#define DB2_VERSION "unknown"
#endif

namespace isamrebuild {
namespace {

void Usage(std::ostream& os) {
  os << "usage: isamrebuild NAME | -h | --help | -V | --version\n"
        "  rebuilds the file set NAME (NAME.dat, NAME.idx; NAME.dat or NAME.idx\n"
        "  name the same set) after a crash, from its data file: the data file's\n"
        "  header is worked out again and a new index file is built with every\n"
        "  index; the new set is checked and then put in place, the old files\n"
        "  kept as NAME.dat.bak and NAME.idx.bak. The set must not be open in any\n"
        "  program. Damage that cannot be repaired is printed with its file and\n"
        "  byte position, and nothing is changed. A rebuild cut off is finished\n"
        "  or undone by the next. Exit status 0 when the set was rebuilt, 1 when\n"
        "  not, 2 for a usage error\n";
}

void Print(std::ostream& out, const std::vector<isam::VerifyFinding>& findings) {
  for (const isam::VerifyFinding& f : findings)
    out << f.file << " at " << f.position << ": " << f.text << "\n";
}

// Yields a clause that starts with "; ", ready to follow a finished message, or an empty string
// without backups. If just one of the two names is set, it stands alone, without the "and".
std::string Kept(const isam::RebuildReport& r) {
  if (r.backupData.empty() && r.backupIndex.empty()) return "";
  std::string text = "; the old files are kept as ";
  text += r.backupData.empty()
              ? r.backupIndex
              : (r.backupIndex.empty() ? r.backupData : r.backupData + " and " + r.backupIndex);
  return text;
}

}  // namespace

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  constexpr tools::ToolInfo kTool{"isamrebuild", DB2_VERSION, Usage, kExitRebuilt, kExitUsage};
  std::string name;
  if (const std::optional<int> answered = tools::ReadOneName(args, kTool, name, out, err)) return *answered;
  // Given Crash.dat, the messages below speak of Crash, the set.
  name = isam::FileSetNameOf(name);

  InitInstanceRegistry(0, 3);  // 125 when it is already set up
  isam::RebuildReport report;
  const IsamError e = isam::RebuildFileSet(name.c_str(), report);
  if (e == kErrNone) {
    Print(out, report.notes);
    // A run that completed an earlier replacement prints no counts, only the backups.
    if (report.finishedInterrupted) {
      out << name << ": the replacement of an interrupted rebuild is finished" << Kept(report) << "\n";
    } else {
      out << name << ": rebuilt (" << report.records << " records, " << report.keys << " keys, "
          << report.deletedSlots << " deleted slots";
      if (report.leftOut != 0) out << ", " << report.leftOut << " left out";
      out << ")" << Kept(report) << "\n";
    }
    return kExitRebuilt;
  }
  // Comes before the summary line for every error code; an empty list prints nothing.
  Print(out, report.damage);
  switch (e) {
    case kErrRebuildDamage:
      out << name << ": damage that cannot be repaired; nothing was changed\n";
      break;
    case kErrRebuildSetInUse:
      out << name << ": the set is open in another program; nothing was changed\n";
      break;
    case kErrRebuildUnsound:
      out << name << ": the rebuilt set failed its check; nothing was replaced\n";
      break;
    // Unlike the other cases, this message does not say that the old files are still in place.
    case kErrRebuildJournal:
      out << name << ": the replacement could not be finished; run isamrebuild " << name << " again\n";
      break;
    case kErrFileNotFound:
      out << name << ": the data file does not exist; nothing was changed\n";
      break;
    default:
      out << name << ": the rebuild failed with error " << e << "; nothing was replaced\n";
      break;
  }
  return kExitNotRebuilt;
}

}  // namespace isamrebuild
