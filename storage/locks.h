// Byte-range locks of shared (and read-only) files: the header lock of a
// data file or index member, and the record lock of a slot or node, each one
// byte far beyond the data. A handle holds a lock once; a file held alone
// takes none. Failures report through errorCode of the current core.
#pragma once

#include <cstdint>

#include "storage/errors.h"
#include "storage/fcb.h"

namespace storage {

// The lock of unit k is the byte at kLockBase - k.
inline constexpr std::uint64_t kLockBase = 0x7FFFFFFFFFF7FFFFull;
// Header lock (unit 0 of a data file, unit k for member k).
IsamError LockHeader(FileControlBlock& fcb);
IsamError UnlockHeader(FileControlBlock& fcb);
// "tsthdrlok": rereads the header of a shared or read-only file under a test
// lock of the header (taken without waiting). When another handle holds the
// lock the warning "WARNING: tsthdrlok failed lock on file..." is logged and
// the header is reread all the same. Other files: a plain reread.
IsamError RereadHeaderTestLocked(FileControlBlock& fcb);
// True when this handle holds the header lock of the file or member (a lock
// is held once: a nested LockHeader takes nothing, so its caller must not
// release it either).
bool HoldsHeaderLock(const FileControlBlock& fcb);
// True when this handle holds the lock of the slot (data file) or node
// (index file) at `position`.
bool HoldsRecordLock(const FileControlBlock& fcb, std::uint64_t position);
// Releases every lock the file's handle holds (at close).
void ReleaseAllLocks(FileControlBlock& fcb);
// Record lock of a data file slot (unit = position / datlen); node lock of an
// index file (unit = position / node size + 32).
IsamError LockUnit(FileControlBlock& fcb, std::uint64_t position, bool wait);
IsamError UnlockUnit(FileControlBlock& fcb, std::uint64_t position);

}  // namespace storage
