#include "convert/record_map.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

namespace {

// `n` bytes from `from` to `to` (separate buffers). A record's fields are
// mostly a few bytes long: up to 32 bytes take two overlapping word moves
// each, in place of a call of memcpy per field.
void CopyFieldBytes(std::uint8_t* to, const std::uint8_t* from, std::size_t n) {
  auto twoMoves = [&]<std::size_t W>() {
    std::uint8_t head[W];
    std::uint8_t tail[W];
    std::memcpy(head, from, W);
    std::memcpy(tail, from + n - W, W);
    std::memcpy(to, head, W);
    std::memcpy(to + n - W, tail, W);
  };
  if (n >= 16) {
    if (n <= 32) {
      twoMoves.template operator()<16>();
    } else {
      std::memcpy(to, from, n);
    }
  } else if (n >= 8) {
    twoMoves.template operator()<8>();
  } else if (n >= 4) {
    twoMoves.template operator()<4>();
  } else if (n >= 2) {
    twoMoves.template operator()<2>();
  } else if (n == 1) {
    to[0] = from[0];
  }
}

// The length of the text at `text`: up to its first zero byte, at most
// `bound` bytes. Eight bytes at a time where the bound leaves room: the
// lowest byte whose top bit survives (w - 0x01..01) & ~w & 0x80..80 is the
// first zero byte (a borrow reaches only the bytes above it).
std::size_t TextLength(const std::uint8_t* text, std::size_t bound) {
  std::size_t at = 0;
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kOnes = 0x0101010101010101u;
    constexpr std::uint64_t kTops = 0x8080808080808080u;
    for (; bound - at >= 8; at += 8) {
      std::uint64_t w;
      std::memcpy(&w, text + at, 8);
      if (const std::uint64_t zero = (w - kOnes) & ~w & kTops; zero != 0) {
        return at + static_cast<std::size_t>(std::countr_zero(zero)) / 8;
      }
    }
  }
  for (; at < bound; ++at) {
    if (text[at] == 0) return at;
  }
  return bound;
}

// The text at `m.oldOffset` (up to its zero byte or the record's end) into
// the field: at most length - 1 characters and a zero behind them, the rest
// of the field left as it is. The search for the zero stops where the field
// would cut the text anyway.
void MoveTextField(const FieldMove& m, std::span<const std::uint8_t> oldRecord,
                   std::span<std::uint8_t> newRecord) {
  if (m.length == 0) return;
  std::uint8_t* field = newRecord.data() + m.newOffset;
  std::size_t count = 0;
  if (m.oldOffset < oldRecord.size()) {
    const std::uint8_t* text = oldRecord.data() + m.oldOffset;
    const std::size_t bound = std::min<std::size_t>(oldRecord.size() - m.oldOffset, m.length - 1u);
    count = TextLength(text, bound);
    CopyFieldBytes(field, text, count);
  }
  field[count] = 0;
}

}  // namespace

void ApplyMoves(std::span<const FieldMove> moves, std::span<const std::uint8_t> oldRecord,
                std::span<std::uint8_t> newRecord) {
  assert(MovesFit(moves, oldRecord.size(), newRecord.size()));
  for (const FieldMove& m : moves) {
    if (m.kind == FieldMove::Kind::kBytes) {
      CopyFieldBytes(newRecord.data() + m.newOffset, oldRecord.data() + m.oldOffset, m.length);
    } else {
      MoveTextField(m, oldRecord, newRecord);
    }
  }
}
