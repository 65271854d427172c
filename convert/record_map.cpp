/*
 * Runs a table's field steps in list order, so a later step overwrites bytes an earlier one wrote.
 */
#include "convert/record_map.h"

#include <cassert>
#include <cstring>

#include "convert/text_field.h"

void ApplyMoves(std::span<const FieldMove> moves, std::span<const std::uint8_t> oldRecord,
                std::span<std::uint8_t> newRecord) {
  // Under NDEBUG this check is gone, and the caller alone keeps offsets inside both records.
  assert(MovesFit(moves, oldRecord.size(), newRecord.size()));
  for (const FieldMove& m : moves) {
    if (m.kind == FieldMove::Kind::kBytes) {
      std::memcpy(newRecord.data() + m.newOffset, oldRecord.data() + m.oldOffset, m.length);
    } else {
      CopyToField(newRecord.subspan(m.newOffset, m.length), RecordText(oldRecord, m.oldOffset));
    }
  }
}
