// The index trees as the ISAM layer uses them. Every operation takes the
// index member's file number; errors are the engine's error numbers, also
// left in errorCode of the current core.
#pragma once

#include <cstdint>

#include "index/index_state.h"
#include "index/key_setup.h"
#include "storage/errors.h"
#include "storage/fcb.h"

namespace idx {

// Option bits of AddKey / DeleteKey.
inline constexpr int kOptMustBeIndex = 0x80;   // a data file gives 48
inline constexpr int kOptReplace = 0x40;       // AddKey: an exact match takes the new position
inline constexpr int kOptNoStateCheck = 0x20;  // skip the check of the file's state
inline constexpr int kOptSplitMode = 0x1F;     // AddKey: where a full node splits (0 in the middle)

enum class FindMode : char {
  kEqual = 'E',  // EQLKEY
  kGreaterEqual = 'G',
  kGreater = 'H',
  kLessEqual = 'M',
  kLess = 'N',
};

// Key set-up of an index member for storage's create / add member: 0 or
// kErrKeyTooLongForNode, kErrKeyTooLong, kErrBadKeyType, kErrKeyLengthMismatch,
// kErrKeyShorterThanSuffix. `huge` and `xmode32` describe the index file.
IsamError SetupMemberKey(int keylen, int dupmod, int keyType, bool withMarks, int nodsiz, bool huge,
                         std::uint32_t xmode32, storage::MemberKeyParams& out);

// Adds the key (keylen bytes; in a duplicate index the suffix is written
// from position) with its record position. 0, kErrKeyExists, kErrZeroRecordPosition,
// kErrWrongFileKind, kErrCorruptIndex, I/O and lock errors.
IsamError AddKey(int fileNumber, const std::uint8_t* key, std::uint64_t position, int options);

// Deletes the key with its record position: 0, kErrKeyOtherPosition,
// kErrKeyNotPresent, kErrWrongFileKind, kErrCorruptIndex.
IsamError DeleteKey(int fileNumber, const std::uint8_t* key, std::uint64_t position, int options);

// FindKeyInTree in one of the five modes; the record position found (0 = none,
// errorCode tells an error from a miss) and, with keyOut, its key. Sets the
// member's key position as the find calls do.
std::uint64_t FindKey(int fileNumber, const std::uint8_t* target, FindMode mode, std::uint8_t* keyOut);

// FirstKeyOfMember / NextKeyOfMember: the first key in key order / the one after the member's
// key position; 0 for none (errorCode tells an error).
std::uint64_t FirstKey(int fileNumber, std::uint8_t* keyOut);
std::uint64_t NextKey(int fileNumber, std::uint8_t* keyOut);

// The member's current key position (node 0 = none).
const KeyPosition* CurrentKeyPosition(int fileNumber);

}  // namespace idx
