// The record schema's type codes: what each code means for a field's width,
// for its place in the record, for a key built from it, and for the value it
// gives in an index condition.
//
// A type code's family is code / 8; its low three bits are the alignment
// class. Only the low 8 bits of a code are ever stored, and a stored code 0
// means 146 (text ending at the schema's delimiter byte).
//
//   codes      default width  length    key mode  value in conditions
//   8..15      1              optional  0         8: 1 if the byte is nonzero, else 0
//   16..23     1              optional  8         16: signed 8-bit integer
//   24..31     1              optional  0         24: unsigned 8-bit integer
//   32..39     2              optional  8         33: signed 16-bit integer
//   40..47     2              optional  1         41: unsigned 16-bit integer
//   48..55     4              optional  8         51: signed 32-bit integer
//   56..63     4              optional  1         59: unsigned 32-bit integer
//   64..71     4              optional  8         67: decimal from a 4-byte value
//   72..79     4              optional  1         75: date (32-bit day number)
//   80..87     4              optional  1         83: time (32-bit time value)
//   88..95     4              optional  9         91: decimal from a 4-byte float
//   96..103    8              optional  9         103: decimal from an 8-byte float
//   104, 105   19             optional  11        105: decimal number
//   106..111   -              required  11
//   112..119   -              required  9
//   120..127   -              required  1         124: timestamp (8-byte float)
//   128..135   -              required  0         128: raw bytes
//   136..142   -              required  8
//   143        8              optional  8         decimal from an 8-byte integer
//   144, 145   -              required  0         144: fixed-length text
//   146..175   variable       optional  0         146: text up to the delimiter byte;
//                                                 152, 154 / 160, 162 / 168, 170: text
//                                                 after a 1- / 2- / 4-byte length
//   176..207   variable       177, 193 required   refused in keys (694)
//   208..230   variable       optional  0 (224..230: 8)
//   231        8              optional  8         64-bit signed integer
//   232..239   8              optional  1         239: decimal number
//   others     0              optional  not a key type (446)
#pragma once

#include <cstdint>

#include "isam/errors.h"

namespace isam {

// Every schema this engine writes aligns to 8; a stored schema carries its own.
inline constexpr int kSchemaAlignment = 8;

// The value a field of a given type code gives in a condition; kNone: the
// type cannot be used in conditions.
enum class FieldValueKind : std::uint8_t {
  kNone,
  kFlag,           // 8: 1 if the byte is nonzero, else 0
  kSigned8,        // 16
  kUnsigned8,      // 24
  kSigned16,       // 33
  kUnsigned16,     // 41
  kSigned32,       // 51
  kUnsigned32,     // 59
  kDecimal4,       // 67: decimal number from a 4-byte value
  kDate,           // 75: 32-bit day number
  kTime,           // 83: 32-bit time value
  kFloat4,         // 91: decimal number from a 4-byte float
  kFloat8,         // 103: decimal number from an 8-byte float
  kDecimal,        // 105: decimal number
  kTimestamp,      // 124: 8-byte float
  kRawBytes,       // 128
  kDecimalInt64,   // 143: decimal number from an 8-byte integer
  kFixedText,      // 144: ends at the first delimiter byte inside the field
  kDelimitedText,  // 146: runs to the schema's delimiter byte
  kText1,          // 152, 154: text after a 1-byte length
  kText2,          // 160, 162: text after a 2-byte length
  kText4,          // 168, 170: text after a 4-byte length
  kSigned64,       // 231
  kDecimal8,       // 239: decimal number
};

// Key segment mode for schema segments taken from a field of this type.
inline constexpr std::int16_t kKeyModeRefused = -1;   // 694
inline constexpr std::int16_t kKeyModeUnlisted = -2;  // 446

struct FieldTypeInfo {
  std::uint16_t defaultWidth = 0;  // 0 for variable-width and unlisted types
  bool lengthRequired = false;     // a length of 0 is refused (432)
  bool variableWidth = false;      // the width depends on the record's bytes
  std::int16_t keyMode = kKeyModeUnlisted;
  FieldValueKind value = FieldValueKind::kNone;
};

// The type code as it is stored: its low 8 bits, with 0 written as 146.
constexpr std::uint8_t StoredTypeCode(int typeCode) {
  const auto code = static_cast<std::uint8_t>(typeCode & 0xFF);
  return code == 0 ? std::uint8_t{146} : code;
}

constexpr FieldValueKind ConditionValueOf(std::uint8_t code) {
  switch (code) {
    case 8:
      return FieldValueKind::kFlag;
    case 16:
      return FieldValueKind::kSigned8;
    case 24:
      return FieldValueKind::kUnsigned8;
    case 33:
      return FieldValueKind::kSigned16;
    case 41:
      return FieldValueKind::kUnsigned16;
    case 51:
      return FieldValueKind::kSigned32;
    case 59:
      return FieldValueKind::kUnsigned32;
    case 67:
      return FieldValueKind::kDecimal4;
    case 75:
      return FieldValueKind::kDate;
    case 83:
      return FieldValueKind::kTime;
    case 91:
      return FieldValueKind::kFloat4;
    case 103:
      return FieldValueKind::kFloat8;
    case 105:
      return FieldValueKind::kDecimal;
    case 124:
      return FieldValueKind::kTimestamp;
    case 128:
      return FieldValueKind::kRawBytes;
    case 143:
      return FieldValueKind::kDecimalInt64;
    case 144:
      return FieldValueKind::kFixedText;
    case 146:
      return FieldValueKind::kDelimitedText;
    case 152:
    case 154:
      return FieldValueKind::kText1;
    case 160:
    case 162:
      return FieldValueKind::kText2;
    case 168:
    case 170:
      return FieldValueKind::kText4;
    case 231:
      return FieldValueKind::kSigned64;
    case 239:
      return FieldValueKind::kDecimal8;
    default:
      return FieldValueKind::kNone;
  }
}

// Everything the engine knows about a type code (only its low 8 bits count).
constexpr FieldTypeInfo FieldTypeOf(int typeCode) {
  const auto code = static_cast<std::uint8_t>(typeCode & 0xFF);
  const FieldValueKind value = ConditionValueOf(code);
  auto fixed = [value](std::uint16_t width, std::int16_t keyMode) {
    return FieldTypeInfo{width, false, false, keyMode, value};
  };
  auto required = [value](std::int16_t keyMode) { return FieldTypeInfo{0, true, false, keyMode, value}; };
  if (code >= 8 && code <= 15) return fixed(1, 0);
  if (code <= 23 && code >= 16) return fixed(1, 8);
  if (code <= 31 && code >= 24) return fixed(1, 0);
  if (code <= 39 && code >= 32) return fixed(2, 8);
  if (code <= 47 && code >= 40) return fixed(2, 1);
  if (code <= 55 && code >= 48) return fixed(4, 8);
  if (code <= 63 && code >= 56) return fixed(4, 1);
  if (code <= 71 && code >= 64) return fixed(4, 8);
  if (code <= 79 && code >= 72) return fixed(4, 1);
  if (code <= 87 && code >= 80) return fixed(4, 1);
  if (code <= 95 && code >= 88) return fixed(4, 9);
  if (code <= 103 && code >= 96) return fixed(8, 9);
  if (code == 104 || code == 105) return fixed(19, 11);
  if (code <= 111 && code >= 106) return required(11);
  if (code <= 119 && code >= 112) return required(9);
  if (code <= 127 && code >= 120) return required(1);
  if (code <= 135 && code >= 128) return required(0);
  if (code <= 142 && code >= 136) return required(8);
  if (code == 143) return fixed(8, 8);
  if (code == 144 || code == 145) return required(0);
  if (code <= 175 && code >= 146) return FieldTypeInfo{0, false, true, 0, value};
  if (code <= 207 && code >= 176) {
    return FieldTypeInfo{0, code == 177 || code == 193, true, kKeyModeRefused, value};
  }
  if (code <= 230 && code >= 208) {
    return FieldTypeInfo{0, false, true, static_cast<std::int16_t>(code >= 224 ? 8 : 0), value};
  }
  if (code == 231) return fixed(8, 8);
  if (code >= 232 && code <= 239) return fixed(8, 1);
  return FieldTypeInfo{0, false, false, kKeyModeUnlisted, value};
}

// The alignment class of a type code: its low three bits.
constexpr int AlignmentClass(int typeCode) { return typeCode & 7; }

// The offset at which a field of this type starts when the fields before it
// end at `offset`: classes 0 and 2 do not align, 1 aligns to 2, 3 to 4, 7 to
// 8, 4 to the schema's alignment, 5 and 6 use the class itself as mask; the
// mask is always limited by the schema's alignment (mask & (alignment - 1)),
// and the offset becomes the next multiple of mask + 1. A stored alignment of
// 0 is taken as 1 (no alignment).
constexpr std::uint32_t AlignFieldOffset(std::uint32_t offset, int typeCode,
                                         int schemaAlignment = kSchemaAlignment) {
  const std::uint32_t alignment = schemaAlignment > 0 ? static_cast<std::uint32_t>(schemaAlignment) : 1U;
  std::uint32_t mask = 0;
  switch (AlignmentClass(typeCode)) {
    case 0:
    case 2:
      mask = 0;
      break;
    case 4:
      mask = alignment - 1;
      break;
    default:
      mask = static_cast<std::uint32_t>(AlignmentClass(typeCode));
      break;
  }
  mask &= alignment - 1;
  const std::uint32_t step = mask + 1;
  return (offset + mask) / step * step;
}

// The length stored for a field (slot 1 of "FC!DEF") and used to place it: the
// given length, else the type's default width (0 for variable-width types). A
// type that needs a length but has none answers kErrFieldLengthRequired.
constexpr IsamError StoredFieldWidth(int typeCode, std::uint16_t givenLength, std::uint16_t& width) {
  const FieldTypeInfo info = FieldTypeOf(StoredTypeCode(typeCode));
  if (givenLength != 0) {
    width = givenLength;
    return kErrNone;
  }
  if (info.lengthRequired) return kErrFieldLengthRequired;
  width = info.defaultWidth;
  return kErrNone;
}

}  // namespace isam
