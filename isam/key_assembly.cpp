#include "isam/key_assembly.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "platform/le.h"
#include "isam/field_types.h"
#include "storage/errors.h"
#include "isam/schema.h"

namespace isam {
namespace {

constexpr int kModeSelect = 0x10F;
constexpr int kModifierDescending = 0x10;
constexpr int kModifierCollate = 0x20;
constexpr int kModifierPadFront = 0x40;
constexpr int kModeRefused0080 = 0x80;
constexpr int kModeRefused0200 = 0x200;
constexpr int kModeZeroFilled = 0x100;
constexpr int kModeSerialBytes = 0x101;

// The bytes of an integer field turned around (little-endian to the most
// significant byte first); the usual widths as one swap of a word.
void Reverse(std::span<std::uint8_t> s) {
  switch (s.size()) {
    case 2: {
      std::uint16_t v;
      std::memcpy(&v, s.data(), 2);
      v = __builtin_bswap16(v);
      std::memcpy(s.data(), &v, 2);
      return;
    }
    case 4: {
      std::uint32_t v;
      std::memcpy(&v, s.data(), 4);
      v = __builtin_bswap32(v);
      std::memcpy(s.data(), &v, 4);
      return;
    }
    case 8: {
      std::uint64_t v;
      std::memcpy(&v, s.data(), 8);
      v = __builtin_bswap64(v);
      std::memcpy(s.data(), &v, 8);
      return;
    }
    default:
      std::reverse(s.begin(), s.end());
  }
}

// A segment's bytes out of the record: the usual short widths as one move.
void CopySegment(std::uint8_t* out, const std::uint8_t* from, std::size_t n) {
  switch (n) {
    case 2:
      std::memcpy(out, from, 2);
      return;
    case 4:
      std::memcpy(out, from, 4);
      return;
    case 8:
      std::memcpy(out, from, 8);
      return;
    default:
      std::memcpy(out, from, n);
  }
}

// Mode 2 on `n` bytes from `from` into `out` (the same bytes, or apart):
// a..z made upper case. Eight bytes at a time where there are eight, the
// last word overlapping the one before (upper case twice is upper case once):
// in each byte of a word, its low seven bits plus 0x80 - 'a' reach the top bit
// from 'a' on, plus 0x80 - '{' from the byte past 'z' on; a byte with its own
// top bit set is no letter. The letters lose 0x20.
void UpperCase(std::uint8_t* out, const std::uint8_t* from, std::size_t n) {
  if (n < 8) {
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t b = from[i];
      out[i] = b >= 'a' && b <= 'z' ? static_cast<std::uint8_t>(b - ('a' - 'A')) : b;
    }
    return;
  }
  constexpr std::uint64_t kEach = 0x0101010101010101u;
  constexpr std::uint64_t kLow7 = 0x7F * kEach;
  constexpr std::uint64_t kTops = 0x80 * kEach;
  constexpr std::uint64_t kFromA = (0x80 - 'a') * kEach;
  constexpr std::uint64_t kPastZ = (0x80 - 'z' - 1) * kEach;
  auto word = [&](std::size_t at) {
    std::uint64_t w;
    std::memcpy(&w, from + at, 8);
    const std::uint64_t low = w & kLow7;
    const std::uint64_t letters = (low + kFromA) & ~(low + kPastZ) & ~w & kTops;
    w -= letters >> 2;
    std::memcpy(out + at, &w, 8);
  };
  if (n < 16) {
    word(0);
    if (n > 8) word(n - 8);
    return;
  }
  // Sixteen bytes at a time: the same test on a vector of bytes.
  using Bytes16 = std::uint8_t __attribute__((vector_size(16)));
  auto sixteen = [&](std::size_t at) {
    Bytes16 v;
    std::memcpy(&v, from + at, 16);
    const auto letters = reinterpret_cast<Bytes16>((v >= 'a') & (v <= 'z'));
    v -= letters & static_cast<std::uint8_t>('a' - 'A');
    std::memcpy(out + at, &v, 16);
  };
  std::size_t at = 0;
  for (; n - at >= 16; at += 16) sixteen(at);
  if (at < n) sixteen(n - 16);
}

void Invert(std::span<std::uint8_t> s) {
  for (auto& b : s) b = static_cast<std::uint8_t>(~b);
}

// Mode 6: a first byte below 16 gets its high four bits set; otherwise every
// byte b becomes 0x99 - b and the first byte keeps its low four bits.
void TransformPacked(std::span<std::uint8_t> s) {
  if (s.empty()) return;
  if (s[0] < 16) {
    s[0] = static_cast<std::uint8_t>(s[0] | 0xF0);
    return;
  }
  for (auto& b : s) b = static_cast<std::uint8_t>(0x99 - b);
  s[0] = static_cast<std::uint8_t>(s[0] & 0x0F);
}

// Mode 11: the text after the little-endian 2-byte length (at most n - 2
// bytes) moves to the front; the rest of the segment is zero.
void TransformPrefixedText(std::span<std::uint8_t> s) {
  const std::size_t room = s.size() - 2;
  const std::size_t len = std::min<std::size_t>(le::Load16(s.data()), room);
  std::memmove(s.data(), s.data() + 2, len);
  std::fill(s.begin() + static_cast<std::ptrdiff_t>(len), s.end(), std::uint8_t{0});
}

// Modifier 0x40: the trailing run of pad or zero bytes is moved to the front
// as pad bytes, then the whole segment is reversed.
void MovePadFront(std::span<std::uint8_t> s, std::uint8_t pad) {
  std::size_t trailing = 0;
  while (trailing < s.size()) {
    const std::uint8_t b = s[s.size() - 1 - trailing];
    if (b != pad && b != 0) break;
    ++trailing;
  }
  const std::size_t kept = s.size() - trailing;
  std::memmove(s.data() + trailing, s.data(), kept);
  std::fill(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(trailing), pad);
  Reverse(s);
}

// The transformation of mode `mode` on the segment's bytes `s`; `collate`
// maps the bytes through the collating table where there is one.
template <typename Collate>
IsamError TransformWith(std::span<std::uint8_t> s, int mode, std::uint8_t padByte, const Collate& collate) {
  const int base = mode & kModeSelect;
  switch (base) {
    case 0:
    case 7:
    case kModeZeroFilled:  // filled while copying
      break;
    case 1:
    case 3:
    case kModeSerialBytes:
      Reverse(s);
      break;
    case 2:
      UpperCase(s.data(), s.data(), s.size());
      break;
    case 6:
      TransformPacked(s);
      break;
    case 8:
      Reverse(s);
      if (!s.empty()) s[0] ^= 0x80;
      break;
    case 9:
      Reverse(s);
      if (!s.empty()) {
        if ((s[0] & 0x80) == 0) {
          s[0] |= 0x80;
        } else {
          Invert(s);
        }
      }
      break;
    case 11:
      if (s.size() < 3) return kErrPrefixedSegmentShort;
      TransformPrefixedText(s);
      break;
    default:
      return kErrBadSegmentMode;
  }
  if (mode & kModifierPadFront) MovePadFront(s, padByte);
  if (mode & kModifierCollate) collate(s);
  if (mode & kModifierDescending) Invert(s);
  return kErrNone;
}

IsamError Transform(std::span<std::uint8_t> s, int mode, const KeyAssemblyInput& input) {
  return TransformWith(s, mode, input.padByte, [&input](std::span<std::uint8_t> bytes) {
    if (input.collatingTable.size() != 256) return;
    for (auto& b : bytes) b = static_cast<std::uint8_t>(input.collatingTable[b] & 0xFF);
  });
}

// The modes Transform takes (the schema modes come to it as their field
// type's mode).
bool IsTransformMode(int base) {
  switch (base) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 6:
    case 7:
    case 8:
    case 9:
    case 11:
    case kModeZeroFilled:
    case kModeSerialBytes:
      return true;
    default:
      return false;
  }
}

bool IsSchemaMode(int base) { return base >= 12 && base <= 15; }

// The modes a key segment may have: Transform's and the schema modes.
bool IsBuiltMode(int base) { return IsTransformMode(base) || IsSchemaMode(base); }

// The field type of schema segment `seg` and the mode that transforms its
// bytes: the type's transformation (upper case for the text-like types in
// modes 13 and 15) with the segment's modifiers.
IsamError SchemaSegmentMode(const KeyAssemblyInput& input, const KeySegmentSpec& seg, FieldTypeInfo& info,
                            std::int16_t& mode) {
  if (input.schemaTypes.empty()) return kErrConditionNeedsSchema;
  SchemaHeader header;
  if (DecodeSchemaHeader(input.schemaTypes, header) != kErrNone) return kErrConditionNeedsSchema;
  if (seg.offset < 0 || static_cast<std::uint32_t>(seg.offset) >= header.fieldCount) {
    return kErrSchemaFieldRange;
  }
  const std::uint8_t type = SchemaFieldType(input.schemaTypes, static_cast<std::size_t>(seg.offset));
  info = FieldTypeOf(type);
  if (info.keyMode == kKeyModeRefused) return kErrSegmentMode0080;
  if (info.keyMode == kKeyModeUnlisted) return kErrBadSegmentMode;
  const int base = static_cast<std::uint16_t>(seg.mode) & kModeSelect;
  int transform = info.keyMode;
  if (transform == 0 && (base == 13 || base == 15)) transform = 2;
  mode =
      static_cast<std::int16_t>(transform | (static_cast<std::uint16_t>(seg.mode) &
                                             (kModifierDescending | kModifierCollate | kModifierPadFront)));
  return kErrNone;
}

// The checks every key segment passes, both when a record's key is assembled
// and when a caller's target key is transformed, in this order: the refused
// bit 0x0080, room for the segment behind the `used` bytes of the key buffer,
// a mode this engine builds. `mode` becomes the transformation that applies:
// the segment's own, or for a schema segment its field type's (`info`).
IsamError CheckSegment(const KeyAssemblyInput& input, const KeySegmentSpec& seg, std::size_t used,
                       std::size_t keySize, FieldTypeInfo& info, std::int16_t& mode) {
  const int segmentMode = static_cast<std::uint16_t>(seg.mode);
  if (segmentMode & kModeRefused0080) return kErrSegmentMode0080;
  if (used + seg.length > keySize) return kErrKeyLengthMismatch;
  mode = seg.mode;
  const int base = segmentMode & kModeSelect;
  if (IsSchemaMode(base)) return SchemaSegmentMode(input, seg, info, mode);
  if (!IsBuiltMode(base)) return kErrBadSegmentMode;
  return kErrNone;
}

// A schema segment: field number `seg.offset` of the record (of type
// `info`), located by the schema's field widths, copied into the segment
// (cut to its length, a shorter value zero-filled; a field the record does
// not reach is all zero).
IsamError CopySchemaField(const KeyAssemblyInput& input, std::span<const std::uint8_t> record,
                          const KeySegmentSpec& seg, const FieldTypeInfo& info, std::uint8_t* out) {
  const auto fieldNumber = static_cast<std::size_t>(seg.offset);

  FieldLocation f;
  if (LocateField(input.schemaTypes, record, fieldNumber, f) != kErrNone) return kErrConditionNeedsSchema;
  std::fill(out, out + seg.length, std::uint8_t{0});
  if (f.present) {
    const std::size_t from = info.variableWidth ? f.dataOffset : f.offset;
    const std::size_t n = std::min<std::size_t>(info.variableWidth ? f.dataLength : f.length, seg.length);
    std::memcpy(out, record.data() + from, n);
  }
  return kErrNone;
}

// The record position as the duplicate suffix: 4 bytes (8 in a huge file),
// most significant byte first.
void StorePositionSuffix(std::uint8_t* out, std::uint64_t position, bool huge) {
  if constexpr (std::endian::native != std::endian::little) {
    const int pntsiz = huge ? 8 : 4;
    for (int i = 0; i < pntsiz; ++i) out[i] = static_cast<std::uint8_t>(position >> (8 * (pntsiz - 1 - i)));
  } else if (huge) {
    const std::uint64_t v = __builtin_bswap64(position);
    std::memcpy(out, &v, 8);
  } else {
    const std::uint32_t v = __builtin_bswap32(static_cast<std::uint32_t>(position));
    std::memcpy(out, &v, 4);
  }
}

// The step a planned segment of effective mode `mode` takes: the integer
// modes without modifiers turn their bytes around directly.
KeyPlanStep StepOf(std::uint16_t mode) {
  if (mode & (kModifierDescending | kModifierCollate | kModifierPadFront)) return KeyPlanStep::kTransform;
  switch (mode & kModeSelect) {
    case 0:
    case 7:
    case kModeZeroFilled:
      return KeyPlanStep::kAsIs;
    case 1:
    case 3:
      return KeyPlanStep::kReverse;
    case 2:
      return KeyPlanStep::kUpper;
    case 8:
      return KeyPlanStep::kSigned;
    default:
      return KeyPlanStep::kTransform;
  }
}

// A planned segment's bytes out of the record, as AssembleKey copies them.
void CopyPlanned(const KeyPlanSegment& s, std::span<const std::uint8_t> record, std::uint8_t* out) {
  switch (s.source) {
    case KeyPlanSource::kRecord:
      CopySegment(out, record.data() + s.from, s.length);
      return;
    case KeyPlanSource::kZeroFilled:
      std::fill(out, out + s.length, std::uint8_t{0});
      if (s.length > 0) out[0] = 68;
      return;
    case KeyPlanSource::kSchemaField:
      // The field's place as LocateField gives it: cut to the record, none
      // when the record ends at or before its first byte.
      std::fill(out, out + s.length, std::uint8_t{0});
      if (s.from < record.size()) {
        const std::size_t n =
            std::min({std::size_t{s.fieldWidth}, record.size() - s.from, std::size_t{s.length}});
        std::memcpy(out, record.data() + s.from, n);
      }
      return;
  }
}

void ApplyStep(const KeyPlan& plan, const KeyPlanSegment& s, std::uint8_t* out) {
  const std::span<std::uint8_t> bytes(out, s.length);
  switch (s.step) {
    case KeyPlanStep::kAsIs:
      return;
    case KeyPlanStep::kReverse:
      Reverse(bytes);
      return;
    case KeyPlanStep::kSigned:
      Reverse(bytes);
      if (!bytes.empty()) bytes[0] ^= 0x80;
      return;
    case KeyPlanStep::kUpper:
      UpperCase(out, out, s.length);
      return;
    case KeyPlanStep::kTransform:
      // PlanKey admits only segments this cannot refuse.
      (void)TransformWith(bytes, s.mode, plan.padByte, [&plan](std::span<std::uint8_t> collated) {
        if (!plan.collate) return;
        for (auto& b : collated) b = plan.collatingTable[b];
      });
      return;
  }
}

// The one-move form of a segment with `step` from the record, where there is one.
KeyPlanMove MoveOf(const KeyPlanSegment& s) {
  if (s.source != KeyPlanSource::kRecord) return KeyPlanMove::kSteps;
  if (s.step == KeyPlanStep::kUpper) return KeyPlanMove::kUpper;
  const bool copy = s.step == KeyPlanStep::kAsIs;
  const bool swap = s.step == KeyPlanStep::kReverse || s.step == KeyPlanStep::kSigned;
  if (!copy && !swap) return KeyPlanMove::kSteps;
  switch (s.length) {
    case 2:
      return copy ? KeyPlanMove::kCopy2 : KeyPlanMove::kSwap2;
    case 4:
      return copy ? KeyPlanMove::kCopy4 : KeyPlanMove::kSwap4;
    case 8:
      return copy ? KeyPlanMove::kCopy8 : KeyPlanMove::kSwap8;
    default:
      return KeyPlanMove::kSteps;
  }
}

template <typename Word>
void CopyWord(std::uint8_t* out, const std::uint8_t* from) {
  Word v;
  std::memcpy(&v, from, sizeof v);
  std::memcpy(out, &v, sizeof v);
}

template <typename Word>
void SwapWord(std::uint8_t* out, const std::uint8_t* from, std::uint8_t flip) {
  Word v;
  std::memcpy(&v, from, sizeof v);
  if constexpr (sizeof v == 2) {
    v = __builtin_bswap16(v);
  } else if constexpr (sizeof v == 4) {
    v = __builtin_bswap32(v);
  } else {
    v = __builtin_bswap64(v);
  }
  std::memcpy(out, &v, sizeof v);
  out[0] ^= flip;
}

}  // namespace

void PlanKey(const KeyAssemblyInput& input, KeyPlan& plan) {
  plan = KeyPlan{};
  KeyPlan p;
  p.nullKeys = input.nullKeyMode == 1;
  p.emptyChar = input.emptyChar;
  p.duplicates = input.duplicates;
  p.huge = input.huge;
  p.padByte = input.padByte;
  p.collate = input.collatingTable.size() == 256;
  if (p.collate) {
    for (std::size_t i = 0; i < 256; ++i) {
      p.collatingTable[i] = static_cast<std::uint8_t>(input.collatingTable[i] & 0xFF);
    }
  }
  std::uint32_t used = 0;
  std::uint32_t needed = 0;
  std::size_t count = 0;
  // The segment checks of AssembleKey that do not depend on the record or
  // the key buffer; a segment that fails one leaves the whole key to it.
  for (const KeySegmentSpec& seg : input.segments) {
    if (seg.offset == -1 || count == kMaxSegments) break;
    const int segmentMode = static_cast<std::uint16_t>(seg.mode);
    if (segmentMode & kModeRefused0080) return;
    const int base = segmentMode & kModeSelect;
    KeyPlanSegment& s = p.segments[count];
    s.length = seg.length;
    if (IsSchemaMode(base)) {
      FieldTypeInfo info;
      std::int16_t mode = 0;
      if (SchemaSegmentMode(input, seg, info, mode) != kErrNone) return;
      std::uint32_t offset = 0;
      std::uint16_t width = 0;
      if (!FixedFieldPlace(input.schemaTypes, static_cast<std::size_t>(seg.offset), offset, width)) return;
      s.source = KeyPlanSource::kSchemaField;
      s.from = offset;
      s.fieldWidth = width;
      s.mode = static_cast<std::uint16_t>(mode);
    } else {
      if (!IsBuiltMode(base) || base == kModeSerialBytes) return;
      s.mode = static_cast<std::uint16_t>(seg.mode);
      if (base == kModeZeroFilled) {
        s.source = KeyPlanSource::kZeroFilled;
      } else {
        if (seg.offset < 0) return;
        s.source = KeyPlanSource::kRecord;
        s.from = static_cast<std::uint32_t>(seg.offset);
        needed = std::max(needed, s.from + seg.length);
      }
    }
    const int transform = s.mode & kModeSelect;
    if (!IsTransformMode(transform) || (transform == 11 && s.length < 3)) return;
    s.step = StepOf(s.mode);
    s.move = MoveOf(s);
    s.flip = s.step == KeyPlanStep::kSigned ? 0x80 : 0;
    used += seg.length;
    ++count;
  }
  p.count = static_cast<std::uint8_t>(count);
  p.used = used;
  p.keyNeeded = used + (p.duplicates ? (p.huge ? 8u : 4u) : 0u);
  p.recordNeeded = needed;
  p.planned = true;
  plan = p;
}

bool AssemblePlannedKey(const KeyPlan& plan, std::span<const std::uint8_t> record, std::uint64_t position,
                        std::span<std::uint8_t> key, int& keyLength) {
  keyLength = 0;
  if (!plan.planned || record.size() < plan.recordNeeded) return false;
  if (key.size() < plan.keyNeeded) return false;
  std::uint8_t* const start = key.data();
  const std::span<const KeyPlanSegment> segments(plan.segments.data(), plan.count);
  if (!plan.nullKeys) {
    std::uint8_t* out = start;
    const std::uint8_t* const bytes = record.data();
    for (const KeyPlanSegment& s : segments) {
      switch (s.move) {
        case KeyPlanMove::kCopy2:
          CopyWord<std::uint16_t>(out, bytes + s.from);
          break;
        case KeyPlanMove::kCopy4:
          CopyWord<std::uint32_t>(out, bytes + s.from);
          break;
        case KeyPlanMove::kCopy8:
          CopyWord<std::uint64_t>(out, bytes + s.from);
          break;
        case KeyPlanMove::kSwap2:
          SwapWord<std::uint16_t>(out, bytes + s.from, s.flip);
          break;
        case KeyPlanMove::kSwap4:
          SwapWord<std::uint32_t>(out, bytes + s.from, s.flip);
          break;
        case KeyPlanMove::kSwap8:
          SwapWord<std::uint64_t>(out, bytes + s.from, s.flip);
          break;
        case KeyPlanMove::kUpper:
          UpperCase(out, bytes + s.from, s.length);
          break;
        case KeyPlanMove::kSteps:
          CopyPlanned(s, record, out);
          ApplyStep(plan, s, out);
          break;
      }
      out += s.length;
    }
  } else {
    // The null-key test sees the bytes untransformed.
    std::uint8_t* out = start;
    for (const KeyPlanSegment& s : segments) {
      CopyPlanned(s, record, out);
      out += s.length;
    }
    if (std::all_of(start, out, [&](std::uint8_t b) { return b == plan.emptyChar; })) return true;
    out = start;
    for (const KeyPlanSegment& s : segments) {
      ApplyStep(plan, s, out);
      out += s.length;
    }
  }
  if (plan.duplicates) StorePositionSuffix(start + plan.used, position, plan.huge);
  keyLength = static_cast<int>(plan.used);
  return true;
}

IsamError CheckSegmentMode(std::int16_t mode) {
  const int m = static_cast<std::uint16_t>(mode);
  if (m & kModeRefused0200) return kErrSegmentMode0200;
  if (m & kModeRefused0080) return kErrSegmentMode0080;
  if ((m & ~(kModeSelect | kModifierDescending | kModifierCollate | kModifierPadFront)) != 0) {
    return kErrBadSegmentMode;
  }
  if (!IsBuiltMode(m & kModeSelect)) return kErrBadSegmentMode;
  return kErrNone;
}

IsamError AssembleKey(const KeyAssemblyInput& input, std::span<const std::uint8_t> record,
                      std::uint64_t position, std::span<std::uint8_t> key, int& keyLength) {
  keyLength = 0;
  // Copy every segment's bytes first: the null-key test sees them untransformed.
  std::array<std::uint16_t, kMaxSegments> lengths{};
  std::array<std::int16_t, kMaxSegments> modes{};
  int count = 0;
  std::size_t used = 0;
  for (const KeySegmentSpec& seg : input.segments) {
    if (seg.offset == -1 || count == kMaxSegments) break;
    FieldTypeInfo info;
    std::int16_t effectiveMode = 0;
    if (const IsamError err = CheckSegment(input, seg, used, key.size(), info, effectiveMode)) return err;
    std::uint8_t* out = key.data() + used;
    const int base = static_cast<std::uint16_t>(seg.mode) & kModeSelect;
    if (IsSchemaMode(base)) {
      if (const IsamError err = CopySchemaField(input, record, seg, info, out)) return err;
    } else if (base == kModeZeroFilled) {
      std::fill(out, out + seg.length, std::uint8_t{0});
      if (seg.length > 0) out[0] = 68;
    } else {
      std::size_t from = 0;
      if (base == kModeSerialBytes) {
        if (input.serialOffset < 0) return kErrBadSegmentMode;
        from = static_cast<std::size_t>(input.serialOffset);
      } else if (seg.offset < 0) {
        return kErrSegmentBeyondRecord;
      } else {
        from = static_cast<std::size_t>(seg.offset);
      }
      if (from > record.size() || record.size() - from < seg.length) {
        return kErrSegmentBeyondRecord;
      }
      CopySegment(out, record.data() + from, seg.length);
    }
    lengths[static_cast<std::size_t>(count)] = seg.length;
    modes[static_cast<std::size_t>(count)] = effectiveMode;
    ++count;
    used += seg.length;
  }

  if (input.nullKeyMode == 1 && std::all_of(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(used),
                                            [&](std::uint8_t b) { return b == input.emptyChar; })) {
    return kErrNone;  // no key in this index
  }

  std::size_t at = 0;
  for (int i = 0; i < count; ++i) {
    const auto n = lengths[static_cast<std::size_t>(i)];
    const IsamError err =
        Transform(key.subspan(at, n), static_cast<std::uint16_t>(modes[static_cast<std::size_t>(i)]), input);
    if (err != kErrNone) return err;
    at += n;
  }

  if (input.duplicates) {
    const std::size_t pntsiz = input.huge ? 8 : 4;
    if (used + pntsiz > key.size()) return kErrKeyLengthMismatch;
    StorePositionSuffix(key.data() + used, position, input.huge);
  }
  keyLength = static_cast<int>(used);
  return kErrNone;
}

IsamError TransformKey(const KeyAssemblyInput& input, std::span<std::uint8_t> key, std::uint64_t position,
                       int& keyLength) {
  keyLength = 0;
  std::size_t used = 0;
  int count = 0;
  for (const KeySegmentSpec& seg : input.segments) {
    if (seg.offset == -1 || count == kMaxSegments) break;
    ++count;
    FieldTypeInfo info;
    std::int16_t effectiveMode = 0;
    if (const IsamError err = CheckSegment(input, seg, used, key.size(), info, effectiveMode)) return err;
    const std::span<std::uint8_t> s = key.subspan(used, seg.length);
    if ((static_cast<std::uint16_t>(seg.mode) & kModeSelect) == kModeZeroFilled) {
      // The same constant every record's key holds in this segment.
      std::fill(s.begin(), s.end(), std::uint8_t{0});
      if (!s.empty()) s[0] = 68;
    }
    if (const IsamError err = Transform(s, static_cast<std::uint16_t>(effectiveMode), input)) return err;
    used += seg.length;
  }
  if (input.duplicates) {
    const std::size_t pntsiz = input.huge ? 8 : 4;
    if (used + pntsiz > key.size()) return kErrKeyLengthMismatch;
    StorePositionSuffix(key.data() + used, position, input.huge);
    used += pntsiz;
  }
  keyLength = static_cast<int>(used);
  return kErrNone;
}

}  // namespace isam
