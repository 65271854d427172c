// The field mapping of a table conversion as data: each step moves old bytes
// unchanged, or copies an old zero-terminated text into a fixed new text field
// (CopyToField). The new record is cleared before the steps run, so bytes no
// step names stay zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

struct FieldMove {
  enum class Kind : std::uint8_t { kBytes, kText };
  Kind kind = Kind::kBytes;
  std::uint16_t newOffset = 0;
  std::uint16_t length = 0;  // bytes moved; for a text the new field's size N
  std::uint16_t oldOffset = 0;
};

// `length` old bytes at `oldOffset` go unchanged to `newOffset`.
constexpr FieldMove MoveBytes(std::uint16_t newOffset, std::uint16_t oldOffset,
                              std::uint16_t length) {
  return {FieldMove::Kind::kBytes, newOffset, length, oldOffset};
}

// The text at old `oldOffset` into the `size`-byte field at `newOffset`
// (at most size - 1 characters).
constexpr FieldMove MoveText(std::uint16_t newOffset, std::uint16_t size, std::uint16_t oldOffset) {
  return {FieldMove::Kind::kText, newOffset, size, oldOffset};
}

// True when every step stays inside both records: checked at compile time for
// each table's steps.
constexpr bool MovesFit(std::span<const FieldMove> moves, std::size_t oldLength,
                        std::size_t newLength) {
  for (const FieldMove& m : moves) {
    if (m.length == 0 || m.newOffset + m.length > newLength || m.oldOffset >= oldLength) return false;
    if (m.kind == FieldMove::Kind::kBytes && m.oldOffset + m.length > oldLength) return false;
  }
  return true;
}

// Runs the steps; `oldRecord` and `newRecord` are whole records.
void ApplyMoves(std::span<const FieldMove> moves, std::span<const std::uint8_t> oldRecord,
                std::span<std::uint8_t> newRecord);
