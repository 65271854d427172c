/*
 * Notes what became of each table in a list searched from the front, and works out a table's file
 * names, sizes and stored set name in the current directory. The Note calls go through Tally,
 * which adds an entry at first mention, while Find and IsConverted only look and leave the list
 * unchanged.
 */
#include "convert/folder_tables.h"

#include <algorithm>
#include <utility>

#include "isam/isam.h"
#include "platform/folders.h"

// The reference points into tallies_, and a later emplace_back can invalidate it, so callers use
// it at once and don't hold it across another Tally call.
TableTally& TableRun::Tally(std::string_view table) {
  for (TableTally& t : tallies_) {
    if (t.table == table) return t;
  }
  TableTally& added = tallies_.emplace_back();
  added.table = table;
  return added;
}

const TableTally* TableRun::Find(std::string_view table) const {
  for (const TableTally& t : tallies_) {
    if (t.table == table) return &t;
  }
  return nullptr;
}

void TableRun::NoteConverted(std::string_view table) { Tally(table).converted = true; }

bool TableRun::IsConverted(std::string_view table) const {
  const TableTally* t = Find(table);
  return t != nullptr && t->converted;
}

void TableRun::NoteSkipped(std::string_view table) { Tally(table).skipped = true; }

void TableRun::NoteRecordRefused(std::string_view table) { ++Tally(table).recordsRefused; }

void TableRun::NoteOldIndexMismatches(std::string_view table, std::int64_t count) {
  Tally(table).oldIndexMismatches += count;
}

std::string DataFileName(std::string_view table) { return std::string(table) + ".dat"; }
std::string IndexFileName(std::string_view table) { return std::string(table) + ".idx"; }

std::string ConvertedName(std::string_view table) {
  std::string name;
  name.reserve(table.size() + 1);
  name += '_';
  name += table;
  return name;
}

bool IsStepTable(std::span<const TableStep> steps, std::string_view name) {
  return std::any_of(steps.begin(), steps.end(),
                     [name](const TableStep& step) { return name == step.table; });
}

std::uint64_t TableFileBytes(std::string_view table) {
  return folders::FileSize(DataFileName(table)).value_or(0) +
         folders::FileSize(IndexFileName(table)).value_or(0);
}

void DeleteTableFiles(std::string_view table) {
  folders::DeleteFile(DataFileName(table));
  folders::DeleteFile(IndexFileName(table));
}

std::optional<std::string> StoredFileSetName(std::string_view table) {
  const std::string name(table);
  if (!folders::IsFile(DataFileName(name))) return std::nullopt;
  IsamFileSpec spec{};
  // spec holds a bare pointer, so name has to outlive both the open and the close. The copy also
  // supplies the terminating null that a string_view lacks.
  spec.fileName = name.c_str();
  spec.fileNumber = -1;
  spec.dataFileMode = kFileModeReadOnly | kFileModeIgnoreMarker;
  if (OpenIFile(&spec) != kErrNone) return std::nullopt;
  std::optional<std::string> stored;
  if (std::string storedName; isam::ReadStoredFileSetName(spec.openFileNumber, storedName) == kErrNone) {
    stored = std::move(storedName);
  }
  // Reached whether or not the name could be read, so a successful open is always paired with this
  // close.
  CloseIsamFiles(&spec);
  return stored;
}
