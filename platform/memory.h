// What the machine has of memory: the physical memory the system reports,
// for sizing the caches of a run to the machine it runs on.
#pragma once

#include <cstdint>
#include <optional>

namespace platform {

// Bytes of physical memory of the machine; nullopt when the system cannot
// tell.
std::optional<std::uint64_t> PhysicalMemoryBytes();

}  // namespace platform
