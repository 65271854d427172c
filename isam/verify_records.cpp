// The physical walk of the data file and the records against the keys: the
// keys every live record builds, summed per index against the trees' sums,
// and, for an index whose sums differ, entry by entry against its records.
#include "isam/verify_check.h"

#include <cstring>

namespace isam::verify_detail {

// Steps through the data file slot by slot and hands each live record to a callback, on which both
// sides of the key check rest. SumRecordKeys makes the counting walk, which also compares the
// totals with the header, the delete stack and the resource chain, so those two must have been
// followed before. For indexes marked mismatched, MatchEntries then goes from each key to its
// record and sets a bit per slot, and MatchRecords walks the file again and names the records
// whose bit is missing. The callback's ordinal counts live records only, from 0.
bool SetCheck::WalkRecords(bool counting, LiveRecordFn live) {
  if (datlen_ == 0) return true;
  std::uint64_t pos = slotStart_;
  std::uint64_t bufferStart = 0;
  std::size_t bufferBytes = 0;
  std::int64_t ordinal = 0;
  std::uint64_t deleted = 0;
  std::size_t nextResource = 0;
  // Written as a subtraction so that `pos + datlen_` cannot overflow; a partial slot at the end is
  // not visited.
  while (pos <= dataEnd_ && datlen_ - 1 <= dataEnd_ - pos) {
    // A resource record's lengths lie in the slot's first bytes, so a record shorter than
    // kSlotHeadBytes still needs that much in the buffer, unless the file ends before.
    const std::uint64_t want =
        std::min<std::uint64_t>(std::max<std::uint64_t>(datlen_, kSlotHeadBytes), dataEnd_ - pos + 1);
    // A refill starts at the slot itself, so no slot is split between two reads. The empty buffer
    // at the start forces the first read, and a long resource record may jump past the buffer.
    if (pos < bufferStart || pos + want > bufferStart + bufferBytes) {
      const std::uint64_t left = dataEnd_ - pos + 1;
      bufferBytes = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_.size(), left));
      bufferStart = pos;
      if (storage::ReadAt(*data_, pos, std::span(chunk_.data(), bufferBytes), storage::kIoDirect) !=
          kErrNone) {
        Finding("the data file cannot be read", dataName_, pos);
        return false;
      }
    }
    const std::uint8_t* slot = chunk_.data() + (pos - bufferStart);
    if (slot[0] == storage::kResourceMarkByte && slot[1] == storage::kResourceMarkByte) {
      const std::uint64_t header = data_->huge ? storage::kResourceHeaderHuge : storage::kResourceHeaderSmall;
      const bool whole = bufferStart + bufferBytes - pos >= kSlotHeadBytes;
      const std::uint64_t alloc = whole ? le::Load32(slot + 2) : 0;
      const std::uint64_t length = whole ? le::Load32(slot + 6) : 0;
      // The walk relies on alloc to find the next slot, so a bad one ends it. `alloc < header`
      // stands before `alloc - header` to prevent a wrap, and the minimum of datlen_ ensures that
      // pos moves on.
      if (!whole || alloc < datlen_ || alloc < header || alloc % datlen_ != 0 || alloc - 1 > dataEnd_ - pos ||
          length > alloc - header) {
        Finding("a resource record has a bad length: the records behind it cannot be reached", dataName_,
                pos);
        return false;
      }
      if (counting) {
        // The chain is sorted by key, the walk by position.
        if (!std::binary_search(chainSorted_.begin(), chainSorted_.end(), pos)) {
          Finding("a resource record is not in the resource chain", dataName_, pos);
        }
        // Counts every resource record met, in the chain or not, for the comparison at the end.
        ++nextResource;
      }
      pos += alloc;
      continue;
    }
    if (slot[0] == storage::kDeleteMark) {
      ++deleted;
    } else {
      if (!live(pos, std::span<const std::uint8_t>(slot, datlen_), ordinal)) return false;
      ++ordinal;
    }
    pos += datlen_;
  }
  if (counting) {
    report_.records = static_cast<std::uint64_t>(ordinal);
    const std::uint64_t active = data_->header.Pos(HeaderPos::kActcnt);
    if (active != static_cast<std::uint64_t>(ordinal)) {
      Finding("the header counts " + Number(active) + " live records, the file holds " +
                  Number(static_cast<std::uint64_t>(ordinal)),
              dataName_, 0);
    }
    // Compared only when the stack was followed to its end; a stack broken off halfway has its own
    // finding and a length that is too small.
    if (stackComplete_ && deleted != stackLength_) {
      Finding(
          "the file holds " + Number(deleted) + " deleted slots, the delete stack " + Number(stackLength_),
          dataName_, data_->header.Pos(HeaderPos::kDelstk));
    }
    if (nextResource != chainSorted_.size() && chainComplete_) {
      Finding("the resource chain holds " + Number(chainSorted_.size()) + " resources, the file " +
                  Number(nextResource),
              dataName_, data_->header.Pos(HeaderPos::kRscpos));
    }
  }
  return true;
}

// Length 0 without an error means the index holds no key for this record. A key that cannot be
// built marks the index for the match entry by entry. keyBuffer_ is shared, so each key must be
// added before the next index builds its own.
bool SetCheck::SumRecordKeys() {
  return WalkRecords(true, [&](std::uint64_t pos, std::span<const std::uint8_t> record, std::int64_t) {
    for (IndexUnderCheck& ix : indexes_) {
      if (!ix.usable) continue;
      int length = 0;
      if (RecordKey(ix, record, pos, length) != kErrNone) {
        Finding("the key of a record in " + ix.label + " cannot be built: error " + Number(ErrorOf()),
                dataName_, pos);
        ix.mismatched = true;
        continue;
      }
      if (length > 0) AddKey(ix.fromRecords, keyBuffer_.data(), ix.member.ki.keylen, pos);
    }
    return !Full();
  });
}

IsamError SetCheck::RecordKey(IndexUnderCheck& ix, std::span<const std::uint8_t> record, std::uint64_t pos,
                              int& length) {
  // A plan is valid for one schema generation and is fetched again when that changes. When there
  // is no plan, or it cannot assemble the key, BuildKey does the work.
  const std::uint64_t generation = SchemaGeneration();
  if (ix.planGeneration != generation) {
    ix.plan = IndexKeyPlan(static_cast<std::int16_t>(ix.file), ix.planKeyLength);
    ix.planGeneration = generation;
  }
  if (ix.plan != nullptr &&
      AssemblePlannedKey(*ix.plan, record, pos,
                         std::span(keyBuffer_.data(), std::min(keyBuffer_.size(), ix.planKeyLength)),
                         length)) {
    return kErrNone;
  }
  return BuildKey(static_cast<std::int16_t>(ix.file), record, pos, keyBuffer_, length);
}

void SetCheck::MatchEntries() {
  std::vector<std::uint8_t>& record = record_;
  for (IndexUnderCheck& ix : indexes_) {
    if (!ix.mismatched || Full()) continue;
    // One bit per slot: 200 slots take 200 / 64 + 1 = 4 words. An index that cannot be read keeps
    // them all clear, while one skipped above gets no words here.
    ix.found.assign(static_cast<std::size_t>(slots_ / 64 + 1), 0);
    if (!ix.usable) continue;
    const int keylen = ix.member.ki.keylen;
    // Muted while the tree is walked and unmuted only inside the callback, so only the match's own
    // findings come through; Remute restores this on each of the callback's returns.
    muted_ = true;
    WalkTree(ix, false, [&](const std::uint8_t* key, std::uint64_t pos, std::uint64_t node) {
      if (Full()) return;
      muted_ = false;
      struct Remute {
        bool& flag;
        ~Remute() { flag = true; }
      } remute{muted_};
      if (!IsSlot(pos)) {
        Finding(ix.label + ": a key names no record slot (" + Number(pos) + ")", at_->name, node);
        return;
      }
      if (storage::ReadAt(*data_, pos, std::span(record.data(), record.size()), storage::kIoDirect) !=
          kErrNone) {
        Finding(ix.label + ": the record of a key cannot be read", dataName_, pos);
        return;
      }
      if (storage::HasReservedMark(record)) {
        Finding(ix.label + ": a key names a slot that holds no record (" + Number(pos) + ")", at_->name,
                node);
        return;
      }
      int length = 0;
      if (RecordKey(ix, record, pos, length) != kErrNone || length == 0 ||
          std::memcmp(keyBuffer_.data(), key, static_cast<std::size_t>(keylen)) != 0) {
        Finding(ix.label + ": a key does not match its record (" + Number(pos) + ")", at_->name, node);
        return;
      }
      // Slot 70 is bit 6 of word 1. The bit is set only after the key has matched, so a wrong key
      // is reported here and its record again by MatchRecords, unless another key matches it.
      std::uint64_t& word = ix.found[static_cast<std::size_t>(SlotNumber(pos) / 64)];
      const std::uint64_t bit = std::uint64_t{1} << (SlotNumber(pos) % 64);
      if ((word & bit) != 0) {
        Finding(ix.label + ": a record has two keys (" + Number(pos) + ")", at_->name, node);
        return;
      }
      word |= bit;
    });
    muted_ = false;
  }
}

void SetCheck::MatchRecords(MissingRecordFn missing) {
  // Without a mismatched index the second reading of the data file is spared.
  if (std::none_of(indexes_.begin(), indexes_.end(),
                   [](const IndexUnderCheck& ix) { return ix.mismatched; })) {
    return;
  }
  WalkRecords(false, [&](std::uint64_t pos, std::span<const std::uint8_t> record, std::int64_t ordinal) {
    std::uint32_t bits = 0;
    for (IndexUnderCheck& ix : indexes_) {
      if (!ix.mismatched || ix.found.empty()) continue;
      const std::uint64_t slot = SlotNumber(pos);
      if ((ix.found[static_cast<std::size_t>(slot / 64)] >> (slot % 64) & 1) != 0) continue;
      int length = 0;
      // Only a key built with length 0 excuses the record; if building fails or the index is
      // unusable, the record counts as lacking its key.
      if (ix.usable && RecordKey(ix, record, pos, length) == kErrNone && length == 0) {
        continue;  // the index holds no key for this record
      }
      // One call of `missing` covers all indexes of a record: lacking keys in indexes 0 and 1
      // gives 3.
      bits |= std::uint32_t{1} << ix.number;
    }
    if (bits != 0) missing(pos, ordinal, bits);
    return !Full();
  });
}

}  // namespace isam::verify_detail
