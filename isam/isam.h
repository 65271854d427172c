// The engine's public interface: everything the conversion (convert/, app/) and
// the tools call. Nothing above the engine includes any other engine header
// (only tests look inside).
#pragma once

#include <cstddef>
#include <cstdint>

// Error number: 0 = success; the numbers are listed in storage/errors.h.
using IsamError = std::int16_t;

// Instance registry, engine start and stop.
IsamError InitInstanceRegistry(int slots, int options);
IsamError StartIsam(std::int16_t indexBuffers, std::int16_t maxFiles, std::int16_t sectorCount);
IsamError StopIsam();

// Record-lock mode of the ISAM record operations.
IsamError SetIsamLockMode(std::int16_t mode);

namespace isam {
// The systemCode cell of the calling thread's instance, -1 when it has none
// (what the conversion prints after a failed resource or condition call).
int CallerSystemCode();
// The isamErrorFile cell of the calling thread's instance (the file number
// the last ISAM error arose in: a data file, or one of its indexes at the
// data file's number + k), -1 when it has none.
int CallerErrorFile();

// StopIsam followed by unregistering the calling thread, so that it can start
// the engine again (tests; the converter starts once).
IsamError StopAndUnregister();

// Gives up the calling thread's registry slot (its instance block is freed)
// once the thread is not registered any more, so that another thread can
// take the slot: for a thread that ends, such as one that runs work in an
// instance of its own. Nothing happens while the thread is registered.
void ReleaseCallerSlot();

// By default one thread at a time is inside the engine: threads that share
// a file set through instances of their own are kept apart by the gate (the
// files' range locks are the process's, and do not). A caller whose threads
// each work on their own files, none open in two instances at once, lets
// them in side by side, and turns it off again when they are done.
void SetThreadsSideBySide(bool sideBySide);

// Bytes of block cache all engine instances together may use; 0 turns the
// cache off. The default is 32 MiB.
void SetBlockCacheLimit(std::size_t bytes);
std::size_t BlockCacheLimit();
}  // namespace isam

#include "isam/file_sets.h"         // file-set definitions; create, open, close
#include "isam/index_conditions.h"  // conditional indexes
#include "storage/errors.h"
#include "isam/record_ops.h"  // records and resources
#include "isam/schema.h"      // record schema
#include "isam/verify.h"      // verification of a file set
#include "storage/header.h"   // ExtCreateBlock, the create block CreateIsamFiles takes

// What the callers need of the storage layer, under the interface's names:
// the create block CreateIsamFiles takes and the file-mode bits of
// IsamFileSpec they set.
using ExtCreateBlock = storage::ExtCreateBlock;
inline constexpr std::uint16_t kFileModeShared = storage::kModeShared;
inline constexpr std::uint16_t kFileModeReadOnly = storage::kModeReadOnly;
inline constexpr std::uint16_t kFileModeIgnoreMarker = storage::kModeIgnoreMarker;  // open a marked file
// With kFileModeReadOnly: the caller holds the set alone (the open fails
// while anybody else has it open) and its transfers take no range locks.
inline constexpr std::uint16_t kFileModeHeldAlone = storage::kModeHeldAlone;
