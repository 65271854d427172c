#include "convert/table_conversion.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "convert/progress.h"
#include "convert/run.h"
#include "convert/run_summary.h"
#include "convert/text_field.h"
#include "isam/isam.h"
#include "platform/le.h"
#include "storage/header.h"

// systemCode of the calling thread's engine instance, -1 without one (isam/
// instance.h, which the umbrella header does not expose yet).
namespace isam {
int CallerSystemCode();
}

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
  le::Store32(image, kTransactionTypesType);
  le::Store32(image + 4, kTransactionTypesNumber);
}

// Both sets of a table that failed after its new set was created: closed,
// results ignored (the table is not converted either way).
void CloseAfterFailure(const TableConversion& c) {
  CloseIsamFiles(&c.oldSet->spec);
  CloseIsamFiles(&c.newSet->spec);
}

// The walk over the old data file; false when a record could not be written
// or the old file could not be read to its end.
bool CopyRecords(const TableConversion& c, std::int16_t oldFile, std::int16_t newFile) {
  assert(c.oldSet->spec.recordLength <= kMaxOldRecordLength);
  assert(c.newSet->spec.recordLength <= kMaxNewRecordLength);
  assert(c.build != nullptr || c.oldSet->spec.recordLength == c.newSet->spec.recordLength);
  std::array<std::uint8_t, kMaxOldRecordLength> oldBuffer{};
  std::array<std::uint8_t, kMaxNewRecordLength> newBuffer{};
  const std::span<std::uint8_t> oldRecord(oldBuffer.data(), c.oldSet->spec.recordLength);
  const std::span<std::uint8_t> newRecord(newBuffer.data(), c.newSet->spec.recordLength);

  std::int32_t counter = 0;
  IsamError read = FirstIsamRecord(oldFile, oldRecord.data());
  while (read == kErrNone) {
    const std::int32_t current = counter++;
    ShowRecordCount(current);
    if (ConversionCancelled()) return false;
    if (c.beforeAdd != nullptr && !c.beforeAdd(oldRecord, current)) return false;
    std::uint8_t* added = oldRecord.data();
    if (c.build != nullptr) {
      std::fill(newRecord.begin(), newRecord.end(), std::uint8_t{0});
      c.build(oldRecord, newRecord);
      added = newRecord.data();
    }
    const IsamError add = AddIsamRecord(newFile, added);
    if (add != kErrNone && !ReportRefusedRecord("Record", current, add)) return false;
    read = NextIsamRecord(oldFile, oldRecord.data());
  }
  if (read != kErrNoMoreRecords) {
    LogLine(Format("Reading records failed error: %d", read));
    return false;
  }
  // Every live record the old header counts must have been read: fewer
  // means records the walk could not reach, more a header that is behind.
  std::uint64_t headerCount = 0;
  if (const IsamError count = GetLiveRecordCount(oldFile, &headerCount); count != kErrNone) {
    LogLine(Format("Reading records failed error: %d", count));
    return false;
  }
  if (headerCount != static_cast<std::uint64_t>(counter)) {
    char text[160];
    std::snprintf(text, sizeof text, "Record count mismatch: %llu in the header, %d read",
                  static_cast<unsigned long long>(headerCount), counter);
    LogLine(text);
    return false;
  }
  // The walk does not follow the delete stack; a damaged one (a loop, a link
  // out of the file, a slot without its mark) is damage all the same.
  if (const IsamError stack = CheckDeletedRecords(oldFile, nullptr); stack != kErrNone) {
    LogLine(Format("Delete stack damaged error: %d", stack));
    return false;
  }
  return true;
}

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
std::vector<isam::OldIndexMismatch> FindOldIndexMismatches(const TableConversion& c) {
  std::vector<isam::OldIndexMismatch> mismatches;
  const IsamFileSpec definition = c.oldSet->spec;
  isam::RunInOwnInstance(8, [&] { isam::FindOldIndexMismatches(definition, mismatches); });
  return mismatches;
}

// One line for each record that a key of its is missing for, numbered as the
// conversion's walk numbers it; logged once the conversion holds the set, so
// that a table it cannot open shows only its open failure. The conversion
// goes on as it would without the check.
void ReportOldIndexMismatches(const TableConversion& c, const std::vector<isam::OldIndexMismatch>& mismatches) {
  for (const isam::OldIndexMismatch& m : mismatches) {
    char text[160];
    std::snprintf(text, sizeof text, "Record %d of %s does not match its old index ", m.record, c.table);
    LogLine(text + OldIndexNames(c.oldSet->spec, m.indexes));
    NoteOldIndexMismatch();
  }
}

}  // namespace

int CountSchemaFields(const FieldSpec* schema) {
  int count = 0;
  while (schema[count].fieldName != nullptr && schema[count].fieldName[0] != '\0') ++count;
  return count;
}

bool ReportRefusedRecord(const char* prefix, std::int32_t counter, IsamError err) {
  LogLine(std::string(prefix) + Format(" %d not added error: %d", counter, err));
  if (!RefusesOnlyThisRecord(err)) return false;
  NoteRecordRefused();
  return true;
}

const storage::ExtCreateBlock* HugeFileCreateBlocks() {
  static const storage::ExtCreateBlock kPair[2] = {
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

bool CloseNewSet(FileSetSlot& slot, const char* table) {
  const IsamError err = CloseIsamFiles(&slot.spec);
  if (err != kErrNone) {
    LogLine(Format("Closing files failed error: %d", err));
    return false;
  }
  NoteTableConverted(table);
  return true;
}

bool ConvertTable(const TableConversion& c) {
  LogLine(c.startMessage);

  c.oldSet->spec = *c.oldDefinition;
  c.newSet->spec = *c.newDefinition;
  SetFileSetName(*c.oldSet, "", c.table);
  c.oldSet->spec.fileNumber = -1;
  // The old table is held alone while it is read: a change another program
  // made to it meanwhile would be lost when the converted files take its
  // place. (Held alone, its transfers need no range locks either.)
  constexpr auto kNotShared = static_cast<std::uint16_t>(~storage::kModeShared);
  c.oldSet->spec.dataFileMode &= kNotShared;
  c.oldSet->spec.indexFileMode &= kNotShared;
  const std::vector<isam::OldIndexMismatch> mismatches = FindOldIndexMismatches(c);
  const IsamError open = OpenIFile(&c.oldSet->spec);
  std::uint64_t total = 0;
  if (open == kErrNone) GetLiveRecordCount(c.oldSet->spec.openFileNumber, &total);
  ShowTableStart(c.table, total);
  if (open != kErrNone) {
    LogLine(Format("OpenIFile failed error: %d", open));
    return c.archive;
  }
  ReportOldIndexMismatches(c, mismatches);
  const std::int16_t oldFile = c.oldSet->spec.openFileNumber;

  std::array<std::uint8_t, kTransactionTypesLength> resource{};
  if (c.transactionTypes) {
    SetResourceKey(resource.data());
    if (GetResource(oldFile, resource.data(), resource.data(), kTransactionTypesLength,
                    kExactTypeAndNumber) == 0) {
      LogLine("Reading transaction types failed...");
      if (!c.archive) return false;
      resource.fill(0);
      SetResourceKey(resource.data());
    }
  }

  SetFileSetName(*c.newSet, "_", c.table);
  c.newSet->spec.fileNumber = -1;
  DeleteTableFiles(c.newSet->name.data());
  const IsamError create = CreateIsamFiles(&c.newSet->spec, nullptr, nullptr,
                                           c.ownCreateBlocks ? HugeFileCreateBlocks() : nullptr);
  if (create != kErrNone) {
    LogLine(Format("Create failed error: %d", create));
    return false;
  }
  const std::int16_t newFile = c.newSet->spec.openFileNumber;

  const IsamError schema = PutRecordSchema(newFile, c.schema, CountSchemaFields(c.schema));
  if (schema != kErrNone) {
    LogLine(Format("Storing record schema failed error: %d", schema));
    CloseAfterFailure(c);
    return false;
  }

  if (c.transactionTypes) {
    SetResourceKey(resource.data());
    if (AddResource(newFile, resource.data(), kTransactionTypesLength) != kErrNone) {
      LogLine(Format("Add transaction types %d", isam::CallerSystemCode()));
      CloseAfterFailure(c);
      return false;
    }
  }

  for (const IndexConditionSpec& condition : c.conditions) {
    const auto index = static_cast<std::int16_t>(newFile + condition.index);
    if (SetIndexCondition(index, condition.text) != kErrNone) {
      LogLine(Format("Update conditional index: %d", isam::CallerSystemCode()));
      CloseAfterFailure(c);
      return false;
    }
  }

  if (!CopyRecords(c, oldFile, newFile)) {
    CloseAfterFailure(c);
    return false;
  }

  if (c.beforeClose != nullptr && !c.beforeClose()) {
    CloseAfterFailure(c);
    return false;
  }
  CloseIsamFiles(&c.oldSet->spec);
  if (!c.keepNewSetOpen && !CloseNewSet(*c.newSet, c.table)) return false;
  LogLine(c.endMessage);
  return true;
}
