// Changes in place: the update of the current record with its keys, and the
// update and delete of resources.
//
// An update moves only the keys that change. The new keys go in first, so
// that a unique key another record holds refuses the update before anything
// changed; then the old keys go, then the record is written. A failure on
// the way puts back what was done, in reverse order (105 when that fails
// too), so that the record and its keys stay as they were.
#include <cstring>
#include <vector>

#include "isam/gate.h"
#include "isam/instance.h"
#include "isam/isam_keys.h"
#include "isam/isam_tables.h"
#include "isam/key_assembly.h"
#include "isam/record_internal.h"
#include "isam/record_ops.h"
#include "platform/le.h"
#include "storage/engine_core.h"
#include "storage/files.h"
#include "storage/locks.h"
#include "storage/records.h"
#include "storage/resources.h"

namespace isam {
namespace {

struct IndexChange {
  std::int16_t file = -1;
  int oldLength = 0;  // 0: the old record has no key in this index
  int newLength = 0;
  bool changed = false;
  bool added = false;    // the new key is in
  bool removed = false;  // the old key is out
};

IsamError UpdateInside(std::int16_t fileNumber, std::uint8_t* record) {
  ClearIsamError();
  if (!records::Started()) return records::Fail(kErrNotStarted, fileNumber);
  IsamEntry* data = nullptr;
  storage::FileControlBlock* fcb = nullptr;
  if (const IsamError err = records::CheckDataFile(fileNumber, data, fcb))
    return records::Fail(err, fileNumber);
  if (record == nullptr) return records::Fail(kErrNullBuffer, fileNumber);
  const std::size_t length = fcb->header.datlen();
  if (records::HasMark(record, length)) return records::Fail(kErrRecordMark, fileNumber);
  const std::uint64_t pos = data->currentPosition;
  if (pos == 0) return records::Fail(kErrNoCurrentRecord, fileNumber);

  // The record's lock for the update: the lock mode's (kept), or one taken
  // for this update alone on a shared file.
  bool tookLock = false;
  if (records::IsLockMode(Tables().lockMode)) {
    if (const IsamError err = records::LockRecordIfAsked(*fcb, fileNumber, pos)) {
      return records::Fail(err, fileNumber);
    }
  } else if (fcb->shared && !storage::HoldsRecordLock(*fcb, pos)) {
    if (const IsamError err = storage::LockUnit(*fcb, pos, true)) return records::Fail(err, fileNumber);
    tookLock = true;
  }
  const auto finish = [&](IsamError answer, int errorFile) {
    if (tookLock) storage::UnlockUnit(*fcb, pos);
    if (answer != kErrNone) {
      if (storage::Core().errorCode == kErrNone) storage::Core().errorCode = answer;
      SetIsamError(answer, errorFile);
    }
    return answer;
  };

  IsamTables::UpdateScratch& s = Tables().updateScratch;
  if (s.old.size() < length) s.old.resize(length);
  if (const IsamError err = storage::ReadRecord(fileNumber, pos, s.old.data()))
    return finish(err, fileNumber);
  if (records::HasMark(s.old.data(), length)) return finish(kErrNoCurrentRecord, fileNumber);
  // The serial number is the engine's: the record keeps the one it has.
  if (data->serialOffset >= 0) {
    const auto at = static_cast<std::size_t>(data->serialOffset);
    std::memcpy(record + at, s.old.data() + at, std::min<std::size_t>(data->serialLength, 8));
  }

  IsamTables& t = Tables();
  const MemberList& members = t.members[static_cast<std::size_t>(fileNumber)];
  std::array<IndexChange, kMaxIndexes> changes{};
  int count = 0;
  for (const std::int16_t f : members) {
    if (f < 0) break;
    changes[static_cast<std::size_t>(count++)].file = f;
  }
  const auto keySpace = static_cast<std::size_t>(count) * kMaxKeyBytes;
  if (s.oldKeys.size() < keySpace) {
    s.oldKeys.resize(keySpace);
    s.newKeys.resize(keySpace);
  }
  const auto oldKey = [&](int i) { return s.oldKeys.data() + static_cast<std::size_t>(i) * kMaxKeyBytes; };
  const auto newKey = [&](int i) { return s.newKeys.data() + static_cast<std::size_t>(i) * kMaxKeyBytes; };
  const std::span<const std::uint8_t> oldView(s.old.data(), length);
  const std::span<const std::uint8_t> newView(record, length);
  for (int i = 0; i < count; ++i) {
    IndexChange& c = changes[static_cast<std::size_t>(i)];
    const std::uint16_t keyLength = t.entries[static_cast<std::size_t>(c.file)].keyLength;
    if (const IsamError err =
            BuildKey(c.file, oldView, pos, std::span(oldKey(i), kMaxKeyBytes), c.oldLength)) {
      return finish(err, c.file);
    }
    if (const IsamError err =
            BuildKey(c.file, newView, pos, std::span(newKey(i), kMaxKeyBytes), c.newLength)) {
      return finish(err, c.file);
    }
    c.changed =
        c.oldLength != c.newLength || (c.oldLength > 0 && std::memcmp(oldKey(i), newKey(i), keyLength) != 0);
  }

  // Puts back every change made so far; false when one cannot be.
  const auto undo = [&] {
    bool restored = true;
    for (int i = count - 1; i >= 0; --i) {
      IndexChange& c = changes[static_cast<std::size_t>(i)];
      if (c.removed && AddIndexKey(c.file, oldKey(i), pos) != kErrNone) restored = false;
      if (c.added && DeleteIndexKey(c.file, newKey(i), pos) != kErrNone) restored = false;
    }
    return restored;
  };
  const auto fail = [&](IsamError err, int errorFile) {
    const bool restored = undo();
    storage::Core().errorCode = err;
    return finish(restored ? err : kErrUndoFailed, errorFile);
  };
  for (int i = 0; i < count; ++i) {
    IndexChange& c = changes[static_cast<std::size_t>(i)];
    if (!c.changed || c.newLength == 0) continue;
    if (const IsamError err = AddIndexKey(c.file, newKey(i), pos)) return fail(err, c.file);
    c.added = true;
  }
  for (int i = 0; i < count; ++i) {
    IndexChange& c = changes[static_cast<std::size_t>(i)];
    if (!c.changed || c.oldLength == 0) continue;
    if (const IsamError err = DeleteIndexKey(c.file, oldKey(i), pos)) return fail(err, c.file);
    c.removed = true;
  }
  if (const IsamError err = storage::WriteRecord(fileNumber, pos, record)) return fail(err, fileNumber);
  records::SetCurrentRecord(fileNumber, *data, newView, pos);
  return finish(kErrNone, fileNumber);
}

// Type 11 is the engine's own: refused from outside with its type in
// systemCode.
IsamError RefuseReservedType(const std::uint8_t* image) {
  const std::uint32_t type = le::Load32(image);
  if (type != storage::kResourceTypeSystem) return kErrNone;
  storage::Core().systemCode = static_cast<std::int16_t>(type);
  return storage::SetError(kErrReservedType);
}

// The position of the resource with the key's type and number (0: none).
std::uint64_t ResourcePosition(std::int16_t fileNumber, const std::uint8_t* key) {
  std::uint8_t probe[storage::kResourceKeySize];
  const std::uint64_t pos = storage::GetResourceRecord(
      fileNumber, std::span<const std::uint8_t>(key, storage::kResourceKeySize), probe, storage::kResExact);
  storage::Core().errorCode = kErrNone;
  return pos;
}

IsamError UpdateResourceInside(std::int16_t fileNumber, const std::uint8_t* image, std::int32_t length) {
  if (length <= 0) return storage::SetError(kErrResourceLength);
  if (image == nullptr) return storage::SetError(kErrNullBuffer);
  if (length < static_cast<std::int32_t>(storage::kResourceKeySize))
    return storage::SetError(kErrBadResourceKey);
  if (const IsamError err = RefuseReservedType(image)) return err;
  const std::uint64_t before = ResourcePosition(fileNumber, image);
  const IsamError err = storage::UpdateResourceRecord(
      fileNumber, std::span<const std::uint8_t>(image, static_cast<std::size_t>(length)));
  if (err != kErrNone) return storage::SetError(err);
  // A resource that moved leaves its old place: a lock kept there goes.
  if (before != 0 && records::Kept(fileNumber, before) && ResourcePosition(fileNumber, image) != before) {
    ReleaseLock(fileNumber, before);
  }
  return storage::SetError(kErrNone);
}

IsamError DeleteResourceInside(std::int16_t fileNumber, const std::uint8_t* key) {
  if (key == nullptr) return storage::SetError(kErrBadResourceKey);
  if (const IsamError err = RefuseReservedType(key)) return err;
  const std::uint64_t before = ResourcePosition(fileNumber, key);
  const IsamError err = storage::DeleteResourceRecord(
      fileNumber, std::span<const std::uint8_t>(key, storage::kResourceKeySize));
  if (err != kErrNone) return storage::SetError(err);
  if (before != 0) ReleaseLock(fileNumber, before);
  return storage::SetError(kErrNone);
}

}  // namespace
}  // namespace isam

IsamError UpdateIsamRecord(std::int16_t dataFileNumber, std::uint8_t* record) {
  return isam::GatedCall(isam::fn::kUpdateIsamRecord,
                         [&] { return isam::UpdateInside(dataFileNumber, record); });
}

IsamError UpdateIsamResource(std::int16_t fileNumber, const std::uint8_t* image, std::int32_t length) {
  return isam::GatedCall(isam::fn::kUpdateIsamResource,
                         [&] { return isam::UpdateResourceInside(fileNumber, image, length); });
}

IsamError DeleteIsamResource(std::int16_t fileNumber, const std::uint8_t* key) {
  return isam::GatedCall(isam::fn::kDeleteIsamResource,
                         [&] { return isam::DeleteResourceInside(fileNumber, key); });
}
