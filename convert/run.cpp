#include "convert/run.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "convert/progress.h"
#include "platform/folders.h"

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

bool ConvertDataFolder() {
  convertedTables.clear();
  LogLine("\r\nCurrent data path:" + CurrentFolderOrEmpty());

  for (const TableStep& step : conversionSteps) {
    if (!step.convert()) return false;
  }

  // Check and flush every converted pair before the first live file is
  // replaced, so that a missing or unwritable pair leaves the folder as a
  // whole unconverted.
  for (const TableStep& step : conversionSteps) {
    if (IsTableConverted(step.table) && !FlushConvertedPair(step.table)) {
      LogReplacingFailed(step.table);
      return false;
    }
  }

  // A rename that fails still lets the other tables be replaced: stopping
  // would not undo the tables already replaced, only leave more behind.
  bool replacedAll = true;
  for (const TableStep& step : conversionSteps) {
    if (IsTableConverted(step.table) && !ReplaceTableFiles(step.table)) replacedAll = false;
  }
  if (!folders::FlushFolder(".")) {
    LogLine("Flushing folder " + CurrentFolderOrEmpty() + " failed");
    replacedAll = false;
  }
  return replacedAll;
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
