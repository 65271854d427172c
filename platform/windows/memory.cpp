/*
 * Reads the machine's physical memory size, with nullopt for a failed call or a zero total.
 */
#include "platform/memory.h"

#include <windows.h>

namespace platform {

std::optional<std::uint64_t> PhysicalMemoryBytes() {
  MEMORYSTATUSEX status{};
  // The call fails unless dwLength is set first.
  status.dwLength = sizeof status;
  if (GlobalMemoryStatusEx(&status) == 0 || status.ullTotalPhys == 0) return std::nullopt;
  return static_cast<std::uint64_t>(status.ullTotalPhys);
}

}  // namespace platform
