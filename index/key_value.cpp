/*
 * Compares keys byte by byte and packs a record position into their last bytes. The suffix is
 * written most significant byte first, so both comparisons sort equal fields by position without
 * knowing that a suffix is there. The functions work on memory the caller owns and keep no state.
 */
#include "index/key_value.h"

#include <algorithm>
#include <cstring>

namespace idx {

namespace {

// Index of the first differing byte, or keylen when all are equal. Eight-byte
// groups are compared for equality first (raw, in memory), then single bytes.
int FirstDifference(const std::uint8_t* a, const std::uint8_t* b, int keylen) {
  int i = 0;
  for (; i + 8 <= keylen; i += 8) {
    std::uint64_t x;
    std::uint64_t y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    // Unequal words only tell that the difference is in this group; the byte loop goes on from i
    // to find it.
    if (x != y) break;
  }
  for (; i < keylen; ++i) {
    if (a[i] != b[i]) return i;
  }
  return keylen;
}

}  // namespace

int CompareKeys(const std::uint8_t* target, const std::uint8_t* stored, int keylen) {
  const int i = FirstDifference(target, stored, keylen);
  if (i >= keylen) return 0;
  // A difference at index 299 would give 300 and is returned as 256.
  const int k = std::min(i + 1, 256);
  return target[i] > stored[i] ? k : -k;
}

int CompareKeySign(const std::uint8_t* target, const std::uint8_t* stored, int keylen) {
  // A negative length would turn into a huge size_t in memcmp.
  if (keylen <= 0) return 0;
  return std::memcmp(target, stored, static_cast<std::size_t>(keylen));
}

void WriteDuplicateSuffix(std::uint8_t* key, int keylen, int pntsiz, std::uint64_t position) {
  // keylen must be at least pntsiz, or p points before the key.
  std::uint8_t* p = key + keylen - pntsiz;
  for (int i = 0; i < pntsiz; ++i) {
    p[i] = static_cast<std::uint8_t>(position >> (8 * (pntsiz - 1 - i)));
  }
}

std::uint64_t ReadDuplicateSuffix(const std::uint8_t* key, int keylen, int pntsiz) {
  const std::uint8_t* p = key + keylen - pntsiz;
  std::uint64_t v = 0;
  for (int i = 0; i < pntsiz; ++i) v = (v << 8) | p[i];
  return v;
}

bool IsAllOnes(const std::uint8_t* key, int keylen) {
  for (int i = 0; i < keylen; ++i) {
    if (key[i] != 0xFF) return false;
  }
  return true;
}

}  // namespace idx
