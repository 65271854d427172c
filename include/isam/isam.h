// The engine's public interface: everything the conversion (convert/, app/),
// the tools and other programs call. The headers of include/isam/ hold the
// interface alone and include nothing of the engine's own folders; a program
// includes this one (docs/interface.md is the reference).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Error number: 0 = success; the numbers are listed in isam/errors.h.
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
// The errorCode cell (kErrNoInstance when the thread has none) and the
// isamErrorFile cell (the file an ISAM error concerns; -1 when none).
IsamError CallerErrorCode();
int CallerIsamErrorFile();
// The file (its name as opened) that the failed system call of the calling
// thread's last engine call was made on; empty when none failed or the file
// was not known. It tells the file the disk refused where the call's own
// file does not: a read of one file may write another's pages back.
std::string CallerSystemFile();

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
// cache off. The default is an eighth of the machine's memory, at most 1 GiB
// (storage::DefaultBlockCacheLimit).
void SetBlockCacheLimit(std::size_t bytes);
std::size_t BlockCacheLimit();
}  // namespace isam

#include "isam/conditions.h"     // conditional indexes
#include "isam/errors.h"         // error numbers
#include "isam/field_types.h"    // the schema's type codes
#include "isam/file_modes.h"     // file-mode bits, ExtCreateBlock (the create block CreateIsamFiles takes)
#include "isam/file_sets.h"      // file-set definitions; create, open, close
#include "isam/rebuild.h"        // rebuild of a file set
#include "isam/record_ops.h"     // records and resources
#include "isam/record_schema.h"  // record schema
#include "isam/resource_key.h"   // resource keys, GetResource's modes
#include "isam/verify.h"         // verification of a file set
