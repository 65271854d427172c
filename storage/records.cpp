#include "storage/records.h"

#include <array>
#include <cstdio>

#include "platform/le.h"
#include "storage/engine_core.h"
#include "storage/file_io.h"
#include "storage/files.h"
#include "storage/internal.h"
#include "storage/locks.h"
#include "storage/resources.h"
#include "storage/status_log.h"

namespace storage {

namespace {

constexpr std::uint32_t kAllOnes = 0xFFFFFFFF;

FileControlBlock* DataFile(int fileNumber) {
  FileControlBlock* fcb = GetControlBlock(fileNumber);
  if (fcb == nullptr) return nullptr;
  if (fcb->IsIndex()) {
    SetError(kErrWrongFileKind);
    return nullptr;
  }
  return fcb;
}

std::uint64_t SlotStart(const FileControlBlock& fcb) {
  return FirstAllocation(fcb.header.Size(), fcb.header.datlen());
}

// A record position must name a whole slot between the header and the
// logical end: kErrZeroPosition for 0, kErrBeyondEnd otherwise (beyond the
// end, inside the header, or not on a slot boundary).
IsamError CheckPosition(FileControlBlock& fcb, std::uint64_t pos) {
  if (pos == 0) return SetError(kErrZeroPosition);
  const std::uint32_t len = fcb.header.datlen();
  // Without `pos + len`: a damaged position or end near 2^64 must not wrap.
  auto inside = [&] { return len != 0 && pos <= LogicalEnd(fcb) && len - 1 <= LogicalEnd(fcb) - pos; };
  // Another process may have grown the file.
  if (!inside() && fcb.MaySeeOtherWriters()) RereadHeaderTestLocked(fcb);
  if (len == 0 || !inside() || pos < SlotStart(fcb) || pos % len != 0) return SetError(kErrBeyondEnd);
  return kErrNone;
}

// The serial counter: 64-bit with an extended header, 32-bit otherwise.
IsamError NextSerial(FileControlBlock& fcb) {
  HeaderImage& h = fcb.header;
  std::uint64_t serial = h.sernbr();
  if (h.HasExtHeader()) {
    serial |= static_cast<std::uint64_t>(h.sernbr2()) << 32;
    ++serial;
    h.set_sernbr(static_cast<std::uint32_t>(serial));
    h.set_sernbr2(static_cast<std::uint32_t>(serial >> 32));
  } else {
    serial = static_cast<std::uint32_t>(serial + 1);
    h.set_sernbr(static_cast<std::uint32_t>(serial));
    if (serial == 0) return SetError(kErrSerialWrapped);
  }
  Core().currentSerial = serial;
  return kErrNone;
}

void AddActive(FileControlBlock& fcb, int delta) {
  std::uint64_t active = fcb.header.Pos(HeaderPos::kActcnt);
  if (delta > 0) {
    ++active;
  } else if (active > 0) {
    --active;
  }
  fcb.header.SetPos(HeaderPos::kActcnt, active);
}

void LogDamage(const FileControlBlock& fcb, const char* what, std::uint64_t pos, IsamError err) {
  char msg[200];
  std::snprintf(msg, sizeof msg, "%s at %s", what, HexPos(pos).c_str());
  LogStatusFile(msg, err, fcb.host->name);
}

}  // namespace

bool HasReservedMark(std::span<const std::uint8_t> record) {
  if (record.empty()) return false;
  if (record[0] == kDeleteMark) return true;
  return record.size() >= 2 && record[0] == kResourceMarkByte && record[1] == kResourceMarkByte;
}

std::uint64_t FirstSlotPosition(int fileNumber) {
  FileControlBlock* fcb = DataFile(fileNumber);
  return fcb == nullptr ? 0 : SlotStart(*fcb);
}

// Pushes the slot at `pos` onto the delete stack (the mark, then the old
// stack top). Used for records (countRecord) and for released resource slots.
IsamError PushDeletedSlot(FileControlBlock& fcb, std::uint64_t pos, bool countRecord) {
  HeaderImage& h = fcb.header;
  const std::uint64_t top = h.Pos(HeaderPos::kDelstk);
  if (pos == top) return SetError(kErrAlreadyDeleted);
  std::array<std::uint8_t, 9> mark{};
  mark[0] = kDeleteMark;
  StoreSlotLink(mark.data() + 1, top, fcb.huge);
  const std::size_t markLen = fcb.huge ? 9 : 5;
  // The marker of the update reaches the disk before the slot changes.
  if (const IsamError e = EnsureUpdateMarker(fcb); e != 0) return e;
  if (const IsamError e = WriteAt(fcb, pos, std::span<const std::uint8_t>(mark.data(), markLen), kIoWrite);
      e != 0) {
    return SetError(e);
  }
  h.SetPos(HeaderPos::kDelstk, pos);
  if (countRecord) AddActive(fcb, -1);
  return WriteHeader(fcb);
}

IsamError CheckDeleteStack(int fileNumber, std::uint64_t& deletedSlots) {
  deletedSlots = 0;
  FileControlBlock* p = DataFile(fileNumber);
  if (p == nullptr) return Core().errorCode;
  FileControlBlock& fcb = *p;
  const std::uint32_t len = fcb.header.datlen();
  if (len == 0) return SetError(kErrRecordTooShort);
  const std::uint64_t start = SlotStart(fcb);
  const std::uint64_t end = LogicalEnd(fcb);
  // A stack longer than the file has slots must revisit one.
  const std::uint64_t slots = end >= start ? (end - start) / len + 1 : 0;
  const std::size_t markLen = fcb.huge ? 9 : 5;
  std::uint64_t pos = fcb.header.Pos(HeaderPos::kDelstk);
  const bool allOnes = fcb.huge ? fcb.header.delstk() == kAllOnes && fcb.header.delstk2() == kAllOnes
                                : fcb.header.delstk() == kAllOnes;
  if (allOnes) return kErrNone;  // the reset form NewRecordSlot repairs
  while (pos != 0) {
    if (pos > end || len - 1 > end - pos) {
      LogDamage(fcb, "Delete stack names a slot beyond the logical end", pos, kErrBeyondEnd);
      return SetError(kErrBeyondEnd);
    }
    if (pos < start || pos % len != 0) {
      LogDamage(fcb, "Delete stack names no record slot", pos, kErrStackNotDeleted);
      return SetError(kErrStackNotDeleted);
    }
    if (deletedSlots == slots) {
      LogDamage(fcb, "Delete stack loops", pos, kErrStackNotDeleted);
      return SetError(kErrStackNotDeleted);
    }
    std::array<std::uint8_t, 9> mark{};
    if (const IsamError e = ReadAt(fcb, pos, std::span(mark.data(), markLen), kIoRead); e != 0)
      return SetError(e);
    if (mark[0] != kDeleteMark) {
      LogDamage(fcb, "Delete stack names a slot without delete mark", pos, kErrStackNotDeleted);
      return SetError(kErrStackNotDeleted);
    }
    ++deletedSlots;
    pos = LoadSlotLink(mark.data() + 1, fcb.huge);
  }
  return kErrNone;
}

std::uint64_t NewRecordSlot(int fileNumber) {
  Core().errorCode = 0;
  FileControlBlock* p = DataFile(fileNumber);
  if (p == nullptr) return 0;
  FileControlBlock& fcb = *p;
  HeaderImage& h = fcb.header;
  const std::uint32_t len = h.datlen();
  if (len == 0) {
    SetError(kErrRecordTooShort);
    return 0;
  }
  if (fcb.shared) {
    if (LockHeader(fcb) != 0) return 0;
    // The change is made to the header as it is now, or not at all.
    if (const IsamError e = ReadHeader(fcb, 0); e != 0) {
      UnlockHeader(fcb);
      SetError(e);
      return 0;
    }
  }
  const std::uint64_t oldTop = h.Pos(HeaderPos::kDelstk);
  const std::uint64_t oldActive = h.Pos(HeaderPos::kActcnt);
  const bool allOnes = fcb.huge ? h.delstk() == kAllOnes && h.delstk2() == kAllOnes : h.delstk() == kAllOnes;
  if (allOnes) {
    LogStatusFile("WARNING: an all 0xff delete stack has been reset to zero for fixed length data file ...",
                  0, fcb.name);
    h.SetPos(HeaderPos::kDelstk, 0);
  }
  std::uint64_t top = h.Pos(HeaderPos::kDelstk);
  bool slotLocked = false;
  IsamError err = kErrNone;
  std::uint64_t pos = 0;

  auto fail = [&](IsamError e) -> std::uint64_t {
    if (slotLocked) UnlockUnit(fcb, top);
    h.SetPos(HeaderPos::kActcnt, oldActive);
    h.SetPos(HeaderPos::kDelstk, allOnes ? 0 : oldTop);
    UnlockHeader(fcb);
    SetError(e);
    return 0;
  };

  if (top != 0 && fcb.shared && LockUnit(fcb, top, false) != 0) {
    top = 0;  // the slot stays on the stack; append instead
    Core().errorCode = 0;
  } else if (top != 0) {
    slotLocked = fcb.shared;
  }
  if (top != 0) {
    if ((err = NextSerial(fcb)) != 0) return fail(err);
    AddActive(fcb, +1);
    // The stack top must name a deleted slot of this file.
    if (top + len - 1 > LogicalEnd(fcb)) {
      LogDamage(fcb, "NEWREC: delete stack names a slot beyond the logical end", top, kErrBeyondEnd);
      return fail(kErrBeyondEnd);
    }
    if (top < SlotStart(fcb) || top % len != 0) {
      LogDamage(fcb, "NEWREC: delete stack names no record slot", top, kErrStackNotDeleted);
      return fail(kErrStackNotDeleted);
    }
    std::array<std::uint8_t, 9> mark{};
    const std::size_t markLen = fcb.huge ? 9 : 5;
    if ((err = ReadAt(fcb, top, std::span(mark.data(), markLen), kIoRead)) != 0) return fail(err);
    if (mark[0] != kDeleteMark) {
      LogDamage(fcb, "NEWREC: delete stack names a slot without delete mark", top, kErrStackNotDeleted);
      return fail(kErrStackNotDeleted);
    }
    const std::uint64_t next = LoadSlotLink(mark.data() + 1, fcb.huge);
    if (next == top) {
      LogDamage(fcb, "NEWREC: delete stack loops", top, kErrStackNotDeleted);
      return fail(kErrStackNotDeleted);
    }
    h.SetPos(HeaderPos::kDelstk, next);
    if ((err = WriteHeader(fcb)) != 0) return fail(err);
    UnlockHeader(fcb);
    return top;
  }
  if ((err = NextSerial(fcb)) != 0) return fail(err);
  AddActive(fcb, +1);
  pos = ExtendFile(fcb, len, 0, false);
  if (pos == 0) return fail(Core().errorCode != 0 ? Core().errorCode : kErrShortWrite);
  if (fcb.shared && LockUnit(fcb, pos, false) == 0) {
    top = pos;
    slotLocked = true;
  }
  if ((err = WriteHeader(fcb)) != 0) return fail(err);
  UnlockHeader(fcb);
  return pos;
}

// A file opened shared with lock checking (filmod 0x0080) changes a slot only
// for the holder of its record lock.
IsamError CheckRecordLock(const FileControlBlock& fcb, std::uint64_t pos) {
  if (!fcb.shared || (fcb.header.filmod() & kModeCheckLocks) == 0 || HoldsRecordLock(fcb, pos))
    return kErrNone;
  return SetError(kErrRecordNotLocked);
}

IsamError WriteRecord(int fileNumber, std::uint64_t pos, const std::uint8_t* record) {
  Core().errorCode = 0;
  FileControlBlock* fcb = DataFile(fileNumber);
  if (fcb == nullptr) return Core().errorCode;
  if (const IsamError e = CheckPosition(*fcb, pos); e != 0) return e;
  if (record == nullptr) return SetError(kErrNullBuffer);
  if (const IsamError e = CheckRecordLock(*fcb, pos); e != 0) return e;
  return WriteAt(*fcb, pos, std::span(record, fcb->header.datlen()), kIoWrite);
}

IsamError ReadRecord(int fileNumber, std::uint64_t pos, std::uint8_t* record) {
  Core().errorCode = 0;
  FileControlBlock* fcb = DataFile(fileNumber);
  if (fcb == nullptr) return Core().errorCode;
  if (const IsamError e = CheckPosition(*fcb, pos); e != 0) return e;
  if (record == nullptr) return SetError(kErrNullBuffer);
  return ReadAt(*fcb, pos, std::span(record, fcb->header.datlen()), kIoRead);
}

IsamError DeleteRecord(int fileNumber, std::uint64_t pos) {
  Core().errorCode = 0;
  FileControlBlock* p = DataFile(fileNumber);
  if (p == nullptr) return Core().errorCode;
  FileControlBlock& fcb = *p;
  if (const IsamError e = CheckPosition(fcb, pos); e != 0) return e;
  if (const IsamError e = CheckRecordLock(fcb, pos); e != 0) return e;
  if (fcb.shared) {
    if (const IsamError e = LockHeader(fcb); e != 0) return e;
    if (const IsamError e = ReadHeader(fcb, 0); e != 0) {
      UnlockHeader(fcb);
      return SetError(e);
    }
  }
  // The first slot of a resource is no record: marking it would cut the
  // resource chain. (A slot beginning with 0xFF may be a new record given
  // back before it was written, so that mark is no refusal.)
  std::array<std::uint8_t, 2> head{};
  IsamError e = ReadAt(fcb, pos, std::span(head.data(), 2), kIoRead);
  if (e == 0 && head[0] == kResourceMarkByte && head[1] == kResourceMarkByte) e = SetError(kErrRecordMark);
  if (e == 0) e = PushDeletedSlot(fcb, pos, true);
  UnlockUnit(fcb, pos);
  UnlockHeader(fcb);
  return e;
}

namespace {

// The mark and, for a resource, its allocated and data lengths.
constexpr std::size_t kSlotHeadBytes = 10;

// The slot at `pos` must lie inside the used space on a record boundary.
IsamError CheckSlotPosition(FileControlBlock& fcb, std::uint64_t pos) {
  const std::uint32_t len = fcb.header.datlen();
  if (len == 0) return SetError(kErrRecordTooShort);
  // Written without `pos + len` so that a damaged logical end near 2^64
  // cannot wrap the test.
  const auto beyond = [&] {
    const std::uint64_t end = LogicalEnd(fcb);
    return pos == 0 || pos > end || len - 1 > end - pos;
  };
  // At the end this handle knows, a file another process may write is read
  // again: the walk goes on with what was added since (once per walk's end,
  // and never for a file held alone).
  if (beyond()) {
    if (pos == 0 || !fcb.MaySeeOtherWriters()) return SetError(kErrEndOfFile);
    RereadHeaderTestLocked(fcb);
    if (beyond()) return SetError(kErrEndOfFile);
  }
  if (pos < SlotStart(fcb) || pos % len != 0) return SetError(kErrBeyondEnd);
  return kErrNone;
}

// Classifies the slot at `pos` from its first `want` bytes in `head`
// (kSlotHeadBytes unless the used space ends sooner).
IsamError ClassifySlot(FileControlBlock& fcb, std::uint64_t pos, const std::uint8_t* head, std::size_t want,
                       SlotInfo& out) {
  const std::uint32_t len = fcb.header.datlen();
  const std::uint64_t end = LogicalEnd(fcb);
  out.pos = pos;
  out.length = len;
  if (head[0] == kResourceMarkByte && head[1] == kResourceMarkByte) {
    // A resource spans whole slots inside the used space and holds at least
    // its own header and image. Anything else is damage: skipping by a
    // wrong length would silently pass over live records.
    const std::uint64_t header = fcb.huge ? kResourceHeaderHuge : kResourceHeaderSmall;
    const std::uint64_t alloc = le::Load32(head + 2);
    const std::uint64_t data = le::Load32(head + 6);
    if (want < kSlotHeadBytes || alloc < len || alloc < header || alloc % len != 0 || alloc - 1 > end - pos ||
        data > alloc - header) {
      LogDamage(fcb, "Physical walk: resource record with a bad allocated length", pos, kErrNoResourceMarker);
      return SetError(kErrNoResourceMarker);
    }
    out.kind = SlotKind::kResource;
    out.length = alloc;
  } else if (head[0] == kDeleteMark) {
    out.kind = SlotKind::kDeleted;
  } else {
    out.kind = SlotKind::kLive;
  }
  return kErrNone;
}

}  // namespace

IsamError ReadSlot(int fileNumber, std::uint64_t pos, SlotInfo& out) {
  Core().errorCode = 0;
  FileControlBlock* p = DataFile(fileNumber);
  if (p == nullptr) return Core().errorCode;
  FileControlBlock& fcb = *p;
  if (const IsamError e = CheckSlotPosition(fcb, pos); e != 0) return e;
  std::array<std::uint8_t, kSlotHeadBytes> head{};
  const std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(head.size(), LogicalEnd(fcb) - pos + 1));
  if (const IsamError e = ReadAt(fcb, pos, std::span(head.data(), want), kIoRead); e != 0) {
    // The header promises the slot, the file does not hold it: a truncated
    // file, not the end of the walk.
    if (e == kErrShortRead) LogDamage(fcb, "Physical walk: the file ends before its logical end", pos, e);
    return e;
  }
  return ClassifySlot(fcb, pos, head.data(), want, out);
}

IsamError ReadLiveRecord(int fileNumber, std::uint64_t pos, std::uint64_t& livePos, std::uint8_t* record,
                         bool& found) {
  found = false;
  for (;;) {
    Core().errorCode = 0;
    FileControlBlock* p = DataFile(fileNumber);
    if (p == nullptr) return Core().errorCode;
    FileControlBlock& fcb = *p;
    if (const IsamError e = CheckSlotPosition(fcb, pos); e != 0) return e;
    const std::uint32_t len = fcb.header.datlen();
    SlotInfo slot;
    // One read of the whole slot: its first bytes classify it, and a live
    // record is then already in the buffer.
    IsamError e = kErrShortRead;
    if (record != nullptr && len >= kSlotHeadBytes) {
      e = ReadAt(fcb, pos, std::span(record, len), kIoRead);
      // Any failure but a short read would have failed the mark's read too.
      if (e != kErrNone && e != kErrShortRead) return e;
    }
    if (e == kErrNone) {
      if ((e = ClassifySlot(fcb, pos, record, kSlotHeadBytes, slot)) != 0) return e;
      if (slot.kind == SlotKind::kLive) {
        livePos = pos;
        found = true;
        return kErrNone;
      }
    } else {
      // A short record, or a slot the file does not wholly hold: the mark
      // first, then the record, with their own errors and log lines.
      if (const IsamError slotError = ReadSlot(fileNumber, pos, slot); slotError != 0) return slotError;
      if (slot.kind == SlotKind::kLive) {
        livePos = pos;
        found = true;
        return ReadRecord(fileNumber, pos, record);
      }
    }
    pos += slot.length;  // strictly increasing: the walk ends at the logical end
  }
}

IsamError FindLiveSlot(int fileNumber, std::uint64_t pos, std::uint64_t& livePos) {
  for (;;) {
    SlotInfo slot;
    if (const IsamError e = ReadSlot(fileNumber, pos, slot); e != 0) return e;
    if (slot.kind == SlotKind::kLive) {
      livePos = pos;
      return kErrNone;
    }
    pos += slot.length;  // strictly increasing: the walk ends at the logical end
  }
}

IsamError FindLiveSlotBefore(int fileNumber, std::uint64_t pos, std::uint64_t& livePos) {
  Core().errorCode = 0;
  FileControlBlock* p = DataFile(fileNumber);
  if (p == nullptr) return Core().errorCode;
  FileControlBlock& fcb = *p;
  const std::uint32_t len = fcb.header.datlen();
  if (len == 0) return SetError(kErrRecordTooShort);
  // From the end: the end as it is now, for a file another process may grow.
  if (pos == 0 && fcb.MaySeeOtherWriters()) {
    if (const IsamError e = RereadHeaderTestLocked(fcb); e != 0) return e;
  }
  const std::uint64_t start = SlotStart(fcb);
  const std::uint64_t end = LogicalEnd(fcb);
  // The slot after the last whole slot of the used space.
  std::uint64_t limit =
      end >= start && end - start + 1 >= len ? start + (end - start + 1) / len * len : start;
  if (pos != 0 && pos < limit) limit = pos - pos % len;
  std::uint64_t at = limit;
  while (at > start) {
    at -= len;
    std::array<std::uint8_t, 2> head{};
    if (const IsamError e = ReadAt(fcb, at, std::span(head.data(), 2), kIoRead); e != 0) return e;
    if (head[0] == kDeleteMark) continue;
    // A slot inside a resource may hold anything: the chain tells.
    std::uint64_t resource = 0;
    if (const IsamError e = ResourceCovering(fcb, at, resource); e != 0) return e;
    if (resource != 0) {
      at = resource;
      continue;
    }
    livePos = at;
    return kErrNone;
  }
  return SetError(kErrEndOfFile);
}

}  // namespace storage
