// Key values as the trees see them: keylen bytes compared unsigned, first
// byte most significant. A duplicate index (dupmod 1) ends every key with its
// record's position, most significant byte first (8 bytes in a huge file, the
// high half first; 4 bytes otherwise), so equal field values order by position.
#pragma once

#include <bit>
#include <cstdint>

#include "platform/le.h"

namespace idx {

// Index of the first byte in which a and b differ, keylen when none does.
// Eight bytes are compared at a time, read little-endian so that the lowest
// differing bit names the first differing byte on any host; a key whose
// length is not a multiple of 8 ends with the eight bytes before its end
// (their bytes before the last group are equal already). The node search
// compares the target with a few entries of every node it passes: this is
// built into it.
inline int FirstDifference(const std::uint8_t* a, const std::uint8_t* b, int keylen) {
  if (keylen < 8) {
    for (int i = 0; i < keylen; ++i) {
      if (a[i] != b[i]) return i;
    }
    return keylen;
  }
  int i = 0;
  for (; i + 8 <= keylen; i += 8) {
    const std::uint64_t x = le::Load64(a + i) ^ le::Load64(b + i);
    if (x != 0) return i + std::countr_zero(x) / 8;
  }
  if (i == keylen) return keylen;
  i = keylen - 8;
  const std::uint64_t x = le::Load64(a + i) ^ le::Load64(b + i);
  return x != 0 ? i + std::countr_zero(x) / 8 : keylen;
}

// Signed comparison of target with stored over keylen bytes: 0 when equal,
// else +-k with k the 1-based position of the first differing byte capped at
// 256 (+ when the target's byte is greater). |r| - 1 is the shared prefix.
inline int CompareKeys(const std::uint8_t* target, const std::uint8_t* stored, int keylen) {
  const int i = FirstDifference(target, stored, keylen);
  if (i >= keylen) return 0;
  const int k = i < 256 ? i + 1 : 256;
  return target[i] > stored[i] ? k : -k;
}

// Sign-only comparison (same order): -1, 0, 1.
inline int CompareKeySign(const std::uint8_t* target, const std::uint8_t* stored, int keylen) {
  const int i = FirstDifference(target, stored, keylen);
  if (i >= keylen) return 0;
  return target[i] > stored[i] ? 1 : -1;
}

// The duplicate suffix: the last pntsiz (4 or 8) bytes of a key.
void WriteDuplicateSuffix(std::uint8_t* key, int keylen, int pntsiz, std::uint64_t position);
inline std::uint64_t ReadDuplicateSuffix(const std::uint8_t* key, int keylen, int pntsiz) {
  const std::uint8_t* p = key + keylen - pntsiz;
  const auto big32 = [](const std::uint8_t* q) {
    return static_cast<std::uint64_t>(q[0]) << 24 | static_cast<std::uint64_t>(q[1]) << 16 |
           static_cast<std::uint64_t>(q[2]) << 8 | q[3];
  };
  if (pntsiz == 4) return big32(p);
  if (pntsiz == 8) return big32(p) << 32 | big32(p + 4);
  std::uint64_t v = 0;
  for (int i = 0; i < pntsiz; ++i) v = (v << 8) | p[i];
  return v;
}

// True when all keylen bytes are 0xFF (the high key of the right edge).
bool IsAllOnes(const std::uint8_t* key, int keylen);

}  // namespace idx
