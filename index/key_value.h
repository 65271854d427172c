// Key values as the trees see them: keylen bytes compared unsigned, first
// byte most significant. A duplicate index (dupmod 1) ends every key with its
// record's position, most significant byte first (8 bytes in a huge file, the
// high half first; 4 bytes otherwise), so equal field values order by position.
#pragma once

#include <cstdint>

namespace idx {

// Signed comparison of target with stored over keylen bytes: 0 when equal,
// else +-k with k the 1-based position of the first differing byte capped at
// 256 (+ when the target's byte is greater). |r| - 1 is the shared prefix.
int CompareKeys(const std::uint8_t* target, const std::uint8_t* stored, int keylen);

// Sign-only comparison (same order, cheaper): <0, 0, >0.
int CompareKeySign(const std::uint8_t* target, const std::uint8_t* stored, int keylen);

// The duplicate suffix: the last pntsiz (4 or 8) bytes of a key.
void WriteDuplicateSuffix(std::uint8_t* key, int keylen, int pntsiz, std::uint64_t position);
std::uint64_t ReadDuplicateSuffix(const std::uint8_t* key, int keylen, int pntsiz);

// True when all keylen bytes are 0xFF (the high key of the right edge).
bool IsAllOnes(const std::uint8_t* key, int keylen);

}  // namespace idx
