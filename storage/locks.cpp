/*
 * Turns header, slot and node locks into one-byte system locks far past the data and keeps a list
 * of those held. For a file neither shared nor read-only the lock and unlock calls do nothing;
 * otherwise they work out a unit number and pass it to LockAt or UnlockAt, which make the system
 * call and update the list. The list belongs to the host control block, so an index and its
 * members share it. A unit is listed once, so a single unlock ends it however many lock calls came
 * before.
 */
#include "storage/locks.h"

#include <algorithm>

#include "platform/posix_file.h"
#include "storage/engine_core.h"
#include "storage/files.h"
#include "storage/internal.h"
#include "storage/status_log.h"

namespace storage {

namespace {

bool TakesLocks(const FileControlBlock& fcb) { return fcb.host->shared || fcb.host->readOnly; }

bool Holds(const FileControlBlock& host, std::uint64_t unit) {
  return std::find(host.heldUnits.begin(), host.heldUnits.end(), unit) != host.heldUnits.end();
}

// With `wait`, a conflict is retried up to 3000 times at 50 ms, about 150 seconds, before
// `failure` is answered; any other system error ends the loop at once. The unit is listed only
// after the system granted it.
IsamError LockAt(FileControlBlock& fcb, std::uint64_t unit, bool wait, IsamError failure) {
  FileControlBlock& host = *fcb.host;
  // The lock byte must lie past the logical end. Testing `unit` first keeps the subtraction from
  // wrapping.
  if (unit >= kLockBase || kLockBase - unit <= LogicalEnd(fcb)) return SetError(kErrBadLockOffset);
  // A lock this handle holds already (a new record's slot, locked by NewRecordSlot
  // and again by the record lock of the add) is held once.
  if (Holds(host, unit)) return kErrNone;
  const std::uint64_t off = kLockBase - unit;
  int rc = 0;
  for (int i = 0; i < (wait ? 3000 : 1); ++i) {
    rc = platform::LockByte(host.handle, off, true, false);
    if (rc == 0 || !platform::IsLockConflict(rc) || !wait) break;
    platform::SleepMs(50);
  }
  if (rc != 0) return SystemFailure(host, failure, rc);
  host.heldUnits.push_back(unit);
  ++host.locksHeld;
  return kErrNone;
}

IsamError UnlockAt(FileControlBlock& fcb, std::uint64_t unit, IsamError failure) {
  FileControlBlock& host = *fcb.host;
  if (unit >= kLockBase) return SetError(kErrBadLockOffset);
  const auto it = std::find(host.heldUnits.begin(), host.heldUnits.end(), unit);
  if (it == host.heldUnits.end()) return kErrNone;  // not held: nothing to release
  const int rc = platform::UnlockByte(host.handle, kLockBase - unit);
  if (rc != 0) return SystemFailure(host, failure, rc);
  // Erased only after the system released the byte, so a failed unlock stays listed and can be
  // tried again.
  host.heldUnits.erase(it);
  if (host.locksHeld > 0) --host.locksHeld;
  return kErrNone;
}

}  // namespace

IsamError LockHeader(FileControlBlock& fcb) {
  if (!TakesLocks(fcb)) return kErrNone;
  const bool index = fcb.IsIndex();
  return LockAt(fcb, index ? fcb.header.mbrnum() : 0, true, index ? kErrIndexHeaderLock : kErrDataHeaderLock);
}

IsamError RereadHeaderTestLocked(FileControlBlock& fcb) {
  // A read-only handle takes no exclusive lock (and the header read retries
  // a header caught in the middle of a write).
  if (!fcb.host->shared) return ReadHeader(fcb, 0);
  const bool index = fcb.IsIndex();
  const std::uint64_t unit = index ? fcb.header.mbrnum() : 0;
  // A lock the caller already holds must survive this call, so only one taken here is released
  // below.
  const bool held = Holds(*fcb.host, unit);
  const IsamError locked =
      held ? kErrNone : LockAt(fcb, unit, false, index ? kErrIndexHeaderLock : kErrDataHeaderLock);
  if (locked != 0) {
    LogStatusFile("WARNING: tsthdrlok failed lock on file...", 0, fcb.host->name);
    // The failed try left its codes in the core; the reread goes on, so they must not look like
    // its result.
    Core().errorCode = 0;
    Core().systemCode = 0;
  }
  const IsamError e = ReadHeader(fcb, 0);
  if (locked == 0 && !held) UnlockHeader(fcb);
  if (e != 0) return SetError(e);
  return kErrNone;
}

bool HoldsHeaderLock(const FileControlBlock& fcb) {
  if (!TakesLocks(fcb)) return false;
  return Holds(*fcb.host, fcb.IsIndex() ? fcb.header.mbrnum() : 0);
}

IsamError UnlockHeader(FileControlBlock& fcb) {
  if (!TakesLocks(fcb)) return kErrNone;
  const bool index = fcb.IsIndex();
  return UnlockAt(fcb, index ? fcb.header.mbrnum() : 0, index ? kErrIndexHeaderUnlock : kErrDataHeaderUnlock);
}

namespace {
bool UnitOf(const FileControlBlock& fcb, std::uint64_t position, std::uint64_t& unit) {
  if (fcb.IsIndex()) {
    const std::uint32_t n = fcb.host->nodeSize;
    if (n == 0) return false;
    // Adding 32 keeps nodes apart from the header units of members numbered below 32: with
    // 1024-byte nodes, position 4096 gives unit 36.
    unit = position / n + 32;
  } else {
    const std::uint16_t r = fcb.header.datlen();
    if (r == 0) return false;
    // With 640-byte records, position 1920 is unit 3, locked at kLockBase - 3.
    unit = position / r;
  }
  return true;
}
}  // namespace

bool HoldsRecordLock(const FileControlBlock& fcb, std::uint64_t position) {
  std::uint64_t unit = 0;
  return UnitOf(fcb, position, unit) && Holds(*fcb.host, unit);
}

void ReleaseAllLocks(FileControlBlock& fcb) {
  FileControlBlock& host = *fcb.host;
  while (!host.heldUnits.empty()) {
    const std::uint64_t unit = host.heldUnits.back();
    // The result is ignored and the unit dropped either way, so the loop ends even when an unlock
    // fails.
    if (unit < kLockBase) platform::UnlockByte(host.handle, kLockBase - unit);
    host.heldUnits.pop_back();
  }
  host.locksHeld = 0;
}

IsamError LockUnit(FileControlBlock& fcb, std::uint64_t position, bool wait) {
  if (!TakesLocks(fcb)) return kErrNone;
  std::uint64_t unit = 0;
  if (!UnitOf(fcb, position, unit)) return SetError(kErrBadLockOffset);
  return LockAt(fcb, unit, wait, fcb.IsIndex() ? kErrIndexHeaderLock : kErrDataHeaderLock);
}

IsamError UnlockUnit(FileControlBlock& fcb, std::uint64_t position) {
  if (!TakesLocks(fcb)) return kErrNone;
  std::uint64_t unit = 0;
  if (!UnitOf(fcb, position, unit)) return SetError(kErrBadLockOffset);
  return UnlockAt(fcb, unit, fcb.IsIndex() ? kErrIndexHeaderUnlock : kErrDataHeaderUnlock);
}

}  // namespace storage
