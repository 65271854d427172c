// The rebuild's walk of an old data file (see rebuild_plan.h). It reads the
// file in chunks of whole slots through the storage layer's direct reads
// and keeps one entry per slot of interest (live, deleted, resource); the
// copy itself is written by rebuild.cpp from the plan.
#include "isam/rebuild_plan.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "platform/le.h"
#include "storage/engine_core.h"
#include "storage/fcb.h"
#include "storage/file_io.h"
#include "storage/files.h"
#include "storage/records.h"
#include "storage/resources.h"

namespace isam {
namespace {

using storage::HeaderPos;

// Target size of one read. ReadHeader rounds it to whole slots: with 64-byte records, 16384 slots
// make exactly 1 MiB.
constexpr std::size_t kChunkBytes = std::size_t{1} << 20;
constexpr std::uint64_t kAllOnes64 = ~std::uint64_t{0};

std::string Number(std::uint64_t v) { return std::to_string(v); }

// One resource record as Walk met it. next and prev are the links stored on the disk;
// SettleResources compares them with the links the rebuilt ring needs.
struct FoundResource {
  std::uint64_t pos = 0;
  std::uint64_t alloc = 0;
  std::uint64_t next = 0;
  std::uint64_t prev = 0;
  std::uint32_t type = 0;
  std::uint32_t number = 0;
  bool reachable = false;  // in the chain from the header's anchor
  bool kept = true;
  // The type fills the high half, so comparing keys sorts by type first and then by number: type
  // 1, number 2 gives 0x100000002.
  std::uint64_t Key() const { return static_cast<std::uint64_t>(type) << 32 | number; }
};

// A slot for the delete stack. Entries made from a dropped resource keep marked false because the
// slot still holds resource bytes; that forces a patch for it in SettleDeleteStack.
struct FreeSlot {
  std::uint64_t pos = 0;
  std::uint64_t link = 0;  // the slot's link as it stands (meaningless unless `marked`)
  bool marked = false;     // begins with the delete mark
  bool allFF = false;      // nothing but 0xFF: never written
};

// Single-use worker behind PlanDataFile. It keeps references to the caller's name, plan and
// finding lists, so these must outlive it. The steps hand results on through the members, which
// ties them to the order in Run.
class Walker {
 public:
  Walker(storage::FileControlBlock& fcb, const std::string& name, SerialField serial, DataFilePlan& plan,
         std::vector<VerifyFinding>& damage, std::vector<VerifyFinding>& notes)
      : fcb_(fcb), name_(name), serial_(serial), plan_(plan), damage_(damage), notes_(notes) {}

  // Walk reports damage through damage_ and still answers kErrNone, hence the check between the
  // steps. Resources are settled before the delete stack because dropped duplicates add free
  // slots, and the header comes last because it takes the anchor, the stack top and the end found
  // before. After an error the plan may be partly filled.
  IsamError Run() {
    if (const IsamError e = ReadHeader()) return e;
    if (const IsamError e = Walk()) return e;
    if (!damage_.empty()) return kErrRebuildDamage;
    if (const IsamError e = SettleResources()) return e;
    SettleDeleteStack();
    SettleHeader();
    // Resource patches are added in key order and slot patches after them, so only this sort gives
    // the ascending order that DataFilePlan promises.
    std::sort(plan_.patches.begin(), plan_.patches.end(),
              [](const SlotPatch& a, const SlotPatch& b) { return a.pos < b.pos; });
    return kErrNone;
  }

 private:
  void Damage(std::string text, std::uint64_t pos) { damage_.push_back({std::move(text), name_, pos}); }
  void Note(std::string text, std::uint64_t pos) { notes_.push_back({std::move(text), name_, pos}); }

  IsamError ReadHeader() {
    // The header as it stands on the disk: the open changed the marker and
    // the mode of its image in memory.
    old_ = fcb_.header;
    // The read goes into the copy's own bytes, so the control block's image in memory stays as it
    // is.
    const std::span<std::uint8_t> bytes(old_.bytes.data(), fcb_.header.Size());
    if (const IsamError e = storage::ReadAt(fcb_, 0, bytes, storage::kIoDirect)) return e;
    huge_ = old_.IsHuge();
    datlen_ = old_.datlen();
    headerBytes_ = huge_ ? storage::kResourceHeaderHuge : storage::kResourceHeaderSmall;
    slotStart_ = storage::FirstAllocation(old_.Size(), datlen_);
    const std::int64_t size = storage::CurrentFileSize(fcb_);
    // A failure with no recorded engine error still has to answer something other than 0, or Run
    // would go on with an unknown size.
    if (size < 0) return storage::Core().errorCode != 0 ? storage::Core().errorCode : kErrShortRead;
    fileSize_ = static_cast<std::uint64_t>(size);
    if (datlen_ == 0 || old_.filtyp() != storage::kFiltypFixed) {
      Damage("the header is not that of a data file of fixed-length records", 0);
    } else if (!huge_ && fileSize_ > 0xFFFFFFFFull) {
      Damage("the file is larger than its 4-byte positions reach", 0);
    }
    // The largest piece Walk asks for in one call. It is added on top of the whole slots so that
    // one request always fits in the buffer. The max with 1 keeps the division defined when
    // datlen_ is 0, since that damage is only noted above and the method runs on.
    const std::size_t want = std::max<std::size_t>(datlen_, headerBytes_ + storage::kResourceKeySize);
    chunk_.resize(std::max<std::size_t>(kChunkBytes / std::max<std::size_t>(datlen_, 1), 2) *
                      std::max<std::size_t>(datlen_, 1) +
                  want);
    return kErrNone;
  }

  // `n` bytes at `pos` (inside the file), through the chunk buffer.
  IsamError At(std::uint64_t pos, std::size_t n, const std::uint8_t*& out) {
    // A miss refills the buffer starting at pos itself, so a forward walk costs one read per
    // chunk. The pointer handed out holds only until the next call, which may overwrite the
    // buffer. n must not exceed the chunk size.
    if (pos < bufferStart_ || pos + n > bufferStart_ + bufferBytes_) {
      bufferStart_ = pos;
      bufferBytes_ = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_.size(), fileSize_ - pos));
      if (const IsamError e =
              storage::ReadAt(fcb_, pos, std::span(chunk_.data(), bufferBytes_), storage::kIoDirect)) {
        // Forgets the range, so a later call reads again instead of taking bytes from a failed
        // read.
        bufferBytes_ = 0;
        return e;
      }
    }
    out = chunk_.data() + (pos - bufferStart_);
    return kErrNone;
  }

  // Shorter serials are widened with zero high bytes: 0A 00 00 00 reads as 10. The caller must
  // know that the field lies inside the record; Walk checks that once before its loop.
  std::uint64_t SerialOf(const std::uint8_t* record) const {
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(serial_.length), 8);
    std::uint8_t bytes[8] = {};
    std::memcpy(bytes, record + serial_.offset, n);
    return le::Load64(bytes);
  }

  IsamError Walk() {
    // A zero datlen_ would stop the loop from advancing and would divide by zero below; Run turns
    // the noted damage into the error.
    if (!damage_.empty()) return kErrNone;
    const bool serials =
        serial_.offset >= 0 && static_cast<std::size_t>(serial_.offset) +
                                       std::min<std::size_t>(static_cast<std::size_t>(serial_.length), 8) <=
                                   datlen_;
    // Gets one entry for each entry of plan_.live, so the two have equal length when the order is
    // replaced at the end.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> bySerial;  // (serial, position)
    std::uint64_t pos = slotStart_;
    // With no slot in use the end is the first slot position, or the file's size if the file is
    // shorter than that.
    usedEnd_ = std::min(slotStart_, fileSize_);
    while (pos < fileSize_) {
      const std::uint64_t left = fileSize_ - pos;
      const std::uint8_t* s = nullptr;
      if (left < datlen_) {
        if (const IsamError e = At(pos, static_cast<std::size_t>(left), s)) return e;
        // A short tail of nothing but 0xFF is accepted as unused space and counts as no slot. Ten
        // other bytes behind the last 64-byte slot are damage, reported as 10 of 64 bytes.
        if (std::any_of(s, s + left, [](std::uint8_t b) { return b != 0xFF; })) {
          Damage("the file ends inside a record slot (" + Number(left) + " of " + Number(datlen_) + " bytes)",
                 pos);
        }
        break;
      }
      // A resource's header and key can be longer than one slot, so more than a slot is asked for,
      // but never past the end of the file.
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(
          left, std::max<std::size_t>(datlen_, headerBytes_ + storage::kResourceKeySize)));
      if (const IsamError e = At(pos, want, s)) return e;
      if (s[0] == storage::kResourceMarkByte && s[1] == storage::kResourceMarkByte) {
        const storage::ResourceRecordHeader head = want >= headerBytes_ + storage::kResourceKeySize
                                                       ? storage::DecodeResourceHeader(s, huge_)
                                                       : storage::ResourceRecordHeader{};
        const std::uint64_t alloc = head.allocated;
        const std::uint64_t length = head.dataLength;
        // The allocation is the stride to the next slot, so it must be proven before it is used.
        // With 64-byte slots an allocation of 100 fails, as 100 % 64 is 36. The data must at least
        // hold the key, which is read from its start.
        if (alloc == 0 || alloc % datlen_ != 0 || alloc > left || length < storage::kResourceKeySize ||
            alloc < headerBytes_ + length) {
          Damage("a resource record has a bad length (allocated " + Number(alloc) + ", data " +
                     Number(length) + "): the slots behind it cannot be told apart",
                 pos);
          return kErrNone;
        }
        FoundResource r;
        r.pos = pos;
        r.alloc = alloc;
        r.next = head.next;
        r.prev = head.prev;
        storage::LoadResourceKey(s + headerBytes_, r.type, r.number);
        resources_.push_back(r);
        // Steps over the whole allocation, so image bytes are never judged as slots. Positions
        // only grow, which leaves resources_ sorted for ResourceAt.
        pos += alloc;
        usedEnd_ = pos;
        continue;
      }
      if (s[0] == storage::kDeleteMark) {
        FreeSlot f;
        f.pos = pos;
        f.marked = true;
        f.link = storage::LoadSlotLink(s + 1, huge_);
        f.allFF = std::all_of(s, s + datlen_, [](std::uint8_t b) { return b == 0xFF; });
        free_.push_back(f);
        // An all-0xFF slot does not move the end. A run of them at the tail stays behind usedEnd_,
        // while one followed by a used slot ends up before it.
        if (!f.allFF) usedEnd_ = pos + datlen_;
      } else {
        plan_.live.push_back(pos);
        if (serials) {
          const std::uint64_t serial = SerialOf(s);
          maxSerial_ = std::max(maxSerial_, serial);
          bySerial.emplace_back(serial, pos);
        }
        usedEnd_ = pos + datlen_;
      }
      pos += datlen_;
    }
    // The header's logical end stands where it is a slot boundary inside
    // the file: slots it counts that never received their record are
    // deleted slots.
    const std::uint64_t oldEnd = old_.Pos(HeaderPos::kNumrec) + 1;
    end_ = usedEnd_;
    // kNumrec names the last byte, so oldEnd is one past it. If use ends at 3136 and kNumrec is
    // 3327, oldEnd is 3328 and the three 64-byte slots between stay as deleted slots. Free slots
    // at or behind end_ are dropped next. The subtraction cannot wrap: an oldEnd that passes the
    // first two tests lies beyond slotStart_.
    if (oldEnd > end_ && oldEnd <= fileSize_ && (oldEnd - slotStart_) % datlen_ == 0) end_ = oldEnd;
    while (!free_.empty() && free_.back().pos >= end_) free_.pop_back();
    if (serials) {
      // Equal serials fall back to position order, since the pairs compare their second member
      // next.
      std::sort(bySerial.begin(), bySerial.end());
      for (std::size_t i = 0; i < bySerial.size(); ++i) plan_.live[i] = bySerial[i].second;
    }
    return kErrNone;
  }

  // Binary search, so resources_ must stay in position order. Answers resources_.size() when no
  // resource starts exactly at pos, which also ends the chain walk in SettleResources.
  std::size_t ResourceAt(std::uint64_t pos) const {
    const auto it = std::lower_bound(resources_.begin(), resources_.end(), pos,
                                     [](const FoundResource& r, std::uint64_t p) { return r.pos < p; });
    return it != resources_.end() && it->pos == pos ? static_cast<std::size_t>(it - resources_.begin())
                                                    : resources_.size();
  }

  IsamError SettleResources() {
    plan_.resources = 0;
    const std::uint64_t anchorWas = old_.Pos(HeaderPos::kRscpos);
    if (resources_.empty()) {
      if (anchorWas != 0) Note("the header names a resource anchor the file does not hold", 0);
      anchor_ = 0;
      return kErrNone;
    }
    // Follows the stored next links from the old anchor. It stops at a link that names no resource
    // or at one already marked, so a closed ring or any other loop ends.
    for (std::size_t i = ResourceAt(anchorWas); i < resources_.size() && !resources_[i].reachable;
         i = ResourceAt(resources_[i].next)) {
      resources_[i].reachable = true;
    }
    // One resource per key: the one the chain reaches, else the last written.
    std::vector<std::size_t> order(resources_.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Sorts indexes, not resources_, whose position order ResourceAt needs. Within one key the
    // reachable resource comes first, then the higher position: of two unreachable ones at 4096
    // and 8192, the one at 8192 wins.
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      const FoundResource& x = resources_[a];
      const FoundResource& y = resources_[b];
      if (x.Key() != y.Key()) return x.Key() < y.Key();
      if (x.reachable != y.reachable) return x.reachable;
      return x.pos > y.pos;
    });
    std::vector<std::size_t> kept;
    for (std::size_t k = 0; k < order.size(); ++k) {
      FoundResource& r = resources_[order[k]];
      // Equal keys are neighbours after the sort, so comparing with the last one kept is enough to
      // find a duplicate.
      if (!kept.empty() && resources_[kept.back()].Key() == r.Key()) {
        r.kept = false;
        Note("a resource an interrupted change left behind (type " + Number(r.type) + ", number " +
                 Number(r.number) + ") is let go: its slots become deleted slots",
             r.pos);
        // Splits the allocation into single slots: 320 bytes in 64-byte slots give five entries.
        for (std::uint64_t p = r.pos; p < r.pos + r.alloc; p += datlen_) {
          FreeSlot f;
          f.pos = p;
          free_.push_back(f);
        }
        continue;
      }
      kept.push_back(order[k]);
    }
    // The new entries went in at the back; FreeAt and the restacking both need position order.
    std::sort(free_.begin(), free_.end(), [](const FreeSlot& a, const FreeSlot& b) { return a.pos < b.pos; });
    // The anchor is the resource with type 0 and number 0, which sorts first. The error is
    // returned here directly because Run does not look at damage_ again after this step.
    if (resources_[kept.front()].Key() != 0) {
      Damage("the file holds resources but no resource anchor", anchorWas);
      return kErrRebuildDamage;
    }
    anchor_ = resources_[kept.front()].pos;
    if (anchor_ != anchorWas) Note("the header's resource anchor is set again", 0);
    bool relinked = false;
    for (std::size_t k = 0; k < kept.size(); ++k) {
      const FoundResource& r = resources_[kept[k]];
      // The kept resources form a ring in key order. Of four, the first has the second as next and
      // the fourth as prev; a single one points to itself. Adding the size before subtracting 1
      // avoids an unsigned wrap at k = 0.
      const std::uint64_t next = resources_[kept[(k + 1) % kept.size()]].pos;
      const std::uint64_t prev = resources_[kept[(k + kept.size() - 1) % kept.size()]].pos;
      if (r.type == storage::kResourceTypeSystem && r.number == 0) dar_ = r.pos;
      if (r.next == next && r.prev == prev) continue;
      relinked = true;
      SlotPatch p;
      // Only the link fields are patched; the lengths and the image stay as the old file has them.
      p.pos = r.pos + storage::kResourceLinksAt;
      p.length = static_cast<std::uint8_t>(storage::EncodeResourceLinks(p.bytes.data(), next, prev, huge_));
      plan_.patches.push_back(p);
    }
    if (relinked) Note("the resource chain is linked again in key order", anchor_);
    plan_.resources = kept.size();
    return kErrNone;
  }

  std::size_t FreeAt(std::uint64_t pos) const {
    const auto it = std::lower_bound(free_.begin(), free_.end(), pos,
                                     [](const FreeSlot& f, std::uint64_t p) { return f.pos < p; });
    return it != free_.end() && it->pos == pos ? static_cast<std::size_t>(it - free_.begin()) : free_.size();
  }

  void SettleDeleteStack() {
    plan_.deletedSlots = free_.size();
    const std::uint64_t topWas = old_.Pos(HeaderPos::kDelstk);
    // The old stack stands when it holds exactly the deleted slots.
    std::vector<bool> seen(free_.size(), false);
    std::size_t count = 0;
    // A top of all ones is no position, so such a stack is built again. A top of 0 is an empty
    // stack and is sound if there are no deleted slots.
    bool sound = !(huge_ ? topWas == kAllOnes64 : topWas == 0xFFFFFFFFull);
    for (std::uint64_t at = topWas; sound && at != 0;) {
      const std::size_t j = FreeAt(at);
      // The chain fails if it leaves the deleted slots, meets one twice, or enters a slot that
      // stores no usable link: one from a dropped resource or one never written. The seen test
      // also guarantees that the loop ends.
      if (j == free_.size() || seen[j] || !free_[j].marked || free_[j].allFF) {
        sound = false;
        break;
      }
      seen[j] = true;
      ++count;
      at = free_[j].link;
    }
    // The visited slots are all different, so an equal count means that none was left off the
    // stack.
    if (sound && count == free_.size()) {
      top_ = topWas;
      return;
    }
    for (std::size_t j = 0; j < free_.size(); ++j) {
      const std::uint64_t link = j + 1 < free_.size() ? free_[j + 1].pos : 0;
      // A slot that already holds its mark and the right link needs no patch. With free slots 3136
      // and 3392, the first must link to 3392, the second to 0, and the top becomes 3136.
      if (free_[j].marked && !free_[j].allFF && free_[j].link == link) continue;
      SlotPatch p;
      p.pos = free_[j].pos;
      p.bytes[0] = storage::kDeleteMark;
      storage::StoreSlotLink(p.bytes.data() + 1, link, huge_);
      // One mark byte plus a link of 8 or 4 bytes; the rest of the slot keeps its old contents.
      p.length = huge_ ? 9 : 5;
      plan_.patches.push_back(p);
    }
    top_ = free_.empty() ? 0 : free_.front().pos;
    Note("the delete stack is built again (" + Number(free_.size()) + " deleted slots)", 0);
  }

  void SettleHeader() {
    storage::HeaderImage& h = plan_.header;
    // Starts from the header on the disk, so fields not set below carry over unchanged.
    h = old_;
    const std::uint64_t live = plan_.live.size();
    if (old_.Pos(HeaderPos::kActcnt) != live) {
      Note("the header counted " + Number(old_.Pos(HeaderPos::kActcnt)) + " live records, the file holds " +
               Number(live),
           0);
    }
    if (old_.Pos(HeaderPos::kNumrec) + 1 != end_) {
      Note("the logical end moves from " + Number(old_.Pos(HeaderPos::kNumrec)) + " to " + Number(end_ - 1),
           0);
    }
    // The old value takes part because the highest serials may have belonged to records since
    // deleted. An old 3 with a largest serial of 10 gives 10; an old 12 stays 12.
    const std::uint64_t serial = std::max(old_.Pos(HeaderPos::kSernbr), maxSerial_);
    if (serial != old_.Pos(HeaderPos::kSernbr)) {
      Note("the serial counter moves from " + Number(old_.Pos(HeaderPos::kSernbr)) + " to " + Number(serial),
           0);
    }
    h.SetPos(HeaderPos::kPhyrec, fileSize_ == 0 ? 0 : fileSize_ - 1);
    h.SetPos(HeaderPos::kNumrec, end_ - 1);
    h.SetPos(HeaderPos::kDelstk, top_);
    h.SetPos(HeaderPos::kActcnt, live);
    h.SetPos(HeaderPos::kSernbr, serial);
    h.SetPos(HeaderPos::kRscpos, anchor_);
    // When the walk found no such resource, the old position stays.
    if (h.HasExtHeader() && dar_ != 0) h.set_darpos(dar_);
    h.set_updmrk(storage::kUpdmrkClean);
    h.set_updtim(storage::FileTime());
    h.set_hdrcnt(old_.hdrcnt() + 1);
    // Must follow set_hdrcnt, as it copies the raised count so that both counters agree.
    if (h.HasExtHeader()) h.set_hdrcnt2(h.hdrcnt());
    plan_.fileSize = fileSize_;
  }

  storage::FileControlBlock& fcb_;
  const std::string& name_;
  SerialField serial_;
  DataFilePlan& plan_;
  std::vector<VerifyFinding>& damage_;
  std::vector<VerifyFinding>& notes_;

  // The header as read from the disk; later steps compare against it and do not change it.
  storage::HeaderImage old_;
  bool huge_ = false;
  std::uint32_t datlen_ = 0;
  std::size_t headerBytes_ = 0;
  std::uint64_t slotStart_ = 0;
  std::uint64_t fileSize_ = 0;
  std::uint64_t usedEnd_ = 0;  // end of the last slot in use
  std::uint64_t end_ = 0;      // the new logical end + 1
  std::uint64_t maxSerial_ = 0;
  std::uint64_t anchor_ = 0;
  // 0 until SettleResources meets the system resource numbered 0.
  std::uint64_t dar_ = 0;
  std::uint64_t top_ = 0;
  std::vector<FoundResource> resources_;  // in position order
  std::vector<FreeSlot> free_;            // in position order
  std::vector<std::uint8_t> chunk_;
  std::uint64_t bufferStart_ = 0;
  // Starts at 0, so the first call of At always reads.
  std::size_t bufferBytes_ = 0;
};

}  // namespace

IsamError PlanDataFile(int dataFileNumber, const std::string& fileName, SerialField serial,
                       DataFilePlan& plan, std::vector<VerifyFinding>& damage,
                       std::vector<VerifyFinding>& notes) {
  storage::FileControlBlock* fcb = storage::GetControlBlock(dataFileNumber);
  // Without a control block there is nothing to walk; the plan and both finding lists stay
  // untouched.
  if (fcb == nullptr) return storage::Core().errorCode;
  Walker walker(*fcb, fileName, serial, plan, damage, notes);
  return walker.Run();
}

}  // namespace isam
