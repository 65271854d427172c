#include "tools/isamcheck/isamcheck.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "isam/isam.h"
#include "isam/verify.h"
#include "tools/tool_args.h"

#ifndef DB2_VERSION
#define DB2_VERSION "unknown"
#endif

namespace isamcheck {
namespace {

// Largest node size the engine reads (512 sectors of 128 bytes), so that
// any index file opens.
constexpr std::int16_t kSectorCount = 512;

void Usage(std::ostream& os) {
  os << "usage: isamcheck NAME | -h | --help | -V | --version\n"
        "  verifies the file set NAME (NAME.dat, NAME.idx; NAME.dat or NAME.idx\n"
        "  name the same set) read-only: headers, resource chain, delete stack,\n"
        "  every index tree, and every record against every index. Prints each\n"
        "  finding with its file and byte position; exit status 0 when the set\n"
        "  is sound, 1 with findings, 2 for a usage error or a set that cannot\n"
        "  be opened (missing, not a file, not readable)\n";
}

// Why a file of the set cannot be opened at all, in words; nullopt when it
// opened and the failure is its contents (damage, which is a finding). A
// directory opens for reading and fails at its first read, so it is looked
// at first.
std::optional<std::string> UnopenedCause(const isam::VerifyReport& report) {
  if (report.openError == 0) return std::nullopt;
  std::error_code ec;
  if (std::filesystem::is_directory(report.openFile, ec)) return "it is a directory, not a file";
  if (report.openError == kErrFileNotFound) return "the file does not exist";
  if (report.openError != kErrOpenFailed) return std::nullopt;
  switch (report.openSystemCode) {
    case EACCES:
    case EPERM:
      return "permission denied";
    case ENOENT:
    case ENOTDIR:
      return "the file does not exist";
    default:
      return report.openSystemCode > 0 ? std::string(std::strerror(report.openSystemCode))
                                       : "the system refused to open it";
  }
}

}  // namespace

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  constexpr tools::ToolInfo kTool{"isamcheck", DB2_VERSION, Usage, kExitSound, kExitUsage};
  std::string name;
  if (const std::optional<int> answered = tools::ReadOneName(args, kTool, name, out, err)) return *answered;
  name = isam::FileSetNameOf(name);

  InitInstanceRegistry(0, 3);  // 125 when it is already set up
  if (const IsamError started = StartIsam(6, 250, kSectorCount); started != 0) {
    err << "isamcheck: the engine could not start: error " << started << "\n";
    return kExitFindings;
  }
  isam::VerifyReport report;
  // The set may be in use by the practice application: shared reads, each
  // under a range lock.
  isam::VerifyFileSet(name.c_str(), report, kMaxPrinted, isam::SetHolders::kOthersMayHold);
  isam::StopAndUnregister();

  if (const std::optional<std::string> cause = UnopenedCause(report)) {
    err << "isamcheck: " << report.openFile << " cannot be opened: " << *cause << "\n";
    return kExitUsage;
  }
  for (const isam::VerifyFinding& f : report.findings) {
    out << f.file << " at " << f.position << ": " << f.text << "\n";
  }
  if (report.findingCount > report.findings.size()) {
    out << "(" << report.findingCount - report.findings.size() << " further findings not shown)\n";
  }
  if (report.Sound()) {
    out << name << ": sound (" << report.records << " records, " << report.keys << " keys)\n";
    return kExitSound;
  }
  out << name << ": " << report.findingCount << (report.findingCount == 1 ? " finding\n" : " findings\n");
  return kExitFindings;
}

}  // namespace isamcheck
