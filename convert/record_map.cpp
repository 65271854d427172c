#include "convert/record_map.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace {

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
    const void* zero = std::memchr(text, 0, bound);
    count = zero != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - text) : bound;
    std::memcpy(field, text, count);
  }
  field[count] = 0;
}

}  // namespace

void ApplyMoves(std::span<const FieldMove> moves, std::span<const std::uint8_t> oldRecord,
                std::span<std::uint8_t> newRecord) {
  assert(MovesFit(moves, oldRecord.size(), newRecord.size()));
  for (const FieldMove& m : moves) {
    if (m.kind == FieldMove::Kind::kBytes) {
      std::memcpy(newRecord.data() + m.newOffset, oldRecord.data() + m.oldOffset, m.length);
    } else {
      MoveTextField(m, oldRecord, newRecord);
    }
  }
}
