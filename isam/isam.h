// The engine's public interface: everything the conversion (convert/, app/) and
// the tools call. Nothing above the engine includes any other engine header.
#pragma once

#include <cstdint>

// Error number: 0 = success; the numbers are listed in isam/errors.h.
using IsamError = std::int16_t;

// Instance registry, engine start and stop.
IsamError InitInstanceRegistry(int slots, int options);
IsamError StartIsam(std::int16_t indexBuffers, std::int16_t maxFiles, std::int16_t sectorCount);
IsamError StopIsam();

// Record-lock mode of the ISAM record operations.
IsamError SetIsamLockMode(std::int16_t mode);
