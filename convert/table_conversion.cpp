#include "convert/table_conversion.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "convert/progress.h"
#include "convert/error_causes.h"
#include "convert/text_field.h"
#include "isam/isam.h"
#include "platform/le.h"

namespace {

// The transaction-types resource of the account tables: type 99999, number
// 100, an image of 3932 bytes whose content is not interpreted.
//   0  u32  resource type 99999
//   4  u32  resource number 100
//   8  ...  content, copied unchanged
constexpr std::uint32_t kTransactionTypesType = 99999;
constexpr std::uint32_t kTransactionTypesNumber = 100;
constexpr std::int32_t kTransactionTypesLength = 3932;
constexpr std::uint16_t kExactTypeAndNumber = 2;

std::string Format(const char* format, int value) {
  char text[160];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

std::string Format(const char* format, int first, int second) {
  char text[160];
  std::snprintf(text, sizeof text, format, first, second);
  return text;
}

void SetResourceKey(std::uint8_t* image) {
  StoreResourceKey(image, kTransactionTypesType, kTransactionTypesNumber);
}

// The two sets of one table's conversion while it runs.
struct OpenSets {
  FileSetSlot& oldSet;
  FileSetSlot& newSet;
};

// Both sets of a table that failed after its new set was created: closed,
// results ignored (the table is not converted either way).
void CloseAfterFailure(const OpenSets& sets) {
  CloseIsamFiles(&sets.oldSet.spec);
  CloseIsamFiles(&sets.newSet.spec);
}

// Which file of the old pair an open that failed with `err` failed on: the
// data file opened alone (read-only, held alone, as the conversion opens
// it) tells. A missing file is named by ExplainErrorLine itself.
ErrorFile FailedOldFile(const FileSetSlot& oldSet, IsamError err) {
  if (err == kErrFileNotFound) return ErrorFile::kOldPair;
  IsamFileSpec dataOnly{};
  dataOnly.fileName = oldSet.spec.fileName;
  dataOnly.fileNumber = -1;
  dataOnly.dataFileMode = static_cast<std::uint16_t>((oldSet.spec.dataFileMode & ~kFileModeShared) |
                                                     kFileModeReadOnly | kFileModeHeldAlone);
  const IsamError alone = OpenIFile(&dataOnly);
  if (alone == kErrNone) {
    CloseIsamFiles(&dataOnly);
    return ErrorFile::kOldIndex;
  }
  return alone == err ? ErrorFile::kOldData : ErrorFile::kOldPair;
}

// A read of the old data file that fails with a write error met the disk
// full (or failing) while the engine wrote out pages of a new file it keeps
// for it: the new data file could not be written, not the old one. The
// engine names the file whose write failed (this table's new index, or the
// new PatientComments set while PatientCase converts), and the cause line
// shows that name; this is the file named where it does not.
ErrorFile ReadFailureFile(IsamError err) {
  return err == kErrShortWrite || err == kErrFlushFailed ? ErrorFile::kNewData : ErrorFile::kOldData;
}

// The walk over the old data file; false when a record could not be written
// or the old file could not be read to its end.
bool CopyRecords(const TableDefinition& definition, const OpenSets& sets, TableRun& run) {
  assert(sets.oldSet.spec.recordLength <= kMaxOldRecordLength);
  assert(sets.newSet.spec.recordLength <= kMaxNewRecordLength);
  assert(!AddsRecordsAsRead(definition) || sets.oldSet.spec.recordLength == sets.newSet.spec.recordLength);
  const std::int16_t oldFile = sets.oldSet.spec.openFileNumber;
  const std::int16_t newFile = sets.newSet.spec.openFileNumber;
  std::array<std::uint8_t, kMaxOldRecordLength> oldBuffer{};
  std::array<std::uint8_t, kMaxNewRecordLength> newBuffer{};
  const std::span<std::uint8_t> oldRecord(oldBuffer.data(), sets.oldSet.spec.recordLength);
  const std::span<std::uint8_t> newRecord(newBuffer.data(), sets.newSet.spec.recordLength);

  std::int32_t counter = 0;
  IsamError read = FirstIsamRecord(oldFile, oldRecord.data());
  while (read == kErrNone) {
    const std::int32_t current = counter++;
    ShowRecordCount(current);
    if (run.Cancelled()) return false;
    if (definition.beforeAdd != nullptr && !definition.beforeAdd(run, oldRecord, current)) return false;
    std::uint8_t* added = oldRecord.data();
    if (!AddsRecordsAsRead(definition)) {
      std::fill(newRecord.begin(), newRecord.end(), std::uint8_t{0});
      BuildNewRecord(definition, oldRecord, newRecord);
      added = newRecord.data();
    }
    const IsamError add = AddIsamRecord(newFile, added);
    if (add != kErrNone &&
        !ReportRefusedRecord(run, definition.table, "Record", current, add, false, NewFileOfError(newFile))) {
      return false;
    }
    read = NextIsamRecord(oldFile, oldRecord.data());
  }
  if (read != kErrNoMoreRecords) {
    LogErrorLine(Format("Reading records failed error: %d", read), {ReadFailureFile(read), read});
    return false;
  }
  // Every live record the old header counts must have been read: fewer
  // means records the walk could not reach, more a header that is behind.
  std::uint64_t headerCount = 0;
  if (const IsamError count = GetLiveRecordCount(oldFile, &headerCount); count != kErrNone) {
    LogErrorLine(Format("Reading records failed error: %d", count), {ErrorFile::kOldData, count});
    return false;
  }
  if (headerCount != static_cast<std::uint64_t>(counter)) {
    char text[160];
    std::snprintf(text, sizeof text, "Record count mismatch: %llu in the header, %d read",
                  static_cast<unsigned long long>(headerCount), counter);
    LogErrorLine(text, {ErrorFile::kOldData, 0, false,
                        "its header counts another number of records than the file holds (the file is "
                        "damaged, or another program changed it while it was read)"});
    return false;
  }
  // The walk does not follow the delete stack; a damaged one (a loop, a link
  // out of the file, a slot without its mark) is damage all the same.
  if (const IsamError stack = CheckDeletedRecords(oldFile, nullptr); stack != kErrNone) {
    // A read of the stack's slots that failed (a page of a new file that
    // could not be written back to make room, say) is no damage.
    const bool damaged = stack == kErrBeyondEnd || stack == kErrStackNotDeleted ||
                         stack == kErrZeroPosition || stack == kErrAlreadyDeleted;
    LogErrorLine(
        Format(damaged ? "Delete stack damaged error: %d" : "Reading records failed error: %d", stack),
        {ReadFailureFile(stack), stack});
    return false;
  }
  return true;
}

// Lines naming single records that do not match their old index, per table.
constexpr std::size_t kMostMismatchLinesPerTable = 100;

// The names of the old indexes a record's keys are missing from: each index's
// name in the old definition (its number counted from 1 when it has none).
std::string OldIndexNames(const IsamFileSpec& definition, std::uint32_t indexes) {
  std::string names;
  for (int k = 0; k < definition.indexCount && k < 32; ++k) {
    if ((indexes >> k & 1U) == 0) continue;
    if (!names.empty()) names += ", ";
    const char* name = definition.indexes != nullptr ? definition.indexes[k].indexName : nullptr;
    names += name != nullptr && name[0] != '\0' ? std::string(name) : std::to_string(k + 1);
  }
  return names;
}

// The old set checked against its own indexes, as a pass of its own before
// the conversion opens it and in an engine instance of its own (the
// conversion's node buffers are not touched). A set that cannot be opened
// lists nothing: the conversion's own open reports it.
std::vector<isam::OldIndexMismatch> FindOldIndexMismatches(const FileSetSlot& oldSet, std::string& notWhole) {
  std::vector<isam::OldIndexMismatch> mismatches;
  const IsamFileSpec definition = oldSet.spec;
  // The set is closed in every other instance and about to be opened
  // exclusively: the pass claims it alone too and reads it without locks.
  isam::RunInOwnInstance(8, [&] {
    isam::FindOldIndexMismatches(definition, mismatches, isam::SetHolders::kHeldAlone, &notWhole);
  });
  return mismatches;
}

// One line for each record that a key of its is missing for, numbered as the
// conversion's walk numbers it; logged once the conversion holds the set, so
// that a table it cannot open shows only its open failure. The conversion
// goes on as it would without the check.
void ReportOldIndexMismatches(const TableDefinition& definition,
                              const std::vector<isam::OldIndexMismatch>& mismatches, TableRun& run) {
  std::size_t shown = 0;
  for (const isam::OldIndexMismatch& m : mismatches) {
    // A damaged index can miss every record: the first lines name records
    // to look at, one more line gives the total.
    if (shown++ == kMostMismatchLinesPerTable) {
      char total[160];
      std::snprintf(total, sizeof total, "%zu records of %s do not match their old index in all",
                    mismatches.size(), definition.table);
      LogLine(total);
      break;
    }
    char text[160];
    std::snprintf(text, sizeof text, "Record %d of %s does not match its old index ", m.record,
                  definition.table);
    LogLine(text + OldIndexNames(*definition.oldSet, m.indexes));
  }
  run.NoteOldIndexMismatches(definition.table, static_cast<std::int64_t>(mismatches.size()));
}

}  // namespace

int CountSchemaFields(const FieldSpec* schema) {
  int count = 0;
  while (schema[count].fieldName != nullptr && schema[count].fieldName[0] != '\0') ++count;
  return count;
}

std::optional<ErrorFile> NewFileOfError(std::int16_t newDataFile) {
  const int file = isam::CallerIsamErrorFile();
  if (file == newDataFile) return ErrorFile::kNewData;
  if (file > newDataFile) return ErrorFile::kNewIndex;
  return std::nullopt;
}

bool ReportRefusedRecord(TableRun& run, const char* table, const char* prefix, std::int32_t counter,
                         IsamError err, bool comment, std::optional<ErrorFile> file) {
  ErrorLine error = RefusedRecordError(err, comment);
  // Where the error does not tell the file, the engine's cell does.
  if (file && !comment && error.file == ErrorFile::kNewPair) error.file = *file;
  if (file && comment && error.file == ErrorFile::kNewCommentsPair) {
    error.file = *file == ErrorFile::kNewData ? ErrorFile::kNewCommentsData : ErrorFile::kNewCommentsIndex;
  }
  LogErrorLine(std::string(prefix) + Format(" %d not added error: %d", counter, err), error);
  if (!RefusesOnlyThisRecord(err)) return false;
  run.NoteRecordRefused(table);
  return true;
}

const ExtCreateBlock* HugeFileCreateBlocks() {
  static const ExtCreateBlock kPair[2] = {
      {.xmode = 0x40, .extensionSize = 1048576},
      {.xmode = 0x40, .extensionSize = 32768},
  };
  return kPair;
}

void SetFileSetName(FileSetSlot& slot, const char* prefix, const char* name) {
  slot.name.fill('\0');
  std::string full = std::string(prefix) + name;
  CopyToField(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(slot.name.data()), slot.name.size()),
              full);
  slot.spec.fileName = slot.name.data();
}

bool CloseNewSet(TableRun& run, FileSetSlot& slot, const char* table) {
  const IsamError err = CloseIsamFiles(&slot.spec);
  if (err != kErrNone) {
    // A set that cannot be closed whole stays open under its number, and the
    // engine's error cell names the file of the set that failed (a failed
    // write or flush of it names itself in the engine's system-file cell).
    ErrorLine error{NewFileOfError(slot.spec.openFileNumber).value_or(ErrorFile::kNewPair), err};
    error.table = table;
    LogErrorLine(Format("Closing files failed error: %d", err), error);
    return false;
  }
  run.NoteConverted(table);
  return true;
}

void BuildNewRecord(const TableDefinition& definition, std::span<const std::uint8_t> oldRecord,
                    std::span<std::uint8_t> newRecord) {
  if (definition.moves.run != nullptr) definition.moves.run(oldRecord, newRecord);
  if (definition.finishRecord != nullptr) definition.finishRecord(oldRecord, newRecord);
}

namespace {

bool ConvertTableSets(const TableDefinition& definition, TableRun& run) {
  FileSetSlot oldSlot;
  FileSetSlot newSlot;
  const OpenSets sets{oldSlot, definition.keptOpenNewSet != nullptr ? definition.keptOpenNewSet() : newSlot};
  sets.oldSet.spec = *definition.oldSet;
  sets.newSet.spec = *definition.newSet;
  SetFileSetName(sets.oldSet, "", definition.table);
  sets.oldSet.spec.fileNumber = -1;
  // The old table is read without a byte written to it, so that the pair
  // kept in the backup folder is the practice's own, bytes and time stamps,
  // and held alone while it is read: a change another program made to it
  // meanwhile would be lost when the converted files take its place. (Held
  // alone, its transfers need no range locks either.)
  for (std::uint16_t* mode : {&sets.oldSet.spec.dataFileMode, &sets.oldSet.spec.indexFileMode}) {
    *mode = static_cast<std::uint16_t>((*mode & ~kFileModeShared) | kFileModeReadOnly | kFileModeHeldAlone);
  }
  std::string oldIndexNotWhole;
  const std::vector<isam::OldIndexMismatch> mismatches =
      FindOldIndexMismatches(sets.oldSet, oldIndexNotWhole);
  const IsamError open = OpenIFile(&sets.oldSet.spec);
  std::uint64_t total = 0;
  if (open == kErrNone) GetLiveRecordCount(sets.oldSet.spec.openFileNumber, &total);
  ShowTableStart(definition.table, total);
  if (open != kErrNone) {
    const int systemCode = isam::CallerSystemCode();
    std::string systemFile = isam::CallerSystemFile();
    const ErrorFile failed = FailedOldFile(sets.oldSet, open);
    LogErrorLine(Format("OpenIFile failed error: %d", open),
                 {failed, open, false, nullptr, systemCode, std::move(systemFile)});
    if (definition.archive) run.NoteSkipped(definition.table);
    return definition.archive;
  }
  if (!oldIndexNotWhole.empty()) {
    LogLine("The old index of " + std::string(definition.table) +
            " cannot be read whole, so its records are not compared with it: " + oldIndexNotWhole);
  }
  ReportOldIndexMismatches(definition, mismatches, run);
  const std::int16_t oldFile = sets.oldSet.spec.openFileNumber;

  std::array<std::uint8_t, kTransactionTypesLength> resource{};
  if (definition.transactionTypes) {
    SetResourceKey(resource.data());
    if (GetResource(oldFile, resource.data(), resource.data(), kTransactionTypesLength,
                    kExactTypeAndNumber) == 0) {
      LogLine("Reading transaction types failed...");
      if (!definition.archive) return false;
      resource.fill(0);
      SetResourceKey(resource.data());
    }
  }

  SetFileSetName(sets.newSet, "_", definition.table);
  sets.newSet.spec.fileNumber = -1;
  DeleteTableFiles(sets.newSet.name.data());
  const IsamError create = CreateIsamFiles(&sets.newSet.spec, nullptr, nullptr,
                                           definition.ownCreateBlocks ? HugeFileCreateBlocks() : nullptr);
  if (create != kErrNone) {
    const ErrorFile failed = create == kErrDataCreateFailed || create == kErrDataExists ? ErrorFile::kNewData
                             : create == kErrIndexCreateFailed || create == kErrIndexExists
                                 ? ErrorFile::kNewIndex
                                 : ErrorFile::kNewPair;
    LogErrorLine(Format("Create failed error: %d", create), {failed, create});
    return false;
  }
  const std::int16_t newFile = sets.newSet.spec.openFileNumber;

  const IsamError schema =
      PutRecordSchema(newFile, definition.newSchema, CountSchemaFields(definition.newSchema));
  if (schema != kErrNone) {
    LogErrorLine(Format("Storing record schema failed error: %d", schema), {ErrorFile::kNewData, schema});
    CloseAfterFailure(sets);
    return false;
  }

  if (definition.transactionTypes) {
    SetResourceKey(resource.data());
    if (AddResource(newFile, resource.data(), kTransactionTypesLength) != kErrNone) {
      const int code = isam::CallerSystemCode();
      LogErrorLine(Format("Add transaction types %d", code), {ErrorFile::kNewData, code, true});
      CloseAfterFailure(sets);
      return false;
    }
  }

  for (const IndexConditionSpec& condition : definition.conditions) {
    const auto index = static_cast<std::int16_t>(newFile + condition.index);
    if (SetIndexCondition(index, condition.text) != kErrNone) {
      const int code = isam::CallerSystemCode();
      LogErrorLine(Format("Update conditional index: %d", code), {ErrorFile::kNewIndex, code, true});
      CloseAfterFailure(sets);
      return false;
    }
  }

  if (!CopyRecords(definition, sets, run)) {
    CloseAfterFailure(sets);
    return false;
  }

  if (definition.beforeClose != nullptr && !definition.beforeClose(run)) {
    CloseAfterFailure(sets);
    return false;
  }
  CloseIsamFiles(&sets.oldSet.spec);
  if (definition.keptOpenNewSet == nullptr && !CloseNewSet(run, sets.newSet, definition.table)) return false;
  LogLine(definition.endMessage);
  return true;
}

}  // namespace

bool ConvertTable(const TableDefinition& definition, TableRun& run) {
  LogLine(definition.startMessage);
  const bool converted = ConvertTableSets(definition, run);
  if (!converted && definition.afterFailure != nullptr) definition.afterFailure();
  return converted;
}
