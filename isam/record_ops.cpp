#include "isam/record_ops.h"

#include <array>
#include <cstring>
#include <vector>

#include "index/report.h"
#include "isam/gate.h"
#include "isam/instance.h"
#include "storage/errors.h"
#include "isam/isam_keys.h"
#include "isam/isam_tables.h"
#include "isam/record_internal.h"
#include "isam/key_assembly.h"
#include "platform/le.h"
#include "storage/engine_core.h"
#include "storage/file_io.h"
#include "storage/files.h"
#include "storage/locks.h"
#include "storage/records.h"
#include "storage/resources.h"

namespace isam {
namespace records {

using KeyBuffer = std::array<std::uint8_t, kMaxKeyBytes>;

// A request for this mode changes nothing and returns the current mode, negated.
constexpr std::int16_t kLockQuery = 128;
// Comes combined with a mode number, so it is masked off before the number is looked at and is
// kept separately in the tables.
constexpr std::uint16_t kLockCompanionFlag = 0x0200;

bool Started() {
  const EngineInstance* inst = CurrentInstance();
  return inst != nullptr && inst->isamStarted;
}

// A retry count of zero or less in the instance counts as not set and gives the default, so the
// read loop runs at least once with any positive default.
int ReadRetries() {
  const EngineInstance* inst = CurrentInstance();
  return inst != nullptr && inst->readRetries > 0 ? inst->readRetries : kDefaultReadRetries;
}

// The modes in which reads and adds take record locks. Modes 0 and 5 are not among them: mode 5
// takes no new locks but leaves those already held in place.
bool IsLockMode(int mode) {
  switch (mode) {
    case 2:
    case 3:
    case 4:
    case 11:
    case 12:
    case 13:
      return true;
    default:
      return false;
  }
}

// Null for a number outside the table. A number inside it may still belong to a closed or unused
// entry, so callers check kind and state themselves.
IsamEntry* EntryOf(int fileNumber) {
  IsamTables& t = Tables();
  if (fileNumber < 0 || fileNumber >= static_cast<int>(t.entries.size())) return nullptr;
  return &t.entries[static_cast<std::size_t>(fileNumber)];
}

// Puts the error in both places a caller may look, the storage layer's cell and the ISAM cells
// with the file number, and returns it so that a check can end in one statement.
IsamError Fail(IsamError err, int fileNumber) {
  storage::Core().errorCode = err;
  SetIsamError(err, fileNumber);
  return err;
}

// The data file of an ISAM operation: open in the ISAM table, else the file
// layer's error for the number (48 for an index).
IsamError CheckDataFile(int fileNumber, IsamEntry*& data, storage::FileControlBlock*& fcb) {
  data = EntryOf(fileNumber);
  fcb = storage::GetControlBlock(fileNumber);
  // Without a control block the storage layer's own error says why, and it is passed on unchanged.
  if (fcb == nullptr) return storage::Core().errorCode;
  if (data == nullptr || data->kind != EntryKind::kDataFile || data->state != EntryState::kOpen) {
    // An index is reported as the wrong kind of file even if the ISAM table does not list it as
    // open, so a mistaken number is told apart from a data file that is not open.
    return fcb->IsIndex() || (data != nullptr && data->kind == EntryKind::kIndex) ? kErrWrongFileKind
                                                                                  : kErrNotOpen;
  }
  return kErrNone;
}

IsamError CheckOpenFile(int fileNumber, IsamEntry*& entry, storage::FileControlBlock*& fcb) {
  entry = EntryOf(fileNumber);
  fcb = storage::GetControlBlock(fileNumber);
  if (fcb == nullptr) return storage::Core().errorCode;
  if (entry == nullptr || entry->state != EntryState::kOpen || entry->kind == EntryKind::kNone) {
    return kErrNotOpen;
  }
  return kErrNone;
}

IsamError ReadAnswer(IsamError answer, int fileNumber) {
  if (answer != kErrNone) {
    SetIsamError(answer, fileNumber);
    if (storage::Core().errorCode == kErrNone && answer != kErrNoMoreRecords) {
      storage::Core().errorCode = answer;
    }
  }
  return answer;
}

// True when the ISAM tables hold the lock of (file, position).
bool Kept(int fileNumber, std::uint64_t pos) {
  for (const auto& lock : Tables().heldLocks) {
    if (lock.fileNumber == fileNumber && lock.position == pos) return true;
  }
  return false;
}

// Forgets (file, position) in the held-lock list; the caller releases the lock.
void ForgetLock(int fileNumber, std::uint64_t pos) {
  std::erase_if(Tables().heldLocks, [&](const IsamTables::HeldLock& l) {
    return l.fileNumber == fileNumber && l.position == pos;
  });
}

// Record locks are taken only in the lock modes and only on files shared
// between processes; the ISAM tables remember them for release.
IsamError LockRecordIfAsked(storage::FileControlBlock& fcb, int fileNumber, std::uint64_t pos) {
  IsamTables& t = Tables();
  if (!IsLockMode(t.lockMode) || !fcb.shared || Kept(fileNumber, pos)) return kErrNone;
  if (const IsamError err = storage::LockUnit(fcb, pos, true)) return err;
  t.heldLocks.push_back({static_cast<std::int16_t>(fileNumber), pos});
  return kErrNone;
}

}  // namespace records

using namespace records;

// Notes a lock the handle of `fileNumber` holds (a resource found with the
// lock bit), so that it is released with the record locks.
void KeepLock(int fileNumber, std::uint64_t pos) {
  const storage::FileControlBlock* fcb = storage::GetControlBlock(fileNumber);
  if (fcb == nullptr || !fcb->shared || Kept(fileNumber, pos)) return;
  Tables().heldLocks.push_back({static_cast<std::int16_t>(fileNumber), pos});
}

// Releases one lock of the held-lock list; nothing when it is not held.
IsamError ReleaseLock(int fileNumber, std::uint64_t pos) {
  if (!Kept(fileNumber, pos)) return kErrNone;
  ForgetLock(fileNumber, pos);
  storage::FileControlBlock* fcb = storage::GetControlBlock(fileNumber);
  if (fcb == nullptr) return storage::Core().errorCode;
  return storage::UnlockUnit(*fcb, pos);
}

namespace records {

// The allocation of a new record locks its slot in a shared file, so that no
// other process takes it before it is written; once the record and its keys
// are in place that lock is given back, unless the lock mode keeps it.
void ReleaseSlotLockUnlessKept(storage::FileControlBlock& fcb, int fileNumber, std::uint64_t pos) {
  if (fcb.shared && !Kept(fileNumber, pos)) storage::UnlockUnit(fcb, pos);
}

// A file closed in the meantime has no control block and is passed over, but its entries leave the
// list too.
void ReleaseAllLocks() {
  IsamTables& t = Tables();
  for (const auto& lock : t.heldLocks) {
    if (storage::FileControlBlock* fcb = storage::GetControlBlock(lock.fileNumber)) {
      storage::UnlockUnit(*fcb, lock.position);
    }
  }
  t.heldLocks.clear();
}

// True for a slot that holds no live record: a deleted one or a resource record. A user record
// that started with such a mark would be skipped by every walk, which is why an add refuses it.
bool HasMark(const std::uint8_t* record, std::size_t length) {
  return storage::HasReservedMark(std::span<const std::uint8_t>(record, length));
}

// Stores the new serial number into the record at the set's serial segment:
// the low 4 bytes little-endian, then for a longer segment up to 4 bytes of
// the high half in a huge file (zeros otherwise).
void StoreSerial(std::uint8_t* record, const IsamEntry& data, std::uint64_t serial) {
  // A huge file with serial 0x0000000102030405 and a 6-byte segment gets 05 04 03 02 01 00. A
  // segment shorter than 4 bytes keeps only the low bytes, and in one longer than 8 the bytes
  // after the eighth are left as they are.
  std::uint8_t bytes[8];
  le::Store32(bytes, static_cast<std::uint32_t>(serial));
  le::Store32(bytes + 4, data.huge ? static_cast<std::uint32_t>(serial >> 32) : 0u);
  const std::size_t n = std::min<std::size_t>(data.serialLength, 8);
  std::memcpy(record + data.serialOffset, bytes, n);
}

// Builds and stores the current key of every index of the set for the
// record at `pos`.
void SetCurrentRecord(int dataFile, IsamEntry& data, std::span<const std::uint8_t> record,
                      std::uint64_t pos) {
  IsamTables& t = Tables();
  data.currentPosition = pos;
  // Cleared here so that a read in key order does not build the keys again from an older record
  // image.
  data.keysPending = false;
  for (const std::int16_t f : t.members[static_cast<std::size_t>(dataFile)]) {
    if (f < 0) break;
    IsamEntry& ix = t.entries[static_cast<std::size_t>(f)];
    int len = 0;
    // Built without the index condition, so an index that leaves this record out still gets a key
    // from which a walk can go on. A null key or an error leaves the index without a current key.
    if (AssembleIndexKey(f, record, pos, ix.currentKey, len) != kErrNone) len = 0;
    // `len` counts the segments alone, while the current key includes the duplicate suffix: 4
    // segment bytes and a 4-byte position are kept as 8.
    ix.currentKeyLength = len == 0 ? 0 : ix.keyLength;
  }
}

// The current record of a physical walk, its keys still to be built.
void SetCurrentRecordLater(IsamEntry& data, std::span<const std::uint8_t> record, std::uint64_t pos) {
  data.currentPosition = pos;
  // A copy is kept, because the caller owns the record buffer and may change it before the keys
  // are built.
  data.pendingRecord.assign(record.begin(), record.end());
  data.keysPending = true;
}

// Builds the keys a physical walk left unbuilt, from the record as it was read.
void BuildPendingKeys(int dataFile, IsamEntry& data) {
  if (!data.keysPending) return;
  // This also clears the pending flag, so the keys are built at most once for each record read.
  SetCurrentRecord(dataFile, data, data.pendingRecord, data.currentPosition);
}

IsamError AddInside(std::int16_t fileNumber, std::uint8_t* record) {
  ClearIsamError();
  if (!Started()) return Fail(kErrNotStarted, fileNumber);
  IsamEntry* data = nullptr;
  storage::FileControlBlock* fcb = nullptr;
  if (const IsamError err = CheckDataFile(fileNumber, data, fcb)) return Fail(err, fileNumber);
  if (record == nullptr) return Fail(kErrNullBuffer, fileNumber);
  const std::size_t length = fcb->header.datlen();
  if (HasMark(record, length)) return Fail(kErrRecordMark, fileNumber);
  if (data->serialOffset >= 0 &&
      static_cast<std::size_t>(data->serialOffset) + std::min<std::size_t>(data->serialLength, 8) > length) {
    return Fail(kErrSegmentBeyondRecord, fileNumber);
  }

  const std::uint64_t pos = storage::NewRecordSlot(fileNumber);
  if (pos == 0) return Fail(storage::Core().errorCode, fileNumber);
  if (data->serialOffset >= 0) StoreSerial(record, *data, storage::Core().currentSerial);
  if (const IsamError err = LockRecordIfAsked(*fcb, fileNumber, pos)) {
    storage::DeleteRecord(fileNumber, pos);
    return Fail(err, fileNumber);
  }
  if (const IsamError err = storage::WriteRecord(fileNumber, pos, record)) {
    storage::DeleteRecord(fileNumber, pos);
    ForgetLock(fileNumber, pos);
    ReleaseSlotLockUnlessKept(*fcb, fileNumber, pos);
    return Fail(err, fileNumber);
  }

  const std::span<const std::uint8_t> view(record, length);
  KeyBuffer key;
  RecordKeys keys;
  const IsamError failure = ChangeRecordKeys(fileNumber, KeyChange::kAdd, view, pos, key, keys);
  if (failure == kErrNone) {
    ReleaseSlotLockUnlessKept(*fcb, fileNumber, pos);
    return kErrNone;
  }

  // Undo: the keys already added, in reverse order, then the record. The
  // serial number is not given back.
  bool undone = UndoRecordKeys(KeyChange::kAdd, keys, view, pos, key) == kErrNone;
  if (storage::DeleteRecord(fileNumber, pos) != kErrNone) undone = false;
  ForgetLock(fileNumber, pos);  // the delete gave the slot's lock back
  ReleaseSlotLockUnlessKept(*fcb, fileNumber, pos);
  const IsamError answer = undone ? failure : kErrUndoFailed;
  storage::Core().errorCode = failure;
  SetIsamError(answer, keys.failedIndex);
  return answer;
}

IsamError ChangeRecordKeys(int dataFile, KeyChange change, std::span<const std::uint8_t> record,
                           std::uint64_t pos, KeyBuffer& key, RecordKeys& keys) {
  keys.count = 0;
  keys.failedIndex = -1;
  for (const std::int16_t f : Tables().members[static_cast<std::size_t>(dataFile)]) {
    if (f < 0) break;
    int len = 0;
    IsamError err = BuildKey(f, record, pos, key, len);
    if (err == kErrNone && len > 0)
      err = change == KeyChange::kAdd ? AddIndexKey(f, key.data(), pos) : DeleteIndexKey(f, key.data(), pos);
    if (err != kErrNone) {
      keys.failedIndex = f;
      return err;
    }
    if (len > 0) keys.indexes[static_cast<std::size_t>(keys.count++)] = f;
  }
  return kErrNone;
}

IsamError UndoRecordKeys(KeyChange change, const RecordKeys& keys, std::span<const std::uint8_t> record,
                         std::uint64_t pos, KeyBuffer& key) {
  IsamError first = kErrNone;
  for (int i = keys.count - 1; i >= 0; --i) {
    const std::int16_t f = keys.indexes[static_cast<std::size_t>(i)];
    int len = 0;
    IsamError err = AssembleIndexKey(f, record, pos, key, len);
    if (err == kErrNone && len == 0) err = kErrUndoFailed;
    if (err == kErrNone)
      err = change == KeyChange::kAdd ? DeleteIndexKey(f, key.data(), pos) : AddIndexKey(f, key.data(), pos);
    if (first == kErrNone) first = err;
  }
  return first;
}

// Deletes the current record of the data file: its key from every index that
// holds one (the keys built from the record as stored, with the conditions),
// then the record itself. Either all of it happens or, after a failure, the
// removed keys are put back; 105 when that fails too. The position stays
// current, so a physical walk goes on with the next record.
IsamError DeleteInside(std::int16_t fileNumber) {
  ClearIsamError();
  if (!Started()) return Fail(kErrNotStarted, fileNumber);
  IsamEntry* data = nullptr;
  storage::FileControlBlock* fcb = nullptr;
  if (const IsamError err = CheckDataFile(fileNumber, data, fcb)) return Fail(err, fileNumber);
  const std::uint64_t pos = data->currentPosition;
  if (pos == 0) return Fail(kErrNoCurrentRecord, fileNumber);
  const std::size_t length = fcb->header.datlen();
  std::vector<std::uint8_t>& record = Tables().deleteScratch;
  if (record.size() < length) record.resize(length);
  if (const IsamError err = storage::ReadRecord(fileNumber, pos, record.data())) return Fail(err, fileNumber);
  // Deleted already (or the slot became a resource record): nothing current.
  if (HasMark(record.data(), length)) return Fail(kErrNoCurrentRecord, fileNumber);

  const std::span<const std::uint8_t> view(record.data(), length);
  KeyBuffer key;
  RecordKeys keys;
  IsamError failure = ChangeRecordKeys(fileNumber, KeyChange::kDelete, view, pos, key, keys);
  const int failedFile = failure != kErrNone ? keys.failedIndex : fileNumber;
  if (failure == kErrNone) {
    failure = storage::DeleteRecord(fileNumber, pos);
    if (failure == kErrNone) {
      ForgetLock(fileNumber, pos);  // the delete gave the record's lock back
      return kErrNone;
    }
  }
  const bool restored = UndoRecordKeys(KeyChange::kDelete, keys, view, pos, key) == kErrNone;
  storage::Core().errorCode = failure;
  const IsamError answer = restored ? failure : kErrUndoFailed;
  SetIsamError(answer, failedFile);
  return answer;
}

// One step of a physical walk: the first live record at or after `from`.
IsamError PhysicalStep(int fileNumber, IsamEntry& data, storage::FileControlBlock& fcb, std::uint64_t from,
                       std::uint8_t* record) {
  std::uint64_t pos = 0;
  auto walkEnd = [](IsamError err) {
    if (err == kErrEndOfFile || err == kErrBeyondEnd || err == kErrShortRead) {
      storage::Core().errorCode = err;
      return kErrNoMoreRecords;
    }
    return err;
  };
  if (IsLockMode(Tables().lockMode) && fcb.shared) {
    // The record is read once its lock is held: find the slot, lock, read.
    if (const IsamError err = storage::FindLiveSlot(fileNumber, from, pos)) return walkEnd(err);
    const bool heldBefore = Kept(fileNumber, pos);
    if (const IsamError err = LockRecordIfAsked(fcb, fileNumber, pos)) return err;
    const IsamError err = storage::ReadRecord(fileNumber, pos, record);
    // A slot deleted before its lock was had is no record to keep locked.
    if ((err != kErrNone || HasMark(record, fcb.header.datlen())) && !heldBefore)
      ReleaseLock(fileNumber, pos);
    if (err != kErrNone) return err;
  } else {
    bool found = false;
    if (const IsamError err = storage::ReadLiveRecord(fileNumber, from, pos, record, found)) {
      return found ? err : walkEnd(err);
    }
  }
  const std::size_t length = fcb.header.datlen();
  if (HasMark(record, length)) return kErrRecordChanged;
  SetCurrentRecordLater(data, std::span<const std::uint8_t>(record, length), pos);
  return kErrNone;
}

// One step of a walk in key order: the record of the first key (first) or of
// the first key after the index's current key, skipping keys whose record no
// longer carries them.
IsamError KeyStep(int indexFile, bool first, std::uint8_t* record) {
  IsamTables& t = Tables();
  IsamEntry& ix = t.entries[static_cast<std::size_t>(indexFile)];
  const int dataFile = ix.dataFileNumber;
  IsamEntry& data = t.entries[static_cast<std::size_t>(dataFile)];
  storage::FileControlBlock* fcb = storage::GetControlBlock(dataFile);
  if (fcb == nullptr) return storage::Core().errorCode;
  if (!first) BuildPendingKeys(dataFile, data);
  if (!first && ix.currentKeyLength == 0) return kErrNoCurrentRecord;
  KeyBuffer found;
  storage::Core().errorCode = kErrNone;
  const std::uint64_t pos = first ? FirstIndexKey(indexFile, found.data())
                                  : IndexKeyAfter(indexFile, ix.currentKey.data(), found.data());
  // Keys come in strictly ascending order; anything else is a damaged
  // index, and following it could go round for ever.
  if (!first && pos != 0 && std::memcmp(found.data(), ix.currentKey.data(), ix.keyLength) <= 0) {
    return static_cast<IsamError>(
        idx::ReportIndexError(indexFile, "Key order broken during a read in key order", 0, kErrCorruptIndex));
  }
  return SettleOnKey(indexFile, pos, found, KeySearch{}, record);
}

IsamError ReadInside(std::int16_t fileNumber, std::uint8_t* record, bool first) {
  ClearIsamError();
  if (!Started()) return Fail(kErrNotStarted, fileNumber);
  IsamEntry* entry = nullptr;
  storage::FileControlBlock* fcb = nullptr;
  if (const IsamError err = CheckOpenFile(fileNumber, entry, fcb)) return Fail(err, fileNumber);
  if (record == nullptr) return Fail(kErrNullBuffer, fileNumber);

  IsamError answer = kErrNone;
  for (int attempt = 0; attempt < ReadRetries(); ++attempt) {
    if (entry->kind == EntryKind::kDataFile) {
      std::uint64_t from = 0;
      if (first) {
        from = storage::FirstSlotPosition(fileNumber);
      } else if (entry->currentPosition == 0) {
        storage::Core().errorCode = kErrNoCurrentRecord;
        return Fail(kErrNoCurrentRecord, fileNumber);
      } else {
        from = entry->currentPosition + fcb->header.datlen();
      }
      answer = PhysicalStep(fileNumber, *entry, *fcb, from, record);
    } else {
      answer = KeyStep(fileNumber, first, record);
    }
    if (answer != kErrRecordChanged) break;
  }
  return ReadAnswer(answer, fileNumber);
}

// Bit 0 of the mode does not affect the choice. A search by name takes the 8 leading bytes, the
// name and its closing zero, so a name of 3 characters gives 8 + 3 + 1 = 12; the other searches
// use the 8 bytes alone.
std::size_t ResourceKeyLength(const std::uint8_t* target, std::uint16_t mode) {
  if ((mode & ~1u) != storage::kResByName) return 8;
  std::size_t n = 0;
  while (n < 64 && target[8 + n] != 0) ++n;
  return 8 + n + 1;
}

}  // namespace records

using namespace records;

IsamError SetLockModeInside(std::int16_t requested) {
  IsamTables& t = Tables();
  // Taken as unsigned, so that masking the flag works on the plain 16 bits; the rest is then read
  // as a signed mode again.
  const auto raw = static_cast<std::uint16_t>(requested);
  const bool flag = (raw & kLockCompanionFlag) != 0;
  const int mode = static_cast<std::int16_t>(raw & ~kLockCompanionFlag);
  const int current = t.lockMode;
  if (mode == kLockQuery) {
    // With mode 2 active the answer is -2. It also goes into the error cells, where a negative
    // value is a mode and not a failure.
    const auto negated = static_cast<IsamError>(-current);
    storage::Core().errorCode = negated;
    SetIsamError(negated, 0);
    return negated;
  }
  const auto enterLockMode = [&](int next) -> IsamError {
    // Changing from one lock mode to another keeps the locks held. Coming from a mode that takes
    // none, locks left over must be released first, and on refusal neither the mode nor the flag
    // changes.
    if (!IsLockMode(current) && !t.heldLocks.empty()) return kErrLocksHeld;
    t.lockMode = static_cast<std::int16_t>(next);
    t.lockFlag0200 = flag;
    return kErrNone;
  };
  IsamError err = kErrNone;
  switch (mode) {
    case 0:
      ReleaseAllLocks();
      t.lockMode = 0;
      t.lockFlag0200 = false;
      break;
    case 1:
      // Gives up all locks but leaves the mode as it is, except that mode 0 becomes mode 2.
      ReleaseAllLocks();
      if (current == 0) t.lockMode = 2;
      break;
    case 2:
    case 3:
    case 4:
    case 11:
    case 12:
    case 13:
      err = enterLockMode(mode);
      break;
    case 5:
      // Pauses locking without releasing anything. A request made outside a lock mode is ignored
      // and still succeeds.
      if (IsLockMode(current)) t.lockMode = 5;
      break;
    case 6:
    case 7:
    case 8:
    case 14:
      if (current == 5) {
        // These requests leave mode 5 for the lock mode they name: 6 gives 2, 7 gives 4, 8 gives 3
        // and 14 gives 11. Locks still held make this fail, so the usual path is 5, then 1 to
        // release them, then 6.
        const int resumed = mode == 6 ? 2 : mode == 7 ? 4 : mode == 8 ? 3 : 11;
        err = enterLockMode(resumed);
      }
      break;
    default:
      // An unknown number changes nothing and is answered with success.
      break;
  }
  if (err != kErrNone) {
    storage::Core().errorCode = err;
    SetIsamError(err, 0);
    return err;
  }
  storage::Core().errorCode = kErrNone;
  ClearIsamError();
  return kErrNone;
}

}  // namespace isam

IsamError AddIsamRecord(std::int16_t fileNumber, std::uint8_t* record) {
  return isam::GatedCall(isam::fn::kAddIsamRecord, [&] { return isam::AddInside(fileNumber, record); });
}

IsamError DeleteIsamRecord(std::int16_t dataFileNumber) {
  return isam::GatedCall(isam::fn::kDeleteIsamRecord, [&] { return isam::DeleteInside(dataFileNumber); });
}

IsamError FirstIsamRecord(std::int16_t fileNumber, std::uint8_t* record) {
  return isam::GatedCall(isam::fn::kFirstIsamRecord,
                         [&] { return isam::ReadInside(fileNumber, record, true); });
}

IsamError NextIsamRecord(std::int16_t fileNumber, std::uint8_t* record) {
  return isam::GatedCall(isam::fn::kNextIsamRecord,
                         [&] { return isam::ReadInside(fileNumber, record, false); });
}

std::uint64_t GetResource(std::int16_t fileNumber, const std::uint8_t* target, std::uint8_t* buffer,
                          std::int32_t bufferLength, std::uint16_t mode, std::uint32_t* dataLength) {
  std::uint64_t position = 0;
  isam::GatedCall(isam::fn::kGetResource, [&]() -> IsamError {
    if (target == nullptr) return storage::SetError(kErrBadResourceKey);
    if (buffer == nullptr || bufferLength < 0) return storage::SetError(kErrNullBuffer);
    const std::span<const std::uint8_t> key(target, isam::ResourceKeyLength(target, mode));
    position = storage::GetResourceRecord(
        fileNumber, key, std::span<std::uint8_t>(buffer, static_cast<std::size_t>(bufferLength)), mode,
        dataLength);
    // A resource kept locked joins the record locks: released with them, or
    // by ReleaseResourceLock.
    if (position != 0 && (mode & storage::kResLock) != 0) isam::KeepLock(fileNumber, position);
    return storage::Core().errorCode;
  });
  return position;
}

IsamError ReleaseResourceLock(std::int16_t fileNumber, std::uint64_t position) {
  return isam::GatedCall(isam::fn::kReleaseResourceLock, [&]() -> IsamError {
    if (storage::GetControlBlock(fileNumber) == nullptr) return storage::Core().errorCode;
    return isam::ReleaseLock(fileNumber, position);
  });
}

IsamError AddResource(std::int16_t fileNumber, std::uint8_t* image, std::int32_t length) {
  return isam::GatedCall(isam::fn::kAddResource, [&]() -> IsamError {
    if (length <= 0) return storage::SetError(kErrResourceLength);
    if (image == nullptr) return storage::SetError(kErrNullBuffer);
    // An image shorter than 4 bytes cannot hold a type. It counts as type 0 and is left for the
    // storage layer to judge.
    const std::uint32_t type = length >= 4 ? le::Load32(image) : 0;
    if (type == storage::kResourceTypeSystem) {
      // The refused type is kept in the system code cell, beside the error, for the caller to look
      // up.
      storage::Core().systemCode = static_cast<std::int16_t>(type);
      return storage::SetError(kErrReservedType);
    }
    return storage::SetError(storage::AddResourceRecord(
        fileNumber, std::span<std::uint8_t>(image, static_cast<std::size_t>(length))));
  });
}

IsamError SetIsamLockMode(std::int16_t mode) {
  const isam::EngineInstance* inst = isam::FindInstance({});
  if (inst == nullptr || !inst->isamStarted) {
    if (inst != nullptr) {
      // With an instance but no started ISAM layer, the error is also stored in the ISAM cells.
      // Without any instance there is nothing to store it in, and only the return value tells.
      return isam::GatedCall(isam::fn::kSetIsamLockMode, [] {
        isam::SetIsamError(kErrNotStarted, 0);
        return kErrNotStarted;
      });
    }
    return kErrNotStarted;
  }
  return isam::GatedCall(isam::fn::kSetIsamLockMode, [&] { return isam::SetLockModeInside(mode); });
}
