// Finding records: by key (the five find modes, with a whole or a partial
// key), the last and the previous record in key order and in physical
// order, and the current record read again.
//
// The cursor of a read in key order is the index's current key (the key
// value of the current record, duplicate suffix included, so that it names
// one entry): the next record is the one of the first key above it, the
// previous one that of the last key below it. A cursor kept as a value, not
// as a place in a node, stays right whatever this or another process added
// or deleted since. The cursor of a physical read is the current position.
//
// A key found names a record that another process may have deleted or
// changed since: the record is locked (in a lock mode) and read, and when
// it no longer carries the key the walk goes on from that key in its own
// direction.
#include <algorithm>
#include <cstring>

#include "index/index.h"
#include "index/report.h"
#include "isam/gate.h"
#include "isam/instance.h"
#include "isam/isam_keys.h"
#include "isam/isam_tables.h"
#include "isam/key_assembly.h"
#include "isam/record_internal.h"
#include "isam/record_ops.h"
#include "storage/engine_core.h"
#include "storage/files.h"
#include "storage/locks.h"
#include "storage/records.h"

namespace isam {
namespace {

using records::Direction;
using records::KeyBuffer;
using records::KeySearch;

// The read of one record of `pos` for a key-order step: locked first when
// the lock mode asks, then read; answers kErrRecordKeyGone when the record
// no longer carries `key` in the index (its new lock given back).
IsamError ReadKeyedRecord(int indexFile, int dataFile, storage::FileControlBlock& fcb, std::uint64_t pos,
                          const std::uint8_t* key, std::uint8_t* record) {
  const IsamEntry& ix = Tables().entries[static_cast<std::size_t>(indexFile)];
  const bool heldBefore = records::Kept(dataFile, pos);
  if (const IsamError err = records::LockRecordIfAsked(fcb, dataFile, pos)) return err;
  IsamError err = storage::ReadRecord(dataFile, pos, record);
  const std::size_t length = fcb.header.datlen();
  KeyBuffer built;
  int len = 0;
  if (err == kErrNone && (records::HasMark(record, length) ||
                          AssembleIndexKey(indexFile, std::span<const std::uint8_t>(record, length), pos,
                                           built, len) != kErrNone ||
                          len == 0 || std::memcmp(built.data(), key, ix.keyLength) != 0)) {
    err = kErrRecordKeyGone;
  }
  if (err != kErrNone && !heldBefore) ReleaseLock(dataFile, pos);
  return err;
}

}  // namespace

IsamError records::SettleOnKey(int indexFile, std::uint64_t pos, KeyBuffer& found, const KeySearch& search,
                               std::uint8_t* record) {
  IsamTables& t = Tables();
  IsamEntry& ix = t.entries[static_cast<std::size_t>(indexFile)];
  const int dataFile = ix.dataFileNumber;
  IsamEntry& data = t.entries[static_cast<std::size_t>(dataFile)];
  storage::FileControlBlock* fcb = storage::GetControlBlock(dataFile);
  if (fcb == nullptr) return storage::Core().errorCode;
  KeyBuffer previous;
  for (;;) {
    if (pos == 0) {
      const IsamError err = storage::Core().errorCode;
      return err != kErrNone ? err : kErrNoMoreRecords;
    }
    if (search.prefix > 0 && std::memcmp(found.data(), search.bound, search.prefix) != 0) {
      return kErrNoMoreRecords;
    }
    const IsamError err = ReadKeyedRecord(indexFile, dataFile, *fcb, pos, found.data(), record);
    if (err == kErrNone) break;
    if (err != kErrRecordKeyGone) return err;
    std::memcpy(previous.data(), found.data(), ix.keyLength);
    storage::Core().errorCode = kErrNone;
    const bool forward = search.direction == Direction::kForward;
    pos = idx::FindKey(indexFile, previous.data(), forward ? idx::FindMode::kGreater : idx::FindMode::kLess,
                       found.data());
    // Keys come in strict order; anything else is a damaged index, and
    // following it could go round for ever.
    const int order = std::memcmp(found.data(), previous.data(), ix.keyLength);
    if (pos != 0 && (forward ? order <= 0 : order >= 0)) {
      return static_cast<IsamError>(idx::ReportIndexError(
          indexFile, "Key order broken during a read in key order", 0, kErrCorruptIndex));
    }
  }
  const std::size_t length = fcb->header.datlen();
  records::SetCurrentRecord(dataFile, data, std::span<const std::uint8_t>(record, length), pos);
  std::memcpy(ix.currentKey.data(), found.data(), ix.keyLength);
  ix.currentKeyLength = ix.keyLength;
  std::memcpy(t.currentKey.data(), found.data(), ix.keyLength);
  return kErrNone;
}

namespace {

// The open index `fileNumber` (an index of an open set): 0, or the error.
IsamError CheckIndex(int fileNumber, IsamEntry*& ix) {
  storage::FileControlBlock* fcb = nullptr;
  if (const IsamError err = records::CheckOpenFile(fileNumber, ix, fcb)) return err;
  if (ix->kind != EntryKind::kIndex) return kErrWrongFileKind;
  return kErrNone;
}

// The number of key bytes of the index's first `segments` segments (0, or
// at least as many as it has: all of them, without the duplicate suffix).
std::size_t PrefixBytes(int indexFile, int segments) {
  const SegmentList& list = Tables().segments[static_cast<std::size_t>(indexFile)];
  std::size_t bytes = 0;
  int n = 0;
  for (const KeySegmentSpec& s : list) {
    if (s.offset == -1 || (segments > 0 && n == segments)) break;
    bytes += s.length;
    ++n;
  }
  return bytes;
}

IsamError FindInside(std::int16_t indexFile, const std::uint8_t* key, std::int16_t segments,
                     std::int16_t mode, std::uint8_t* record) {
  ClearIsamError();
  IsamEntry* ix = nullptr;
  if (const IsamError err = CheckIndex(indexFile, ix)) return records::Fail(err, indexFile);
  if (key == nullptr || record == nullptr) return records::Fail(kErrNullBuffer, indexFile);
  if (segments < 0) return records::Fail(kErrBadFindMode, indexFile);
  idx::FindMode treeMode = idx::FindMode::kEqual;
  switch (mode) {
    case kFindEqual:
    case kFindGreaterEqual:
      treeMode = idx::FindMode::kGreaterEqual;
      break;
    case kFindGreater:
      treeMode = idx::FindMode::kGreater;
      break;
    case kFindLessEqual:
      treeMode = idx::FindMode::kLessEqual;
      break;
    case kFindLess:
      treeMode = idx::FindMode::kLess;
      break;
    default:
      return records::Fail(kErrBadFindMode, indexFile);
  }
  // The caller's key in stored form; the bytes behind a partial key are the
  // lowest or the highest possible, so that every key beginning with it lies
  // on the right side of the bound.
  const std::size_t keyLength = ix->keyLength;
  const std::size_t prefix = std::min<std::size_t>(PrefixBytes(indexFile, segments), keyLength);
  KeyBuffer target;
  std::memcpy(target.data(), key, prefix);
  std::fill(target.begin() + static_cast<std::ptrdiff_t>(prefix),
            target.begin() + static_cast<std::ptrdiff_t>(keyLength), std::uint8_t{0});
  if (const IsamError err = TransformTargetKeyInside(indexFile, target.data(), 0)) return err;
  const bool highBound = mode == kFindGreater || mode == kFindLessEqual;
  std::fill(target.begin() + static_cast<std::ptrdiff_t>(prefix),
            target.begin() + static_cast<std::ptrdiff_t>(keyLength),
            highBound ? std::uint8_t{0xFF} : std::uint8_t{0x00});

  KeySearch search;
  search.direction =
      (mode == kFindLess || mode == kFindLessEqual) ? Direction::kBackward : Direction::kForward;
  if (mode == kFindEqual) {
    search.prefix = prefix;
    search.bound = target.data();
  }
  IsamError answer = kErrNone;
  for (int attempt = 0; attempt < records::ReadRetries(); ++attempt) {
    storage::Core().errorCode = kErrNone;
    KeyBuffer found;
    const std::uint64_t pos = idx::FindKey(indexFile, target.data(), treeMode, found.data());
    answer = records::SettleOnKey(indexFile, pos, found, search, record);
    if (answer != kErrRecordChanged) break;
  }
  return records::ReadAnswer(answer, indexFile);
}

// Last (from the end) or previous (before the current key) in key order.
IsamError KeyStepBack(int indexFile, bool last, std::uint8_t* record) {
  IsamTables& t = Tables();
  IsamEntry& ix = t.entries[static_cast<std::size_t>(indexFile)];
  IsamEntry& data = t.entries[static_cast<std::size_t>(ix.dataFileNumber)];
  KeyBuffer bound;
  idx::FindMode mode = idx::FindMode::kLess;
  if (last) {
    std::fill(bound.begin(), bound.end(), std::uint8_t{0xFF});
    mode = idx::FindMode::kLessEqual;
  } else {
    records::BuildPendingKeys(ix.dataFileNumber, data);
    if (ix.currentKeyLength == 0) return kErrNoCurrentRecord;
    std::memcpy(bound.data(), ix.currentKey.data(), ix.keyLength);
  }
  storage::Core().errorCode = kErrNone;
  KeyBuffer found;
  const std::uint64_t pos = idx::FindKey(indexFile, bound.data(), mode, found.data());
  KeySearch search;
  search.direction = Direction::kBackward;
  return records::SettleOnKey(indexFile, pos, found, search, record);
}

// The record at `pos` read (locked first when the lock mode asks) and made
// current; `goneAnswer` when the slot holds no record any more (a lock taken
// for it given back).
IsamError ReadCurrent(int dataFile, IsamEntry& data, storage::FileControlBlock& fcb, std::uint64_t pos,
                      IsamError goneAnswer, std::uint8_t* record) {
  const bool heldBefore = records::Kept(dataFile, pos);
  if (const IsamError err = records::LockRecordIfAsked(fcb, dataFile, pos)) return err;
  const IsamError err = storage::ReadRecord(dataFile, pos, record);
  const std::size_t length = fcb.header.datlen();
  const bool gone = err == kErrNone && records::HasMark(record, length);
  if ((err != kErrNone || gone) && !heldBefore) ReleaseLock(dataFile, pos);
  if (err != kErrNone) return err;
  if (gone) return goneAnswer;
  records::SetCurrentRecord(dataFile, data, std::span<const std::uint8_t>(record, length), pos);
  return kErrNone;
}

// Last (from the end) or previous (before the current position) in physical
// order.
IsamError PhysicalStepBack(int dataFile, IsamEntry& data, storage::FileControlBlock& fcb, bool last,
                           std::uint8_t* record) {
  if (!last && data.currentPosition == 0) return kErrNoCurrentRecord;
  std::uint64_t pos = 0;
  const IsamError found = storage::FindLiveSlotBefore(dataFile, last ? 0 : data.currentPosition, pos);
  if (found == kErrEndOfFile) return kErrNoMoreRecords;
  if (found != kErrNone) return found;
  return ReadCurrent(dataFile, data, fcb, pos, kErrRecordChanged, record);
}

// The current record of the set `fileNumber` belongs to, read again (locked
// first in a lock mode): kErrNoCurrentRecord when there is none or it was
// deleted since.
IsamError CurrentStep(int dataFile, IsamEntry& data, storage::FileControlBlock& fcb, std::uint8_t* record) {
  const std::uint64_t pos = data.currentPosition;
  if (pos == 0) return kErrNoCurrentRecord;
  return ReadCurrent(dataFile, data, fcb, pos, kErrNoCurrentRecord, record);
}

enum class Step { kLast, kPrevious, kCurrent };

IsamError StepInside(std::int16_t fileNumber, std::uint8_t* record, Step step) {
  ClearIsamError();
  if (!records::Started()) return records::Fail(kErrNotStarted, fileNumber);
  IsamEntry* entry = nullptr;
  storage::FileControlBlock* opened = nullptr;
  if (const IsamError err = records::CheckOpenFile(fileNumber, entry, opened))
    return records::Fail(err, fileNumber);
  if (record == nullptr) return records::Fail(kErrNullBuffer, fileNumber);
  const int dataFile = entry->kind == EntryKind::kDataFile ? fileNumber : entry->dataFileNumber;
  IsamEntry& data = Tables().entries[static_cast<std::size_t>(dataFile)];
  storage::FileControlBlock* fcb = storage::GetControlBlock(dataFile);
  if (fcb == nullptr) return records::Fail(storage::Core().errorCode, fileNumber);
  IsamError answer = kErrNone;
  for (int attempt = 0; attempt < records::ReadRetries(); ++attempt) {
    if (step == Step::kCurrent) {
      answer = CurrentStep(dataFile, data, *fcb, record);
    } else if (entry->kind == EntryKind::kDataFile) {
      answer = PhysicalStepBack(dataFile, data, *fcb, step == Step::kLast, record);
    } else {
      answer = KeyStepBack(fileNumber, step == Step::kLast, record);
    }
    if (answer != kErrRecordChanged) break;
  }
  return records::ReadAnswer(answer, fileNumber);
}

IsamError UnlockInside(std::int16_t fileNumber) {
  ClearIsamError();
  IsamEntry* entry = nullptr;
  storage::FileControlBlock* opened = nullptr;
  if (const IsamError err = records::CheckOpenFile(fileNumber, entry, opened))
    return records::Fail(err, fileNumber);
  const int dataFile = entry->kind == EntryKind::kDataFile ? fileNumber : entry->dataFileNumber;
  const std::uint64_t pos = Tables().entries[static_cast<std::size_t>(dataFile)].currentPosition;
  if (pos == 0) return records::Fail(kErrNoCurrentRecord, fileNumber);
  if (const IsamError err = ReleaseLock(dataFile, pos)) return records::Fail(err, dataFile);
  return kErrNone;
}

}  // namespace
}  // namespace isam

IsamError FindIsamRecord(std::int16_t indexFileNumber, const std::uint8_t* key, std::int16_t segments,
                         std::int16_t mode, std::uint8_t* record) {
  return isam::GatedCall(isam::fn::kFindIsamRecord,
                         [&] { return isam::FindInside(indexFileNumber, key, segments, mode, record); });
}

IsamError LastIsamRecord(std::int16_t fileNumber, std::uint8_t* record) {
  return isam::GatedCall(isam::fn::kLastIsamRecord,
                         [&] { return isam::StepInside(fileNumber, record, isam::Step::kLast); });
}

IsamError PreviousIsamRecord(std::int16_t fileNumber, std::uint8_t* record) {
  return isam::GatedCall(isam::fn::kPreviousIsamRecord,
                         [&] { return isam::StepInside(fileNumber, record, isam::Step::kPrevious); });
}

IsamError CurrentIsamRecord(std::int16_t fileNumber, std::uint8_t* record) {
  return isam::GatedCall(isam::fn::kCurrentIsamRecord,
                         [&] { return isam::StepInside(fileNumber, record, isam::Step::kCurrent); });
}

IsamError UnlockIsamRecord(std::int16_t fileNumber) {
  return isam::GatedCall(isam::fn::kUnlockIsamRecord, [&] { return isam::UnlockInside(fileNumber); });
}
