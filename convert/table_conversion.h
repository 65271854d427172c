// The conversion of one table: open the old file set "T", create the new set
// "_T", store its record schema, copy the transaction-types resource and
// attach index conditions where the table has them, then walk the old data
// file in physical order and add one new record per old record.
//
// Every step that builds the new set is checked: a table whose new set lacks
// its schema, its resource, a condition, a record the engine could not write,
// or its final close is not converted (the routine answers false, so the
// folder keeps its old files). A record that only this record's content
// keeps out (a duplicate unique key, a record mark, a condition that cannot
// be evaluated) is logged and left out, and the table goes on.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "convert/error_causes.h"
#include "convert/folder_tables.h"
#include "convert/record_map.h"
#include "isam/isam.h"

// A file-set definition with the name buffer its fileName points into while
// it is in use.
struct FileSetSlot {
  std::array<char, 260> name{};
  IsamFileSpec spec{};
};

// Condition text on index k (counted from 1) of the new set.
struct IndexConditionSpec {
  std::int16_t index = 0;
  const char* text = nullptr;
};

// The largest records of the thirteen tables.
inline constexpr std::size_t kMaxOldRecordLength = 896;
inline constexpr std::size_t kMaxNewRecordLength = 1024;

// Everything that makes one table's conversion, as data; the conversion
// routine itself is the same for every table. The file-set definitions carry
// no name (fileName null): the conversion copies them into slots of its own
// and names the copies.
struct TableDefinition {
  const char* table = nullptr;  // "Account": old set "Account", new set "_Account"
  const char* startMessage = nullptr;
  const char* endMessage = nullptr;
  const IsamFileSpec* oldSet = nullptr;
  const IsamFileSpec* newSet = nullptr;
  const FieldSpec* newSchema = nullptr;  // ends with an entry without name
  // The new record (cleared to zero) from the old one: the moves
  // (CompiledMoves of the table's list), then the table's own code where a
  // field is more than a move. No moves and no code: the old record is added
  // exactly as read (same length).
  CompiledMoveList moves{};
  void (*finishRecord)(std::span<const std::uint8_t> oldRecord, std::span<std::uint8_t> newRecord) = nullptr;
  std::span<const IndexConditionSpec> conditions{};
  bool archive = false;           // an old set that cannot be opened skips the table
  bool transactionTypes = false;  // copy resource 99999/100
  bool ownCreateBlocks = true;    // huge files; false: the engine's default blocks
  // Runs before each record's add; false fails the table.
  bool (*beforeAdd)(TableRun& run, std::span<const std::uint8_t> oldRecord, std::int32_t counter) = nullptr;
  // Runs before the sets are closed at the end; false fails the table.
  bool (*beforeClose)(TableRun& run) = nullptr;
  // Runs when the table fails: closes a set an earlier table left open for
  // this one, so that the failed folder's new files can be deleted (Windows
  // deletes no open file).
  void (*afterFailure)() = nullptr;
  // Non-null: the new set is opened in the slot it answers and left open
  // there for a later table to close; null: the conversion's own slot,
  // closed at the end. The slot is the calling thread's: the same table of
  // two folders may convert side by side.
  FileSetSlot& (*keptOpenNewSet)() = nullptr;
};

// True when the table's records are added exactly as read.
constexpr bool AddsRecordsAsRead(const TableDefinition& d) {
  return d.moves.list.empty() && d.finishRecord == nullptr;
}

// Builds the new record of table `d` (cleared to zero by the caller, the new
// record length) from the old one (the old record length).
void BuildNewRecord(const TableDefinition& d, std::span<const std::uint8_t> oldRecord,
                    std::span<std::uint8_t> newRecord);

// Converts the table in the current folder, telling `run` what it converted
// and refused.
bool ConvertTable(const TableDefinition& definition, TableRun& run);

// The number of schema entries before the entry without name.
int CountSchemaFields(const FieldSpec* schema);

// The error numbers with which AddIsamRecord refuses one record for its own
// content (a duplicate unique key, a record mark, a condition that cannot be
// evaluated); any other error is a failure of the new files.
constexpr bool RefusesOnlyThisRecord(IsamError err) {
  return err == kErrKeyExists || err == kErrRecordMark || err == kErrConditionEvaluation;
}

// Logs "<prefix> %d not added error: %d" for a refused add of table
// `table`'s conversion (counted there); answers false when the error is a
// failure of the new files. `comment`: the record is a claim-form comment.
// `file`: which file of the new set (of the new PatientComments set for a
// comment) the engine's error cell names, when known (NewFileOfError).
bool ReportRefusedRecord(TableRun& run, const char* table, const char* prefix, std::int32_t counter,
                         IsamError err, bool comment = false, std::optional<ErrorFile> file = std::nullopt);

// The file of the new set whose data file is `newDataFile` that the last
// ISAM error arose in (the engine's error cell); nullopt when it is none of
// the set's.
std::optional<ErrorFile> NewFileOfError(std::int16_t newDataFile);

// The create-block pair of the tables with huge files: data file, index file.
const ExtCreateBlock* HugeFileCreateBlocks();

// Sets the definition's name buffer to `name` and points fileName at it.
void SetFileSetName(FileSetSlot& slot, const char* prefix, const char* name);

// Closes a new set at the end of its table: logs "Closing files failed
// error: %d" on failure; on success notes the table as converted.
bool CloseNewSet(TableRun& run, FileSetSlot& slot, const char* table);
