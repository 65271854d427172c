#include "platform/memory.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

// The machine's memory as the kernel states it in /proc/meminfo ("MemTotal:
// N kB"); 0 when it is not there.
std::uint64_t MemTotalBytes() {
  std::ifstream in("/proc/meminfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name;
    std::uint64_t kib = 0;
    if (fields >> name >> kib && name == "MemTotal:") return kib * 1024;
  }
  return 0;
}

TEST(PhysicalMemory, IsWhatTheKernelStates) {
  const std::optional<std::uint64_t> bytes = platform::PhysicalMemoryBytes();
  ASSERT_TRUE(bytes.has_value());
  const std::uint64_t total = MemTotalBytes();
  if (total == 0) GTEST_SKIP() << "no /proc/meminfo";
  // The same pages, counted the same way: equal up to the page rounding.
  EXPECT_NEAR(static_cast<double>(*bytes), static_cast<double>(total), 1 << 20);
}

}  // namespace
