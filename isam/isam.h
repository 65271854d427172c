// The engine's public interface: everything the conversion (convert/, app/) and
// the tools call. Nothing above the engine includes any other engine header
// (only tests look inside).
#pragma once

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
}  // namespace isam

#include "isam/file_sets.h"         // file-set definitions; create, open, close
#include "isam/index_conditions.h"  // conditional indexes
#include "storage/errors.h"
#include "isam/record_ops.h"        // records and resources
#include "isam/schema.h"            // record schema
#include "isam/verify.h"            // verification of a file set
#include "storage/header.h"          // ExtCreateBlock, the create block CreateIsamFiles takes

// What the callers need of the storage layer, under the interface's names:
// the create block CreateIsamFiles takes and the file-mode bits of
// IsamFileSpec they set.
using ExtCreateBlock = storage::ExtCreateBlock;
inline constexpr std::uint16_t kFileModeShared = storage::kModeShared;
inline constexpr std::uint16_t kFileModeReadOnly = storage::kModeReadOnly;
inline constexpr std::uint16_t kFileModeIgnoreMarker = storage::kModeIgnoreMarker;  // open a marked file
