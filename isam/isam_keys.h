// The ISAM layer's use of the index trees: add and remove one key of an
// index, and walk an index in key order. Keys are the index's full keyLength
// bytes (with the duplicate suffix where the index allows duplicates).
#pragma once

#include <cstdint>

#include "storage/errors.h"

namespace isam {

IsamError AddIndexKey(int indexFileNumber, const std::uint8_t* key, std::uint64_t position);
IsamError DeleteIndexKey(int indexFileNumber, const std::uint8_t* key, std::uint64_t position);

// The record position of the first key of the index (0 when the index is
// empty or on error, errorCode telling which) and that key in `keyOut`.
std::uint64_t FirstIndexKey(int indexFileNumber, std::uint8_t* keyOut);
// The first key above `key`; 0 at the end.
std::uint64_t IndexKeyAfter(int indexFileNumber, const std::uint8_t* key, std::uint8_t* keyOut);

}  // namespace isam
