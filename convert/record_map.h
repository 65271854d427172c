// The field mapping of a table conversion as data: each step moves old bytes
// unchanged, or copies an old zero-terminated text into a fixed new text field
// (CopyToField). The new record is cleared before the steps run, so bytes no
// step names stay zero.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <span>
#include <utility>

struct FieldMove {
  enum class Kind : std::uint8_t { kBytes, kText };
  Kind kind = Kind::kBytes;
  std::uint16_t newOffset = 0;
  std::uint16_t length = 0;  // bytes moved; for a text the new field's size N
  std::uint16_t oldOffset = 0;
};

// `length` old bytes at `oldOffset` go unchanged to `newOffset`.
constexpr FieldMove MoveBytes(std::uint16_t newOffset, std::uint16_t oldOffset, std::uint16_t length) {
  return {FieldMove::Kind::kBytes, newOffset, length, oldOffset};
}

// The text at old `oldOffset` into the `size`-byte field at `newOffset`
// (at most size - 1 characters).
constexpr FieldMove MoveText(std::uint16_t newOffset, std::uint16_t size, std::uint16_t oldOffset) {
  return {FieldMove::Kind::kText, newOffset, size, oldOffset};
}

// True when every step stays inside both records: checked at compile time for
// each table's steps.
constexpr bool MovesFit(std::span<const FieldMove> moves, std::size_t oldLength, std::size_t newLength) {
  for (const FieldMove& m : moves) {
    if (m.length == 0 || m.newOffset + m.length > newLength || m.oldOffset >= oldLength) return false;
    if (m.kind == FieldMove::Kind::kBytes && m.oldOffset + m.length > oldLength) return false;
  }
  return true;
}

// Runs the steps; `oldRecord` and `newRecord` are whole records.
void ApplyMoves(std::span<const FieldMove> moves, std::span<const std::uint8_t> oldRecord,
                std::span<std::uint8_t> newRecord);

// The same steps as ApplyMoves, worked out once for a table's fixed list:
// each byte move is a copy of constant length, each text move copies its
// characters and looks for their zero in one pass, a word at a time. Records
// too short for the list's constant reach take ApplyMoves.
namespace record_map_detail {

// The lowest-addressed zero byte of `w` (loaded from memory, little-endian):
// the top bit of that byte survives (w - 0x01..01) & ~w & 0x80..80, every
// lower byte's top bit does not (a borrow reaches only the bytes above it).
template <class W>
constexpr W ZeroBytes(W w) {
  constexpr W kOnes = static_cast<W>(~W{0}) / 0xFF;
  constexpr W kTops = static_cast<W>(kOnes << 7);
  return static_cast<W>((w - kOnes) & ~w & kTops);
}

// The `sizeof(W)` text bytes at `at` into the field. True when they hold the
// text's zero: the bytes up to and including it are written, the field's
// bytes behind it stay as they are.
template <class W>
inline bool CopyTextWord(std::uint8_t* field, const std::uint8_t* text, std::size_t at) {
  W w;
  std::memcpy(&w, text + at, sizeof w);
  const W zero = ZeroBytes(w);
  if (zero == 0) {
    std::memcpy(field + at, &w, sizeof w);
    return false;
  }
  const W lowest = static_cast<W>(zero & (~zero + 1u));
  const W keep = static_cast<W>(static_cast<W>(lowest << 1) - 1u);  // all ones when the zero is the top byte
  W kept;
  std::memcpy(&kept, field + at, sizeof kept);
  const W out = static_cast<W>((w & keep) | (kept & ~keep));
  std::memcpy(field + at, &out, sizeof out);
  return true;
}

// Up to `kChars` characters of `text` and their zero into `field`; reads
// exactly kChars text bytes (the last word overlaps the one before it).
template <class W, std::size_t kChars>
inline bool CopyTextInWords(std::uint8_t* field, const std::uint8_t* text) {
  std::size_t at = 0;
  for (; at + sizeof(W) <= kChars; at += sizeof(W)) {
    if (CopyTextWord<W>(field, text, at)) return true;
  }
  if (at < kChars) return CopyTextWord<W>(field, text, kChars - sizeof(W));
  return false;
}

template <std::size_t kSize>
inline void CopyFixedText(std::uint8_t* field, const std::uint8_t* text) {
  constexpr std::size_t kChars = kSize - 1;
  if constexpr (kChars >= 8) {
    if (CopyTextInWords<std::uint64_t, kChars>(field, text)) return;
  } else if constexpr (kChars >= 4) {
    if (CopyTextInWords<std::uint32_t, kChars>(field, text)) return;
  } else {
    for (std::size_t i = 0; i < kChars; ++i) {
      field[i] = text[i];
      if (text[i] == 0) return;
    }
  }
  field[kChars] = 0;
}

template <FieldMove::Kind kKind, std::size_t kNew, std::size_t kLength, std::size_t kOld>
inline void RunMove(const std::uint8_t* from, std::uint8_t* to) {
  if constexpr (kKind == FieldMove::Kind::kBytes) {
    std::memcpy(to + kNew, from + kOld, kLength);
  } else {
    CopyFixedText<kLength>(to + kNew, from + kOld);
  }
}

// How far into the old and the new record the list reaches (a text reads at
// most its field's size - 1 old bytes).
constexpr std::size_t OldReach(std::span<const FieldMove> moves) {
  std::size_t reach = 0;
  for (const FieldMove& m : moves) {
    const std::size_t read = m.kind == FieldMove::Kind::kBytes ? m.length : m.length - 1u;
    reach = std::max<std::size_t>(reach, m.oldOffset + read);
  }
  return reach;
}
constexpr std::size_t NewReach(std::span<const FieldMove> moves) {
  std::size_t reach = 0;
  for (const FieldMove& m : moves) reach = std::max<std::size_t>(reach, m.newOffset + m.length);
  return reach;
}

}  // namespace record_map_detail

template <const auto& kMoves>
void RunMoves(std::span<const std::uint8_t> oldRecord, std::span<std::uint8_t> newRecord) {
  namespace d = record_map_detail;
  constexpr std::size_t kOldReach = d::OldReach(kMoves);
  constexpr std::size_t kNewReach = d::NewReach(kMoves);
  if (std::endian::native != std::endian::little || oldRecord.size() < kOldReach ||
      newRecord.size() < kNewReach) {
    ApplyMoves(kMoves, oldRecord, newRecord);
    return;
  }
  const std::uint8_t* from = oldRecord.data();
  std::uint8_t* to = newRecord.data();
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (d::RunMove<kMoves[I].kind, kMoves[I].newOffset, kMoves[I].length, kMoves[I].oldOffset>(from, to), ...);
  }
  (std::make_index_sequence<std::size(kMoves)>{});
}

// A table's field moves: the list, and the list compiled by RunMoves. Made
// from the list's one name by CompiledMoves, so that the two cannot belong
// to different lists.
struct CompiledMoveList {
  std::span<const FieldMove> list{};
  void (*run)(std::span<const std::uint8_t> oldRecord, std::span<std::uint8_t> newRecord) = nullptr;
};

template <const auto& kMoves>
constexpr CompiledMoveList CompiledMoves() {
  return {kMoves, RunMoves<kMoves>};
}
