/*
 * Multiplies the system's physical page count by its page size, giving no value when either query
 * answers zero or less.
 */
#include "platform/memory.h"

#include <unistd.h>

namespace platform {

std::optional<std::uint64_t> PhysicalMemoryBytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || pageSize <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

}  // namespace platform
