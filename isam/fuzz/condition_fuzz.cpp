// libFuzzer entry: every input is a condition text (and a candidate
// "FC!CIDX" body); any crash, sanitizer report or unexpected error number
// is a finding. Seeds: isam/fuzz/corpus/; dictionary: isam/fuzz/condition.dict.
//   condition_fuzz -dict=isam/fuzz/condition.dict -max_len=4096 <work dir> isam/fuzz/corpus
#include <cstddef>
#include <cstdint>

#include "isam/fuzz/condition_fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!isam::fuzz::RunConditionInput(data, size)) __builtin_trap();
  return 0;
}
