// libFuzzer entry: every input is a damaged old table (see
// old_file_fuzz_input.h for its layout); a crash, a sanitizer report or a walk
// that does not end is a finding. Seeds: convert/fuzz/make_seeds.sh builds
// one input per table of a folder of old files.
//   old_file_fuzz -max_len=200000 <work dir> <seed dir>
// The inputs' files are written to a fresh folder under the system's
// temporary directory, made current at start.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "convert/fuzz/old_file_fuzz_input.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string pattern = (std::filesystem::temp_directory_path() / "old_file_fuzz_XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr || chdir(pattern.c_str()) != 0) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!convert_fuzz::RunOldFileInput(data, size)) __builtin_trap();
  return 0;
}
