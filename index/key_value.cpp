#include "index/key_value.h"

namespace idx {

void WriteDuplicateSuffix(std::uint8_t* key, int keylen, int pntsiz, std::uint64_t position) {
  // keylen must be at least pntsiz, or p points before the key.
  std::uint8_t* p = key + keylen - pntsiz;
  for (int i = 0; i < pntsiz; ++i) {
    p[i] = static_cast<std::uint8_t>(position >> (8 * (pntsiz - 1 - i)));
  }
}

bool IsAllOnes(const std::uint8_t* key, int keylen) {
  for (int i = 0; i < keylen; ++i) {
    if (key[i] != 0xFF) return false;
  }
  return true;
}

}  // namespace idx
