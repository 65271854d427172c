// Key assembly for an index of an open set: the ISAM table's view of the
// index handed to AssembleKey.
#include <algorithm>

#include "isam/gate.h"
#include "isam/index_conditions.h"
#include "isam/instance.h"
#include "storage/errors.h"
#include "isam/isam_tables.h"
#include "isam/key_assembly.h"
#include "isam/schema.h"
#include "storage/engine_core.h"
#include "storage/files.h"

namespace isam {
namespace {

// Byte 3 of the stored schema's field-type image is its pad byte.
constexpr std::size_t kSchemaPadByteOffset = 3;

// What the ISAM table knows of index `indexFileNumber` for its key assembly.
KeyAssemblyInput InputOf(const IsamTables& t, int indexFileNumber) {
  const IsamEntry& e = t.entries[static_cast<std::size_t>(indexFileNumber)];
  const IsamEntry& data = t.entries[static_cast<std::size_t>(e.dataFileNumber)];
  KeyAssemblyInput in;
  in.segments = t.segments[static_cast<std::size_t>(indexFileNumber)];
  in.nullKeyMode = e.nullKeyMode;
  in.emptyChar = e.emptyChar;
  in.duplicates = e.duplicates == 1;
  in.huge = e.huge;
  in.collatingTable = e.collatingTable;
  const std::span<const std::uint8_t> schema = LoadedSchema(e.dataFileNumber);
  in.padByte = schema.size() > kSchemaPadByteOffset ? schema[kSchemaPadByteOffset] : 0x20;
  in.schemaTypes = schema;
  in.serialOffset = data.serialOffset;
  in.serialLength = data.serialLength;
  return in;
}

// The key plan of index `indexFileNumber`, worked out again from InputOf
// when the schemas or the instance changed since (a new set-up of the index
// starts without one).
const KeyPlan& CurrentKeyPlan(IsamTables& t, int indexFileNumber, IsamEntry& e) {
  const std::uint64_t generation = SchemaGeneration();
  const void* instance = CurrentInstance();
  if (e.keyPlanGeneration != generation || e.keyPlanInstance != instance) {
    PlanKey(InputOf(t, indexFileNumber), e.keyPlan);
    e.keyPlanGeneration = generation;
    e.keyPlanInstance = instance;
  }
  return e.keyPlan;
}

// The index of an open set named by `indexFileNumber`, or the error that
// says why there is none.
IsamError FindOpenIndex(std::int16_t indexFileNumber, const IsamEntry*& entry) {
  IsamTables& t = Tables();
  if (indexFileNumber < 0 || indexFileNumber >= static_cast<int>(t.entries.size()))
    return kErrIndexOutOfRange;
  const IsamEntry& e = t.entries[static_cast<std::size_t>(indexFileNumber)];
  if (e.kind != EntryKind::kIndex) {
    return storage::GetControlBlock(indexFileNumber) == nullptr ? storage::Core().errorCode
                                                                : kErrWrongFileKind;
  }
  if (storage::GetControlBlock(e.dataFileNumber) == nullptr) return storage::Core().errorCode;
  entry = &e;
  return kErrNone;
}

}  // namespace

IsamError TransformTargetKeyInside(std::int16_t indexFileNumber, std::uint8_t* key, std::uint64_t position) {
  ClearIsamError();
  const IsamEntry* e = nullptr;
  IsamError err = key == nullptr ? kErrNullBuffer : FindOpenIndex(indexFileNumber, e);
  if (err == kErrNone) {
    const EngineInstance* inst = CurrentInstance();
    // The caller's key is already in stored form.
    if (inst != nullptr && (inst->userProfile & kProfileRawTargetKeys) != 0) return kErrNone;
    int keyLength = 0;
    err = TransformKey(InputOf(Tables(), indexFileNumber), std::span<std::uint8_t>(key, e->keyLength),
                       position, keyLength);
  }
  if (err != kErrNone) {
    SetIsamError(err, indexFileNumber);
    return storage::SetError(err);
  }
  return kErrNone;
}

namespace {

// The key of `record` in the index `e` (number `indexFileNumber`) of an open
// set: by its plan, or where the plan cannot answer by AssembleKey. Inlined
// into its two callers: every key of every record passes here.
[[gnu::always_inline]] inline IsamError AssembleEntryKey(IsamTables& t, int indexFileNumber, IsamEntry& e,
                                                         std::span<const std::uint8_t> record,
                                                         std::uint64_t position, std::span<std::uint8_t> key,
                                                         int& keyLength) {
  if (key.size() > e.keyLength) key = key.first(e.keyLength);
  const KeyPlan& plan = CurrentKeyPlan(t, indexFileNumber, e);
  if (AssemblePlannedKey(plan, record, position, key, keyLength)) return kErrNone;
  return AssembleKey(InputOf(t, indexFileNumber), record, position, key, keyLength);
}

}  // namespace

// Builds the key without the index condition and without touching the error
// cells (the current keys of a read, the undo of an add).
IsamError AssembleIndexKey(int indexFileNumber, std::span<const std::uint8_t> record, std::uint64_t position,
                           std::span<std::uint8_t> key, int& keyLength) {
  keyLength = 0;
  IsamTables& t = Tables();
  if (indexFileNumber < 0 || indexFileNumber >= static_cast<int>(t.entries.size())) {
    return kErrIndexOutOfRange;
  }
  IsamEntry& e = t.entries[static_cast<std::size_t>(indexFileNumber)];
  if (e.kind != EntryKind::kIndex) return kErrWrongFileKind;
  return AssembleEntryKey(t, indexFileNumber, e, record, position, key, keyLength);
}

IsamError BuildKey(std::int16_t indexFileNumber, std::span<const std::uint8_t> record, std::uint64_t position,
                   std::span<std::uint8_t> key, int& keyLength) {
  keyLength = 0;
  IsamTables& t = Tables();
  if (indexFileNumber < 0 || indexFileNumber >= static_cast<int>(t.entries.size())) {
    SetIsamError(kErrIndexOutOfRange, indexFileNumber);
    return storage::SetError(kErrIndexOutOfRange);
  }
  IsamEntry& e = t.entries[static_cast<std::size_t>(indexFileNumber)];
  if (e.kind != EntryKind::kIndex) {
    const IsamError err =
        storage::GetControlBlock(indexFileNumber) == nullptr ? storage::Core().errorCode : kErrWrongFileKind;
    SetIsamError(err, indexFileNumber);
    return storage::SetError(err);
  }
  if (storage::GetControlBlock(e.dataFileNumber) == nullptr) {
    const IsamError err = storage::Core().errorCode;
    SetIsamError(err, indexFileNumber);
    return err;
  }
  if (e.hasCondition || e.hasMemoryCondition) {
    // The index condition comes before any segment is copied: a false
    // condition means no key in this index.
    if (LoadedSchema(e.dataFileNumber).empty()) {
      SetIsamError(kErrConditionNeedsSchema, indexFileNumber);
      return storage::SetError(kErrConditionNeedsSchema);
    }
    ConditionAnswer answer = ConditionAnswer::kNoCondition;
    const IsamError err = e.hasMemoryCondition
                              ? TestMemoryCondition(indexFileNumber, record, answer, position)
                              : TestIndexCondition(e.dataFileNumber, e.indexNumber, record, answer, position);
    if (err != kErrNone) {
      SetIsamError(err, indexFileNumber);
      return storage::SetError(err);
    }
    if (answer == ConditionAnswer::kFalse) return kErrNone;
  }
  const IsamError err = AssembleEntryKey(t, indexFileNumber, e, record, position, key, keyLength);
  if (err != kErrNone) {
    SetIsamError(err, indexFileNumber);
    return storage::SetError(err);
  }
  return kErrNone;
}

const KeyPlan* IndexKeyPlan(std::int16_t indexFileNumber, std::size_t& keyLength) {
  IsamTables& t = Tables();
  if (indexFileNumber < 0 || indexFileNumber >= static_cast<int>(t.entries.size())) return nullptr;
  IsamEntry& e = t.entries[static_cast<std::size_t>(indexFileNumber)];
  if (e.kind != EntryKind::kIndex || e.hasCondition || e.hasMemoryCondition) return nullptr;
  if (storage::GetControlBlock(e.dataFileNumber) == nullptr) return nullptr;
  keyLength = e.keyLength;
  return &CurrentKeyPlan(t, indexFileNumber, e);
}

}  // namespace isam

IsamError TransformTargetKey(std::int16_t indexFileNumber, std::uint8_t* key, std::uint64_t position) {
  return isam::GatedCall(isam::fn::kTransformTargetKey,
                         [&] { return isam::TransformTargetKeyInside(indexFileNumber, key, position); });
}
