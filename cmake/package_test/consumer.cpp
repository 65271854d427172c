// Checks the file set named by its argument with the engine of the
// development package, as a program outside this project would: prints
// "<name>: <records> records, <findings> findings" and exits 0 when sound.
#include <cstdio>

#include "isam/isam.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  if (InitInstanceRegistry(0, 3) != 0 || StartIsam(6, 250, 8) != 0) return 3;
  isam::VerifyReport report;
  isam::VerifyFileSet(argv[1], report);
  StopIsam();
  std::printf("%s: %llu records, %llu findings\n", argv[1], static_cast<unsigned long long>(report.records),
              static_cast<unsigned long long>(report.findingCount));
  return report.Sound() ? 0 : 1;
}
