// Fixed-length data records and the delete stack.
//
// A record slot is `datlen` bytes at a position that is a multiple of datlen:
//
//   live      the caller's record; byte 0 is never 0xFF, bytes 0..1 never FE FE
//   deleted   byte 0 = 0xFF (the delete mark); bytes 1..4 = low half of the
//             next deleted slot (the previous stack top), little-endian; in a
//             huge file bytes 5..8 = its high half; the rest keeps old contents
//   resource  bytes 0..1 = FE FE, then the resource record (resources.h),
//             spanning a whole number of slots
//
// The delete stack: header delstk names the most recently deleted slot, each
// deleted slot names the one deleted before it, the last holds 0.
#pragma once

#include <cstdint>
#include <span>

#include "platform/le.h"
#include "storage/errors.h"

namespace storage {

inline constexpr std::uint8_t kDeleteMark = 0xFF;
inline constexpr std::uint8_t kResourceMarkByte = 0xFE;

// A position kept inside a slot (a deleted slot's link, a resource record's
// links): the low half little-endian, in a huge file the high half after it;
// LoadSlotLink reads one, StoreSlotLink writes one.
inline std::uint64_t LoadSlotLink(const std::uint8_t* p, bool huge) {
  std::uint64_t v = le::Load32(p);
  if (huge) v |= static_cast<std::uint64_t>(le::Load32(p + 4)) << 32;
  return v;
}
inline void StoreSlotLink(std::uint8_t* p, std::uint64_t v, bool huge) {
  le::Store32(p, static_cast<std::uint32_t>(v));
  if (huge) le::Store32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

// Position for a new record (reuse of the stack top, else growth at the
// logical end); 0 with errorCode set on failure. Increments actcnt and the
// serial counter (the new value in Core().currentSerial).
std::uint64_t NewRecordSlot(int fileNumber);

// datlen bytes at `pos`. kErrZeroPosition for position 0, kErrBeyondEnd for a
// position beyond the logical end, kErrNullBuffer for a null buffer.
IsamError WriteRecord(int fileNumber, std::uint64_t pos, const std::uint8_t* record);
IsamError ReadRecord(int fileNumber, std::uint64_t pos, std::uint8_t* record);
// Puts the slot on the delete stack and decrements actcnt. kErrAlreadyDeleted
// when it is the stack top already.
IsamError DeleteRecord(int fileNumber, std::uint64_t pos);

// Follows the delete stack from the header's top to its end and counts its
// slots, checking every link: kErrBeyondEnd for a slot beyond the logical
// end, kErrStackNotDeleted for a position that names no deleted slot or a
// stack that loops (longer than the file has slots), each with a status-log
// line. Changes nothing.
IsamError CheckDeleteStack(int fileNumber, std::uint64_t& deletedSlots);

// True when a record to add begins with a delete or resource mark (the add
// answers kErrRecordMark).
bool HasReservedMark(std::span<const std::uint8_t> record);

// The physical walk of a data file.
enum class SlotKind { kLive, kDeleted, kResource };
struct SlotInfo {
  std::uint64_t pos = 0;
  SlotKind kind = SlotKind::kLive;
  std::uint64_t length = 0;  // datlen, or the resource's allocated length
};
// Position of the first slot (first multiple of datlen not below the header).
std::uint64_t FirstSlotPosition(int fileNumber);
// Classifies the slot at `pos`: kErrEndOfFile when `pos` lies beyond the
// logical end; kErrNoResourceMarker for a resource slot whose allocated
// length is not a whole number of slots inside the file.
IsamError ReadSlot(int fileNumber, std::uint64_t pos, SlotInfo& out);
// The first live record at or after `pos` (skipping deleted slots and
// resources); kErrEndOfFile when there is none.
IsamError FindLiveSlot(int fileNumber, std::uint64_t pos, std::uint64_t& livePos);
// The last live record before `pos` (0: before the logical end, read again
// for a file another process may grow), walking back over deleted slots and
// resources; kErrEndOfFile when there is none.
IsamError FindLiveSlotBefore(int fileNumber, std::uint64_t pos, std::uint64_t& livePos);
// FindLiveSlot that also reads the live record into `record` (datlen bytes),
// reading each slot once. `found` tells whether a live slot was found: an
// error with `found` set comes from reading that record (as ReadRecord's),
// one without it from the walk (as FindLiveSlot's). `record` may also have
// received the bytes of skipped slots.
IsamError ReadLiveRecord(int fileNumber, std::uint64_t pos, std::uint64_t& livePos, std::uint8_t* record,
                         bool& found);

}  // namespace storage
