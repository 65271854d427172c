#include "convert/run.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "convert/progress.h"
#include "convert/run_summary.h"
#include "isam/isam_definition.h"
#include "platform/folders.h"
#include "storage/header.h"

namespace {

std::span<const TableStep> conversionSteps;

// Tables whose new set this folder's run closed successfully.
std::vector<std::string> convertedTables;

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EndsWithFacNoCase(std::string_view name) {
  constexpr std::string_view kSuffix = ".fac";
  if (name.size() < kSuffix.size()) return false;
  const std::string_view tail = name.substr(name.size() - kSuffix.size());
  return std::equal(tail.begin(), tail.end(), kSuffix.begin(),
                    [](char a, char b) { return LowerAscii(a) == b; });
}

// Name order without regard to letter case; names equal but for case keep a
// fixed order by their bytes.
bool FolderNameLess(const std::string& a, const std::string& b) {
  const bool less = std::lexicographical_compare(
      a.begin(), a.end(), b.begin(), b.end(),
      [](char x, char y) { return LowerAscii(x) < LowerAscii(y); });
  const bool greater = std::lexicographical_compare(
      b.begin(), b.end(), a.begin(), a.end(),
      [](char x, char y) { return LowerAscii(x) < LowerAscii(y); });
  if (less || greater) return less;
  return a < b;
}

std::string DataName(std::string_view table) { return std::string(table) + ".dat"; }
std::string IndexName(std::string_view table) { return std::string(table) + ".idx"; }
std::string Converted(std::string_view table) {
  std::string name;
  name.reserve(table.size() + 1);
  name += '_';
  name += table;
  return name;
}

void LogReplacingFailed(std::string_view table) {
  LogLine("Replacing " + std::string(table) + " failed");
}

// Both files of the converted pair exist and are on disk.
bool FlushConvertedPair(std::string_view table) {
  const std::string data = DataName(Converted(table));
  const std::string index = IndexName(Converted(table));
  return folders::IsFile(data) && folders::IsFile(index) && folders::FlushFile(data) &&
         folders::FlushFile(index);
}

std::string CurrentFolderOrEmpty() { return folders::CurrentFolder().value_or(std::string()); }

}  // namespace

void SetConversionSteps(std::span<const TableStep> steps) { conversionSteps = steps; }

std::span<const TableStep> ConversionSteps() { return conversionSteps; }

void NoteTableConverted(const char* table) {
  if (table == nullptr || IsTableConverted(table)) return;
  convertedTables.emplace_back(table);
}

bool IsTableConverted(std::string_view table) {
  return std::find(convertedTables.begin(), convertedTables.end(), table) != convertedTables.end();
}

void DeleteTableFiles(std::string_view table) {
  folders::DeleteFile(DataName(table));
  folders::DeleteFile(IndexName(table));
}

bool ReplaceTableFiles(std::string_view table) {
  if (!FlushConvertedPair(table) ||
      !folders::RenameReplacing(DataName(Converted(table)), DataName(table)) ||
      !folders::RenameReplacing(IndexName(Converted(table)), IndexName(table))) {
    LogReplacingFailed(table);
    return false;
  }
  return true;
}

std::optional<std::string> StoredFileSetName(std::string_view table) {
  const std::string name(table);
  if (!folders::IsFile(DataName(name))) return std::nullopt;
  IsamFileSpec spec{};
  spec.fileName = name.c_str();
  spec.fileNumber = -1;
  spec.dataFileMode = storage::kModeReadOnly | storage::kModeIgnoreMarker;
  if (OpenIFile(&spec) != kErrNone) return std::nullopt;
  std::optional<std::string> stored;
  std::vector<std::uint8_t> image;
  if (isam::ReadDefinitionSlot(spec.openFileNumber, isam::kSlotFileSet, image) == kErrNone &&
      !image.empty()) {
    isam::StoredFileSet set;
    if (isam::DecodeFileSetImage(image, set) == kErrNone) stored = set.fileName;
  }
  CloseIsamFiles(&spec);
  return stored;
}

namespace {

// A journal holds at most the names of the conversion steps.
constexpr std::size_t kMaxJournalBytes = 16384;

bool PathExists(const char* path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

bool IsStepTable(std::string_view name) {
  return std::any_of(conversionSteps.begin(), conversionSteps.end(),
                     [name](const TableStep& step) { return name == step.table; });
}

// The tables a journal lists; nullopt unless every line ends in "\n" and
// names one of this run's tables (a journal is never trusted with a path).
std::optional<std::vector<std::string>> ParseJournal(std::string_view text) {
  std::vector<std::string> tables;
  if (text.empty() || text.back() != '\n') return std::nullopt;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (!IsStepTable(line)) return std::nullopt;
    tables.emplace_back(line);
    text.remove_prefix(end + 1);
  }
  return tables;
}

bool FlushThisFolder() {
  if (folders::FlushFolder(".")) return true;
  LogLine("Flushing folder " + CurrentFolderOrEmpty() + " failed");
  return false;
}

// Renames whichever files of the listed pairs still wait under "_T"; a
// table whose "_T.dat" is gone already had its data file renamed.
bool RenameWaitingPairs(const std::vector<std::string>& tables) {
  // A rename that fails still lets the other tables be replaced: stopping
  // would not undo the tables already replaced, only leave more behind.
  bool renamedAll = true;
  for (const std::string& table : tables) {
    for (const std::string& name : {DataName(table), IndexName(table)}) {
      const std::string from = "_" + name;
      if (folders::IsFile(from) && !folders::RenameReplacing(from, name)) {
        LogReplacingFailed(table);
        renamedAll = false;
        break;
      }
    }
  }
  return renamedAll;
}

// Deletes the journal once every pair it lists is in place. A journal that
// stays (a rename failed) lets the next run finish the replacement.
bool CloseJournal(bool renamedAll) {
  if (!FlushThisFolder() || !renamedAll) return false;
  if (!folders::DeleteFile(kJournalName)) {
    LogLine(std::string("Deleting ") + kJournalName + " failed");
    return false;
  }
  return FlushThisFolder();
}

bool FinishInterruptedReplacement() {
  const std::optional<std::string> text = folders::ReadSmallFile(kJournalName, kMaxJournalBytes);
  std::optional<std::vector<std::string>> tables;
  if (text) tables = ParseJournal(*text);
  if (!tables) {
    LogLine(std::string("Cannot read ") + kJournalName);
    return false;
  }
  if (!CloseJournal(RenameWaitingPairs(*tables))) return false;
  LogLine("Finished replacing the tables of an interrupted run");
  return true;
}

// Writes the journal of the tables noted as converted (none: nothing to
// replace), renames their pairs and deletes the journal.
bool ReplaceConvertedTables() {
  std::vector<std::string> tables;
  std::string journal;
  for (const TableStep& step : conversionSteps) {
    if (!IsTableConverted(step.table)) continue;
    tables.emplace_back(step.table);
    journal += step.table;
    journal += '\n';
  }
  if (tables.empty()) return true;
  // Written aside and renamed, so that a journal is only ever seen whole.
  // The first folder flush puts the converted pairs' names on disk before
  // the journal that lists them can be: a journal whose pairs were lost
  // would have the next run take them for renamed and leave the old tables
  // (or one old file of a pair) behind. The second puts the journal on disk
  // before the first live file is replaced.
  if (!folders::WriteFileFlushed(kJournalTempName, journal) || !folders::FlushFolder(".") ||
      !folders::RenameReplacing(kJournalTempName, kJournalName) || !folders::FlushFolder(".")) {
    LogLine(std::string("Writing ") + kJournalName + " failed");
    folders::DeleteFile(kJournalTempName);
    return false;
  }
  return CloseJournal(RenameWaitingPairs(tables));
}

// Most findings logged for one table; the folder fails on the first.
constexpr std::size_t kMaxVerifyFindings = 20;

// Every converted set of the folder, checked read-only before anything is
// replaced. The check runs in an engine instance of its own: the
// conversion's node buffers decide the shape of the trees it writes and are
// not to be touched. Its findings are logged here, on the conversion's thread.
bool VerifyConvertedTables() {
  bool sound = true;
  for (const TableStep& step : conversionSteps) {
    if (!step.verify || !IsTableConverted(step.table)) continue;
    const std::string table(step.table);
    const std::string name = Converted(table);
    isam::VerifyReport report;
    const IsamError started = isam::RunInOwnInstance(8, [&] {
      isam::VerifyFileSet(name.c_str(), report, kMaxVerifyFindings);
    });
    const std::string prefix = "Verifying " + table + " failed: ";
    if (started != kErrNone) {
      LogLine(prefix + "the engine could not start for the check: error " + std::to_string(started));
      sound = false;
      continue;
    }
    for (const isam::VerifyFinding& finding : report.findings) LogLine(prefix + isam::DescribeFinding(finding));
    if (report.findingCount > report.findings.size()) {
      LogLine(prefix + std::to_string(report.findingCount - report.findings.size()) + " further findings");
    }
    if (!report.Sound()) sound = false;
  }
  return sound;
}

enum class FolderState { kUnconverted, kConverted, kMixed };

// Which tables of the folder an earlier run converted already.
FolderState CheckConvertedTables() {
  bool converted = false;
  bool unconverted = false;
  for (const TableStep& step : conversionSteps) {
    if (!folders::IsFile(DataName(step.table))) continue;  // an absent archive
    const std::optional<std::string> stored = StoredFileSetName(step.table);
    if (stored && *stored == Converted(step.table)) {
      LogLine(std::string(step.table) + " is already converted");
      converted = true;
    } else {
      unconverted = true;
    }
  }
  if (!converted) return FolderState::kUnconverted;
  if (!unconverted) return FolderState::kConverted;
  LogLine("Folder holds converted and unconverted tables");
  return FolderState::kMixed;
}

}  // namespace

namespace {

bool ConvertCurrentFolder() {
  convertedTables.clear();
  LogLine("\r\nCurrent data path:" + CurrentFolderOrEmpty());

  folders::FolderLock lock;
  switch (lock.Lock(".")) {
    case folders::FolderLock::Result::kLocked:
      break;
    case folders::FolderLock::Result::kBusy:
      LogLine("Another conversion is using this folder");
      return false;
    case folders::FolderLock::Result::kFailed:
      LogLine("Cannot lock folder " + CurrentFolderOrEmpty());
      return false;
  }

  if (PathExists(kJournalName)) return FinishInterruptedReplacement();

  switch (CheckConvertedTables()) {
    case FolderState::kConverted:
      return true;
    case FolderState::kMixed:
      return false;
    case FolderState::kUnconverted:
      break;
  }

  for (const TableStep& step : conversionSteps) {
    if (!step.convert()) return false;
  }
  if (!VerifyConvertedTables()) return false;

  // Check and flush every converted pair before the first live file is
  // replaced, so that a missing or unwritable pair leaves the folder as a
  // whole unconverted.
  for (const TableStep& step : conversionSteps) {
    if (IsTableConverted(step.table) && !FlushConvertedPair(step.table)) {
      LogReplacingFailed(step.table);
      return false;
    }
  }
  return ReplaceConvertedTables();
}

// Why the current folder was not converted: the last line it logged (each
// failure logs its reason last), with its plain-language cause.
std::string FolderFailureReason(const std::string& pathLine) {
  if (LastLogLine() == pathLine) return "no reason was logged";
  std::string reason = LastLogLine();
  const std::string& cause = LastLogLineCause();
  const std::size_t text = cause.find_first_not_of(' ');
  if (text != std::string::npos) reason += " (" + cause.substr(text) + ")";
  return reason;
}

}  // namespace

bool ConvertDataFolder() {
  const std::string folder = CurrentFolderOrEmpty();
  const bool converted = ConvertCurrentFolder();
  if (converted) {
    NoteFolderConverted(folder);
  } else {
    NoteFolderFailed(folder, FolderFailureReason("\r\nCurrent data path:" + folder));
  }
  return converted;
}

namespace {

// Converts each facility folder directly below the current folder; true when
// every one was entered and converted. The current directory is left at the
// last folder entered.
bool ConvertFacilityFolders() {
  const std::optional<std::string> start = folders::CurrentFolder();
  std::optional<std::vector<std::string>> names;
  if (start) names = folders::ListSubfolders(*start);
  if (!names) {
    LogLine("Cannot list folder " + start.value_or(std::string(".")));
    return false;
  }
  std::vector<std::string> facilities;
  for (std::string& name : *names) {
    if (EndsWithFacNoCase(name)) facilities.push_back(std::move(name));
  }
  std::sort(facilities.begin(), facilities.end(), FolderNameLess);

  const std::string prefix = *start == "/" ? *start : *start + "/";
  bool convertedAll = true;
  for (const std::string& name : facilities) {
    const std::string path = prefix + name;
    if (!folders::EnterFolder(path)) {
      // Never convert whatever folder happens to be current instead.
      LogLine("Cannot enter folder " + path);
      convertedAll = false;
      continue;
    }
    LogLine("\r\n");
    if (!ConvertDataFolder()) convertedAll = false;
  }
  return convertedAll;
}

// Everything between engine start and stop; true when every folder converted.
bool ConvertAllFolders(const EngineCalls& engine) {
  const IsamError startResult = engine.startIsam(6, 250, 8);
  if (startResult != 0) {
    char text[64];
    std::snprintf(text, sizeof text, "ISAM initialization error: %d", startResult);
    ShowErrorBox("ISAM Error", text);
    return false;
  }
  engine.setIsamLockMode(5);
  if (!ConvertDataFolder()) {
    ShowMessageBox("IMPORT FAILED");
    return false;
  }
  return ConvertFacilityFolders();
}

}  // namespace

bool RunConversion(const EngineCalls& engine) {
  const bool converted = engine.initInstanceRegistry(0, 3) == 0 && ConvertAllFolders(engine);
  engine.stopIsam();
  return converted;
}
