// libFuzzer entry: every input is a damaged file set (see
// verify_fuzz_input.h for its layout) given to the verification and to the
// old-index match; a crash, a sanitizer report, a hang or a report that
// breaks its limits is a finding. Seeds: isam/fuzz/make_verify_seeds.sh
// builds one input per table of a folder.
//   verify_fuzz -max_len=4194304 <work dir> <seed dir>
// The inputs' files are written to a fresh folder under the system's
// temporary directory, made current at start.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "isam/fuzz/verify_fuzz_input.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string pattern = (std::filesystem::temp_directory_path() / "verify_fuzz_XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr || chdir(pattern.c_str()) != 0) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!isam::fuzz::RunVerifyInput(data, size)) __builtin_trap();
  return 0;
}
