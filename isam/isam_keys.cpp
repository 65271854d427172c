/*
 * Passes key operations on to the index trees in idx; a walk starts with FirstIndexKey and feeds
 * each returned key to IndexKeyAfter until the position is 0.
 */
#include "isam/isam_keys.h"

#include "index/index.h"

namespace isam {

IsamError AddIndexKey(int indexFileNumber, const std::uint8_t* key, std::uint64_t position) {
  return idx::AddKey(indexFileNumber, key, position, idx::kOptMustBeIndex);
}

IsamError DeleteIndexKey(int indexFileNumber, const std::uint8_t* key, std::uint64_t position) {
  return idx::DeleteKey(indexFileNumber, key, position, idx::kOptMustBeIndex);
}

std::uint64_t FirstIndexKey(int indexFileNumber, std::uint8_t* keyOut) {
  return idx::FirstKey(indexFileNumber, keyOut);
}

std::uint64_t IndexKeyAfter(int indexFileNumber, const std::uint8_t* key, std::uint8_t* keyOut) {
  // kGreater leaves out `key` itself, so a walk moves on.
  return idx::FindKey(indexFileNumber, key, idx::FindMode::kGreater, keyOut);
}

}  // namespace isam
