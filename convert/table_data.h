// Helpers for writing the static table definitions as data.
#pragma once

#include <cstdint>
#include <iterator>
#include <span>

#include "isam/isam.h"

namespace table_data {

// File and data modes of every converter file: shared and permanent.
inline constexpr std::uint16_t kFileMode = 0x0003;
inline constexpr std::uint16_t kIndexExtendSize = 16384;

// Type codes of the record schemas.
inline constexpr std::int16_t kFlag = 8;
inline constexpr std::int16_t kInt8 = 16;
inline constexpr std::int16_t kUInt8 = 24;
inline constexpr std::int16_t kInt16 = 33;
inline constexpr std::int16_t kUInt16 = 41;
inline constexpr std::int16_t kInt32 = 51;
inline constexpr std::int16_t kUInt32 = 59;
inline constexpr std::int16_t kDate = 75;
inline constexpr std::int16_t kTime = 83;
inline constexpr std::int16_t kFloat8 = 103;
inline constexpr std::int16_t kText = 144;

// Segment modes.
inline constexpr std::int16_t kUnsigned = 1;
inline constexpr std::int16_t kUpperText = 2;
inline constexpr std::int16_t kSerial = 3;
inline constexpr std::int16_t kSigned = 8;

// A schema entry; `offset` is the field's place in the record as the table
// lays it out (the engine recomputes it by the placement rule; the tests check
// that both agree).
constexpr FieldSpec Field(const char* name, std::int16_t type, std::uint32_t offset, std::uint16_t width) {
  FieldSpec f{};
  f.fieldName = name;
  f.fieldOffset = offset;
  f.fieldType = type;
  f.fieldLength = width;
  return f;
}

inline constexpr FieldSpec kEndOfSchema{};

template <std::size_t N>
constexpr IsamIndexSpec Index(const char* name, std::uint16_t keyLength, bool duplicates,
                              const KeySegmentSpec (&segments)[N]) {
  IsamIndexSpec i{};
  i.keyLength = keyLength;
  i.duplicates = duplicates ? 1 : 0;
  i.segmentCount = static_cast<std::int16_t>(N);
  i.segments = segments;
  i.indexName = name;
  return i;
}

constexpr IsamFileSpec FileSet(std::uint16_t recordLength, std::uint16_t dataExtendSize,
                               std::span<const IsamIndexSpec> indexes) {
  IsamFileSpec f{};
  f.fileNumber = -1;
  f.recordLength = recordLength;
  f.dataExtendSize = dataExtendSize;
  f.dataFileMode = kFileMode;
  f.indexCount = static_cast<std::int16_t>(indexes.size());
  f.indexExtendSize = kIndexExtendSize;
  f.indexFileMode = kFileMode;
  f.indexes = indexes.data();
  return f;
}

}  // namespace table_data
