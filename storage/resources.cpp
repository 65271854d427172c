/*
 * Keeps typed, numbered images in a file's own space as a circular doubly linked chain, sorted by
 * (type, number) and entered through an anchor record whose position is in the file header.
 * Adding, updating and deleting take the header lock of a shared file, search the chain for the
 * key or its two neighbours, write or free space, then write the header or counters and unlock.
 * Header reads pass through ReadHead, which tests position, marker and lengths before a link is
 * followed. Reads hold the same header lock through ChainReadLock, and VisitLocks adds a lock on
 * each visited resource. The anchor must exist before any other resource can be added.
 */
#include "storage/resources.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/le.h"
#include "platform/posix_file.h"
#include "storage/engine_core.h"
#include "storage/file_io.h"
#include "storage/files.h"
#include "storage/internal.h"
#include "storage/locks.h"
#include "storage/records.h"
#include "storage/status_log.h"

namespace storage {

namespace {

constexpr std::uint16_t kResourceMarker = 0xFEFE;
// The name starts right after the 8-byte key (type, number) that opens an image.
constexpr std::size_t kNameOffset = 8;
// Names are compared over their first 64 bytes only, so two longer names that agree that far count
// as equal.
constexpr std::size_t kNameCompare = 64;
// Together with the record header either size fills exactly 8192 bytes: 8162 + 30 in a huge file,
// 8170 + 22 in another.
constexpr std::uint32_t kFixedImageHuge = 8162;
constexpr std::uint32_t kFixedImageSmall = 8170;

// One resource record header as read from the file, with the first bytes of
// its image (type, number and, for name searches, the name).
struct ResourceHead {
  std::uint64_t pos = 0;
  std::uint32_t allocated = 0;
  std::uint32_t dataLength = 0;
  std::uint64_t next = 0;
  std::uint64_t prev = 0;
  std::uint32_t type = 0;
  std::uint32_t number = 0;
  // One byte longer than what is copied in, so the name ends in NUL even when 64 bytes were taken.
  std::array<char, kNameCompare + 1> name{};
};

// Sizes and offsets that differ with the link width: 8-byte links when `wide`, 4-byte links
// otherwise.
struct Layout {
  std::size_t header;   // 30 or 22
  std::size_t nextOff;  // 14
  std::size_t prevOff;  // 22 or 18
  bool wide;
};

Layout LayoutOf(const FileControlBlock& fcb) {
  return fcb.host->huge ? Layout{kResourceHeaderHuge, 14, 22, true}
                        : Layout{kResourceHeaderSmall, 14, 18, false};
}

// Allocation granularity: node size for an index file, record slot length for a data file. It can
// be 0, so a caller that divides by it must have tested it or have passed PlausiblePosition first.
std::uint32_t UnitOf(const FileControlBlock& fcb) {
  return fcb.IsIndex() ? fcb.host->nodeSize : fcb.header.datlen();
}

// For example a 22-byte header with 9 data bytes and a unit of 128 gives (31 + 127) / 128 * 128 =
// 128. `unit` must not be 0.
std::uint64_t RoundUp(std::uint64_t v, std::uint64_t unit) { return (v + unit - 1) / unit * unit; }

}  // namespace

ResourceRecordHeader DecodeResourceHeader(const std::uint8_t* header, bool huge) {
  ResourceRecordHeader h;
  h.allocated = le::Load32(header + 2);
  h.dataLength = le::Load32(header + 6);
  h.next = LoadSlotLink(header + kResourceLinksAt, huge);
  // The previous link follows the next link directly, so it stands at 14 + 8 = 22 in a huge file
  // and at 14 + 4 = 18 otherwise.
  h.prev = LoadSlotLink(header + kResourceLinksAt + (huge ? 8 : 4), huge);
  return h;
}

std::size_t EncodeResourceLinks(std::uint8_t* links, std::uint64_t next, std::uint64_t prev, bool huge) {
  const std::size_t width = huge ? 8 : 4;
  StoreSlotLink(links, next, huge);
  StoreSlotLink(links + width, prev, huge);
  return 2 * width;
}

namespace {

// Each kind of chain damage ends in the same error code; only the status log line tells which test
// failed and at what position.
IsamError Damaged(const FileControlBlock& fcb, const char* what, std::uint64_t pos) {
  char msg[200];
  std::snprintf(msg, sizeof msg, "%s at %s", what, HexPos(pos).c_str());
  LogStatusFile(msg, kErrNoResourceMarker, fcb.host->name);
  return SetError(kErrNoResourceMarker);
}

// A resource position must lie on an allocation unit inside the used space.
bool PlausiblePosition(const FileControlBlock& fcb, std::uint64_t pos, std::size_t header) {
  const std::uint32_t unit = UnitOf(fcb);
  if (pos == 0 || unit == 0 || pos % unit != 0) return false;
  // Positions inside the file header are refused as well.
  if (pos < fcb.host->header.Size()) return false;
  const std::uint64_t end = LogicalEnd(fcb);
  // The logical end is the offset of the last used byte, not one past it. With an end of 1023 and
  // a 30-byte header, position 512 passes because 29 <= 511.
  return pos <= end && header - 1 <= end - pos;  // no `pos + header`: a damaged link may be near 2^64
}

// Reads the record header and the start of the image in one access and fills `out` only from a
// record whose position and marker hold. A caller may follow the links of a record that was read
// without error, but each target is tested again on its own read.
IsamError ReadHead(FileControlBlock& fcb, std::uint64_t pos, bool withName, ResourceHead& out) {
  const Layout l = LayoutOf(fcb);
  if (!PlausiblePosition(fcb, pos, l.header)) return Damaged(fcb, "Resource chain names a bad position", pos);
  std::array<std::uint8_t, kResourceHeaderHuge + kNameOffset + kNameCompare> buf{};
  const std::uint64_t end = LogicalEnd(fcb);
  std::size_t want = l.header + (withName ? kNameOffset + kNameCompare : kNameOffset);
  // A record near the logical end may have fewer bytes after it than a name search asks for; the
  // read is cut there, and the untouched rest of `buf` stays zero.
  want = static_cast<std::size_t>(std::min<std::uint64_t>(want, end - pos + 1));
  if (const IsamError e = ReadAt(fcb, pos, std::span(buf.data(), want), kIoRead); e != 0) return e;
  if (le::Load16(buf.data()) != kResourceMarker) return Damaged(fcb, "Missing resource marker", pos);
  const ResourceRecordHeader fields = DecodeResourceHeader(buf.data(), l.wide);
  out.pos = pos;
  out.allocated = fields.allocated;
  out.dataLength = fields.dataLength;
  out.next = fields.next;
  out.prev = fields.prev;
  const std::uint32_t unit = UnitOf(fcb);
  // The order of these tests matters: once `allocated` is known to be at least the header size,
  // neither `allocated - 1` nor `allocated - l.header` can wrap below zero. A record at 512 with
  // 512 bytes allocated and an end of 1023 just fits (511 against 511).
  if (out.allocated < l.header || out.allocated % unit != 0 || out.allocated - 1 > end - pos ||
      out.dataLength > out.allocated - l.header) {
    return Damaged(fcb, "Resource record with bad lengths", pos);
  }
  // Bytes past the data length are leftovers of the allocation, so the key and name are taken only
  // from what lies within both the image and the bytes read.
  const std::size_t image = std::min<std::size_t>(out.dataLength, want - l.header);
  const std::uint8_t* img = buf.data() + l.header;
  out.type = image >= 4 ? le::Load32(img) : 0;
  out.number = image >= 8 ? le::Load32(img + 4) : 0;
  out.name.fill('\0');
  if (withName && image > kNameOffset) {
    const std::size_t n = std::min(image - kNameOffset, kNameCompare);
    std::memcpy(out.name.data(), img + kNameOffset, n);
  }
  return kErrNone;
}

// Strict order by type first, then number: (16, 9) comes before (17, 0), and equal keys are not
// less than each other.
bool Less(std::uint32_t t1, std::uint32_t n1, std::uint32_t t2, std::uint32_t n2) {
  return t1 < t2 || (t1 == t2 && n1 < n2);
}

// The outcome of a search: the resource found, or where the key would go.
struct SearchResult {
  bool found = false;
  // Filled only when `found` is true. Update and delete take the old links and lengths from it.
  ResourceHead hit;
  ResourceHead pred;  // the element before the key's place
  ResourceHead succ;  // the element after it (the anchor at the end)
};

struct SearchKey {
  int mode = kResExact;
  std::uint32_t type = 0;
  std::uint32_t number = 0;
  std::array<char, kNameCompare + 1> name{};
  std::uint64_t position = 0;
};

// In a file opened shared every resource is locked while it is read (the
// record-lock scheme: unit = position / datlen or node). `lockFailed` tells a
// lock conflict, after which the search starts again.
class VisitLocks {
 public:
  explicit VisitLocks(FileControlBlock& fcb) : fcb_(fcb), on_(fcb.host->shared) {}
  // Locks the resource, reads its head and unlocks it again, unless `keep` is set and the read
  // succeeded. A lock this handle held before the call is neither taken again nor released.
  IsamError Read(std::uint64_t pos, bool withName, ResourceHead& out, bool keep = false) {
    bool took = false;
    // An implausible position is not locked; ReadHead then reports it as damage rather than as a
    // lock conflict, which would cause pointless retries.
    if (on_ && PlausiblePosition(fcb_, pos, LayoutOf(fcb_).header) && !HoldsRecordLock(fcb_, pos)) {
      if (LockUnit(fcb_, pos, false) != 0) {
        lockFailed = true;
        return Core().errorCode;
      }
      took = true;
    }
    const IsamError e = ReadHead(fcb_, pos, withName, out);
    if (took && (e != 0 || !keep)) UnlockUnit(fcb_, pos);
    return e;
  }
  // Keeps the lock of a resource found with the lock bit.
  IsamError Keep(std::uint64_t pos) {
    if (!on_ || HoldsRecordLock(fcb_, pos)) return kErrNone;
    if (LockUnit(fcb_, pos, false) != 0) {
      lockFailed = true;
      return Core().errorCode;
    }
    return kErrNone;
  }
  bool lockFailed = false;

 private:
  FileControlBlock& fcb_;
  bool on_;
};

// The header lock of a shared file for a reader of the resource chain,
// taken only when this handle does not hold it already, and given back.
class ChainReadLock {
 public:
  explicit ChainReadLock(FileControlBlock& fcb) : fcb_(fcb) {
    // When the header lock is already held, neither the lock nor the header read is repeated, and
    // the destructor leaves that lock to its owner.
    if (!fcb.shared || HoldsHeaderLock(fcb)) return;
    if (LockHeader(fcb) != 0) {
      failed = true;
      return;
    }
    // Set before the header is read, so that a failed read still gives the lock back in the
    // destructor.
    taken_ = true;
    if (ReadHeader(fcb, 0) != 0) failed = true;
  }
  // A copy would release the same header lock a second time.
  ChainReadLock(const ChainReadLock&) = delete;
  ChainReadLock& operator=(const ChainReadLock&) = delete;
  ~ChainReadLock() {
    if (taken_) UnlockHeader(fcb_);
  }
  bool failed = false;

 private:
  FileControlBlock& fcb_;
  bool taken_ = false;
};

IsamError SearchOnce(FileControlBlock& fcb, const SearchKey& key, SearchResult& out, VisitLocks& locks);

// The search, started again after a lock conflict (waiting `waitMs` between
// tries: 10 ms for changes, 50 ms for reads), at most kSearchTries times.
constexpr int kSearchTries = 100;

IsamError Search(FileControlBlock& fcb, const SearchKey& key, SearchResult& out, int waitMs = 10) {
  IsamError e = kErrNone;
  for (int i = 0; i < kSearchTries; ++i) {
    VisitLocks locks(fcb);
    out = SearchResult{};
    e = SearchOnce(fcb, key, out, locks);
    // Only a lock conflict leads to another pass. Success, damage and "not found" are final
    // answers; after the last try the lock error itself is returned.
    if (!locks.lockFailed) return e;
    platform::SleepMs(waitMs);
  }
  return e;
}

// One pass along the chain, starting after the anchor. It stops at the first element that settles
// the question, and on a miss leaves in `out` the two neighbours between which the key belongs.
IsamError SearchOnce(FileControlBlock& fcb, const SearchKey& key, SearchResult& out, VisitLocks& locks) {
  const std::uint64_t anchor = fcb.host->header.Pos(HeaderPos::kRscpos);
  if (anchor == 0) return SetError(kErrNoAnchor);
  const bool byName = key.mode == kResByName;
  ResourceHead a;
  if (const IsamError e = locks.Read(anchor, byName, a); e != 0) return e;
  // No zero test is needed before the division below: reading the anchor has succeeded, and
  // PlausiblePosition refuses a unit of 0.
  const std::uint32_t unit = UnitOf(fcb);
  // A chain cannot hold more elements than the file has allocation units.
  const std::uint64_t limit = LogicalEnd(fcb) / unit + 2;
  // The chain is followed from `prev`, so at the end `prev` is the last element, or the anchor
  // when there are no resources.
  ResourceHead prev = a;
  std::uint64_t steps = 0;
  for (std::uint64_t at = a.next; at != anchor; at = prev.next) {
    if (++steps > limit) return Damaged(fcb, "Resource chain loops", at);
    ResourceHead cur;
    if (const IsamError e = locks.Read(at, byName, cur); e != 0) return e;
    // The chain is sorted by (type, number) without duplicates: an element
    // that does not follow its predecessor is a loop or a damaged link, found
    // at once rather than after as many steps as the file has slots.
    if (prev.pos != a.pos && !Less(prev.type, prev.number, cur.type, cur.number)) {
      return Damaged(fcb, "Resource chain out of order", at);
    }
    bool stop = false;
    bool hit = false;
    // Take the chain (16,1) (16,2) (16,5) (20,1). An exact search for (16,3) stops at (16,5)
    // without a hit, with (16,2) as predecessor; kResAfter with the same key hits (16,5);
    // kResFirstOfType with type 18 stops at (20,1) without a hit.
    switch (key.mode) {
      case kResExact:
        if (Less(cur.type, cur.number, key.type, key.number)) break;
        stop = true;
        hit = cur.type == key.type && cur.number == key.number;
        break;
      case kResFirstOfType:
        if (cur.type < key.type) break;
        stop = true;
        hit = cur.type == key.type;
        break;
      case kResFirst:
        // Type 0 sorts lowest, so resources of that type are passed over until the first other
        // type appears.
        if (cur.type != 0) stop = hit = true;
        break;
      case kResByName:
        // Names are not in chain order, so a miss is known only after the whole chain has been
        // read.
        if (std::strncmp(cur.name.data(), key.name.data(), kNameCompare) == 0) stop = hit = true;
        break;
      case kResAfter:
        if (Less(key.type, key.number, cur.type, cur.number)) stop = hit = true;
        break;
      default:
        break;
    }
    if (stop) {
      out.found = hit;
      if (hit) out.hit = cur;
      out.pred = prev;
      out.succ = cur;
      if (!hit) return SetError(kErrResourceNotFound);
      return kErrNone;
    }
    prev = cur;
  }
  // The walk came back to the anchor, so the key belongs at the end. In an empty chain predecessor
  // and successor are both the anchor, which is what LinkBetween needs to link a first resource.
  out.found = false;
  out.pred = prev;
  out.succ = a;
  return SetError(kErrResourceNotFound);
}

// Writes a resource record header (marker, lengths, links) at `pos`.
IsamError WriteRecordHeader(FileControlBlock& fcb, std::uint64_t pos, std::uint32_t allocated,
                            std::uint32_t dataLength, std::uint64_t next, std::uint64_t prev) {
  // Rewrites the header as a whole but not the image after it, so a caller that keeps the links
  // must pass the old ones back in.
  const Layout l = LayoutOf(fcb);
  std::array<std::uint8_t, kResourceHeaderHuge> b{};
  le::Store16(b.data(), kResourceMarker);
  le::Store32(b.data() + 2, allocated);
  le::Store32(b.data() + 6, dataLength);
  le::Store32(b.data() + 10, fcb.host->header.supmbr());
  EncodeResourceLinks(b.data() + kResourceLinksAt, next, prev, l.wide);
  return WriteAt(fcb, pos, std::span<const std::uint8_t>(b.data(), l.header), kIoWrite);
}

// Replaces a single link and leaves the marker, the lengths and the other link untouched. The
// previous link of a small file is 4 bytes at offset 18, that of a huge file 8 bytes at offset 22.
IsamError WriteLink(FileControlBlock& fcb, std::uint64_t pos, bool nextLink, std::uint64_t value) {
  const Layout l = LayoutOf(fcb);
  std::array<std::uint8_t, 8> b{};
  StoreSlotLink(b.data(), value, l.wide);
  return WriteAt(fcb, pos + (nextLink ? l.nextOff : l.prevOff),
                 std::span<const std::uint8_t>(b.data(), l.wide ? 8 : 4), kIoWrite);
}

// Links the record at `pos` between pred and succ (one record when they are the same).
IsamError LinkBetween(FileControlBlock& fcb, std::uint64_t pred, std::uint64_t succ, std::uint64_t pos) {
  if (const IsamError e = WriteLink(fcb, pred, true, pos); e != 0) return e;
  return WriteLink(fcb, succ, false, pos);
}

// Space for `total` bytes at the logical end, pre-filled with 0xFF.
std::uint64_t Allocate(FileControlBlock& fcb, std::uint64_t total) {
  FileControlBlock& host = *fcb.host;
  const HeaderImage& h = host.header;
  // The extension size comes from xextsz when the mode bit and an extended header are both
  // present, otherwise from extlen. When it is not zero, the fill below is skipped.
  const bool chunked =
      ((h.xmode32() & kXmodeXextsz) != 0 && h.HasExtHeader()) ? h.xextsz() != 0 : h.extlen() != 0;
  const std::uint64_t pos = ExtendFile(host, total, host.IsIndex() ? host.nodeSize : 0, false);
  if (pos == 0) {
    // Callers return the global error code after a position of 0, so it must not still be 0 here,
    // or the failure would look like success.
    if (Core().errorCode == 0) SetError(kErrShortWrite);
    return 0;
  }
  if (!chunked && FillFF(host, pos, total, kIoWrite) != 0) return 0;
  return pos;
}

// Gives the space of a removed resource back: its slots onto the delete
// stack in a data file; zero links in an index file.
IsamError Release(FileControlBlock& fcb, const ResourceHead& r) {
  // Only the links change; marker and lengths stay, so the space can still be recognized as a
  // former resource.
  if (fcb.IsIndex()) return WriteRecordHeader(fcb, r.pos, r.allocated, r.dataLength, 0, 0);
  const std::uint32_t len = fcb.header.datlen();
  // ReadHead has made sure that the allocation is a whole number of slots. With 384 bytes and a
  // slot length of 128, the slots at offsets 0, 128 and 256 are pushed one by one.
  for (std::uint64_t off = 0; off < r.allocated; off += len) {
    if (const IsamError e = PushDeletedSlot(fcb, r.pos + off, false); e != 0) return e;
  }
  return kErrNone;
}

// Writes back the space bookkeeping after Allocate or Release: the space counters for an index
// file, the whole header for a data file.
IsamError SpaceChanged(FileControlBlock& fcb) {
  if (fcb.IsIndex()) return WriteSpaceCounters(fcb);
  return WriteHeader(*fcb.host);
}

// These two resources get the full FixedImage room when they are added, whatever the size of their
// first image, and a larger image is refused. UpdateResourceRecord never moves them.
bool IsFixedSize(std::uint32_t type, std::uint32_t number) {
  return type == 0 && (number == 7 || number == 8);
}

std::uint32_t FixedImage(const FileControlBlock& fcb) {
  return fcb.host->huge ? kFixedImageHuge : kFixedImageSmall;
}

FileControlBlock* ResourceFile(int fileNumber) {
  Core().errorCode = 0;
  FileControlBlock* fcb = GetControlBlock(fileNumber);
  if (fcb == nullptr) return nullptr;
  // Work goes on with the host control block, whose header holds the anchor position and the space
  // bookkeeping.
  return fcb->host;
}

// Adds `image` (type and number already final, not present) between pred and succ.
IsamError Insert(FileControlBlock& fcb, std::span<std::uint8_t> image, std::uint64_t predPos,
                 std::uint64_t succPos, std::uint32_t minAllocation, std::uint64_t& newPos) {
  const Layout l = LayoutOf(fcb);
  std::uint32_t type = 0;
  std::uint32_t number = 0;
  LoadResourceKey(image.data(), type, number);
  const std::uint64_t imageBytes = IsFixedSize(type, number) ? FixedImage(fcb) : image.size();
  const std::uint32_t unit = UnitOf(fcb);
  if (unit == 0) return SetError(kErrRecordTooShort);
  // With a 22-byte header, a 100-byte image and a unit of 128 the total is 128; a `minAllocation`
  // of 300 raises it to 384.
  const std::uint64_t total = RoundUp(std::max<std::uint64_t>(l.header + imageBytes, minAllocation), unit);
  // The allocated length is stored in 32 bits.
  if (total > 0xFFFFFFFFull) return SetError(kErrResourceLength);
  if (const IsamError e = EnsureUpdateMarker(fcb); e != 0) return e;
  const std::uint64_t pos = Allocate(fcb, total);
  if (pos == 0) return Core().errorCode;
  // A system resource carries its own position, high half first, so it can be filled in only after
  // the allocation and must be in place before the image is written. Position 0x100000200 becomes
  // 1 at byte 24 and 0x200 at byte 28. The caller sees the change in its own buffer.
  if (type == kResourceTypeSystem && image.size() >= 32) {
    le::Store32(image.data() + 24, static_cast<std::uint32_t>(pos >> 32));
    le::Store32(image.data() + 28, static_cast<std::uint32_t>(pos));
  }
  if (const IsamError e = SpaceChanged(fcb); e != 0) return e;
  if (const IsamError e = WriteRecordHeader(fcb, pos, static_cast<std::uint32_t>(total),
                                            static_cast<std::uint32_t>(image.size()), succPos, predPos);
      e != 0) {
    return e;
  }
  if (const IsamError e = WriteAt(fcb, pos + l.header, image, kIoWrite); e != 0) return e;
  if (const IsamError e = LinkBetween(fcb, predPos, succPos, pos); e != 0) return e;
  newPos = pos;
  return kErrNone;
}

IsamError ReadKey(std::span<const std::uint8_t> key, std::uint32_t& type, std::uint32_t& number) {
  if (key.size() < 8) return SetError(kErrBadResourceKey);
  LoadResourceKey(key.data(), type, number);
  return kErrNone;
}

}  // namespace

IsamError AddResourceRecord(int fileNumber, std::span<std::uint8_t> image, std::uint32_t minAllocation) {
  FileControlBlock* p = ResourceFile(fileNumber);
  if (p == nullptr) return Core().errorCode;
  FileControlBlock& fcb = *p;
  if (image.empty()) return SetError(kErrResourceLength);
  std::uint32_t type = 0, number = 0;
  if (const IsamError e = ReadKey(image, type, number); e != 0) return e;
  if (type == kResourceTypeSystem && !Core().ownResourceWrite) return SetError(kErrReservedType);
  // Type 0 with number 0 is the anchor's key.
  if (type == 0 && number == 0) return SetError(kErrBadResourceKey);
  if (IsFixedSize(type, number) && image.size() > FixedImage(fcb)) return SetError(kErrFixedResourceTooLong);
  if (!fcb.IsIndex() && fcb.header.datlen() == 0) return SetError(kErrRecordTooShort);
  // The lock is held from here until the links are written, so the neighbours found by the search
  // cannot change in between. Reading the header again brings in the anchor and logical end as
  // other processes left them.
  if (fcb.shared) {
    if (const IsamError e = LockHeader(fcb); e != 0) return e;
    if (const IsamError e = ReadHeader(fcb, 0); e != 0) {
      UnlockHeader(fcb);
      return SetError(e);
    }
  }
  SearchKey key;
  key.type = type;
  key.number = number;
  SearchResult r;
  IsamError e = Search(fcb, key, r);
  if (e == 0) {
    e = SetError(kErrResourceExists);
  } else if (e == kErrResourceNotFound) {
    // Not finding the key is the normal case here, so the error the search set is cleared.
    Core().errorCode = 0;
    e = kErrNone;
    if (number == kResourceNumberAuto) {
      // The predecessor is the element just before the place of (type, kResourceNumberAuto). If it
      // is (16, 4), a new resource of type 16 gets number 5; if it has another type, numbering
      // starts at 0. For type 0 in an empty chain the predecessor is the anchor (0, 0), which
      // gives 1 and keeps the anchor's key unique.
      number = r.pred.type == type ? r.pred.number + 1 : 0;
      // Must come before Insert, which takes the key from the image.
      le::Store32(image.data() + 4, number);
    }
    std::uint64_t pos = 0;
    e = Insert(fcb, image, r.pred.pos, r.succ.pos, minAllocation, pos);
  }
  UnlockHeader(fcb);
  // Set again after unlocking, so that the global error code reports the operation and not the
  // unlock.
  if (e != 0) return SetError(e);
  Core().errorCode = 0;
  return kErrNone;
}

std::uint64_t GetResourceRecord(int fileNumber, std::span<const std::uint8_t> keyImage,
                                std::span<std::uint8_t> buffer, int mode, std::uint32_t* dataLength) {
  FileControlBlock* p = ResourceFile(fileNumber);
  if (p == nullptr) return 0;
  FileControlBlock& fcb = *p;
  SearchKey key;
  key.mode = mode & ~kResLock;
  ResourceHead found;
  // Shared, the chain is read under the header lock that every change of it
  // holds: a resource that another process moves or relinks meanwhile is
  // not missed, and the header is read again, since the chain may reach
  // beyond the logical end this handle knew.
  ChainReadLock chainLock(fcb);
  if (chainLock.failed) return 0;
  if (key.mode == kResAtPosition) {
    if (keyImage.size() < 8) {
      SetError(kErrBadResourceKey);
      return 0;
    }
    // The key's first 8 bytes: the position, low half first.
    const std::uint64_t pos = le::Load64(keyImage.data());
    if (fcb.header.Pos(HeaderPos::kRscpos) == 0) {
      SetError(kErrNoAnchor);
      return 0;
    }
    const bool keep = (mode & kResLock) != 0;
    IsamError e = kErrNone;
    for (int i = 0; i < kSearchTries; ++i) {
      VisitLocks locks(fcb);
      // This mode does not walk the chain; the position is judged only by the tests in ReadHead.
      e = locks.Read(pos, false, found, keep);
      if (!locks.lockFailed) break;
      platform::SleepMs(50);
    }
    if (e != 0) return 0;
  } else {
    switch (key.mode) {
      case kResExact:
      case kResFirstOfType:
      case kResAfter:
        if (ReadKey(keyImage, key.type, key.number) != 0) return 0;
        // kResAfter accepts (0, 0), so a caller can list resources by starting there and passing
        // in each key it receives to get the next one.
        if (key.mode != kResAfter && key.type == 0 && key.number == 0) {
          SetError(kErrBadResourceKey);
          return 0;
        }
        break;
      case kResFirst:
        break;
      case kResByName: {
        // The name is looked up without regard to type and number, but the 8 key bytes must still
        // stand before it, and it needs at least one character.
        if (keyImage.size() <= kNameOffset || keyImage[kNameOffset] == 0) {
          SetError(kErrBadResourceKey);
          return 0;
        }
        const std::size_t n = std::min(keyImage.size() - kNameOffset, kNameCompare);
        std::memcpy(key.name.data(), keyImage.data() + kNameOffset, n);
        break;
      }
      default:
        SetError(kErrBadResourceMode);
        return 0;
    }
    // With the lock bit the resource found stays locked (files opened
    // shared); a conflict on it starts the search again.
    SearchResult r;
    IsamError e = kErrNone;
    for (int i = 0; i < kSearchTries; ++i) {
      // The search has released the locks it took by the time it returns, so the hit has to be
      // locked anew below. If that conflicts, the whole search runs again rather than relying on
      // the old result.
      if ((e = Search(fcb, key, r, 50)) != 0) break;
      if ((mode & kResLock) == 0) break;
      VisitLocks locks(fcb);
      e = locks.Keep(r.hit.pos);
      if (!locks.lockFailed) break;
      platform::SleepMs(50);
    }
    if (e != 0) return 0;
    found = r.hit;
  }
  // Stored before the buffer size matters, so a caller with a short buffer learns how much room to
  // bring.
  if (dataLength != nullptr) *dataLength = found.dataLength;
  if (found.dataLength == 0) {
    SetError(kErrResourceLength);
    return 0;
  }
  // A 100-byte buffer for a 250-byte image receives 100 bytes; the position is still answered,
  // together with kErrResourceBufferShort.
  const std::size_t n = std::min<std::size_t>(buffer.size(), found.dataLength);
  if (ReadAt(fcb, found.pos + LayoutOf(fcb).header, buffer.first(n), kIoRead) != 0) return 0;
  Core().errorCode = n < found.dataLength ? kErrResourceBufferShort : kErrNone;
  return found.pos;
}

IsamError UpdateResourceRecord(int fileNumber, std::span<const std::uint8_t> image) {
  FileControlBlock* p = ResourceFile(fileNumber);
  if (p == nullptr) return Core().errorCode;
  FileControlBlock& fcb = *p;
  if (image.empty()) return SetError(kErrResourceLength);
  SearchKey key;
  if (const IsamError e = ReadKey(image, key.type, key.number); e != 0) return e;
  if (key.type == kResourceTypeSystem && !Core().ownResourceWrite) return SetError(kErrReservedType);
  if (key.type == 0 && key.number == 0) return SetError(kErrBadResourceKey);
  if (IsFixedSize(key.type, key.number) && image.size() > FixedImage(fcb))
    return SetError(kErrFixedResourceTooLong);
  if (fcb.shared) {
    if (const IsamError e = LockHeader(fcb); e != 0) return e;
    if (const IsamError e = ReadHeader(fcb, 0); e != 0) {
      UnlockHeader(fcb);
      return SetError(e);
    }
  }
  const Layout l = LayoutOf(fcb);
  const std::uint32_t unit = UnitOf(fcb);
  SearchResult r;
  IsamError e = Search(fcb, key, r);
  const ResourceHead& old = r.hit;
  if (e == 0) e = EnsureUpdateMarker(fcb);
  // The image fits in the present allocation, which keeps its size even when the image shrinks.
  // 128 allocated bytes in a small file hold images of up to 106 bytes.
  if (e == 0 && l.header + image.size() <= old.allocated) {
    e = WriteRecordHeader(fcb, old.pos, old.allocated, static_cast<std::uint32_t>(image.size()), old.next,
                          old.prev);
    if (e == 0) e = WriteAt(fcb, old.pos + l.header, image, kIoWrite);
  } else if (e == 0 && old.pos + old.allocated - 1 == LogicalEnd(fcb)) {
    // The last allocation of the file grows in place.
    const std::uint64_t total = RoundUp(l.header + image.size(), unit);
    // At least one unit: the image did not fit, and the old allocation is itself a multiple of the
    // unit. With 128 bytes allocated, a 22-byte header and a 150-byte image, the total is 256 and
    // the growth 128.
    const std::uint64_t grow = total - old.allocated;
    if (total > 0xFFFFFFFFull) {
      e = SetError(kErrResourceLength);
    } else if (Allocate(fcb, grow) == 0) {
      e = Core().errorCode;
    } else {
      e = SpaceChanged(fcb);
      if (e == 0)
        e = WriteRecordHeader(fcb, old.pos, static_cast<std::uint32_t>(total),
                              static_cast<std::uint32_t>(image.size()), old.next, old.prev);
      if (e == 0) e = WriteAt(fcb, old.pos + l.header, image, kIoWrite);
    }
  } else if (e == 0) {
    if (IsFixedSize(key.type, key.number)) {
      e = SetError(kErrFixedResourceMove);
    } else {
      // Moved: a new record takes the old one's place in the chain.
      std::vector<std::uint8_t> copy(image.begin(), image.end());
      std::uint64_t pos = 0;
      // Passing the old neighbours makes both point at the new record, which drops the old one
      // from the chain without a separate unlink. Its space may be released only after that.
      e = Insert(fcb, copy, old.prev, old.next, 0, pos);
      if (e == 0) e = Release(fcb, old);
      // Insert has already written the bookkeeping once, but Release has changed the free space
      // since.
      if (e == 0) e = SpaceChanged(fcb);
    }
  }
  UnlockHeader(fcb);
  if (e != 0) return SetError(e);
  Core().errorCode = 0;
  return kErrNone;
}

IsamError DeleteResourceRecord(int fileNumber, std::span<const std::uint8_t> keyImage) {
  FileControlBlock* p = ResourceFile(fileNumber);
  if (p == nullptr) return Core().errorCode;
  FileControlBlock& fcb = *p;
  SearchKey key;
  if (const IsamError e = ReadKey(keyImage, key.type, key.number); e != 0) return e;
  if (key.type == kResourceTypeSystem && !Core().ownResourceWrite) return SetError(kErrReservedType);
  if (key.type == 0 && key.number == 0) return SetError(kErrBadResourceKey);
  if (fcb.shared) {
    if (const IsamError e = LockHeader(fcb); e != 0) return e;
    if (const IsamError e = ReadHeader(fcb, 0); e != 0) {
      UnlockHeader(fcb);
      return SetError(e);
    }
  }
  SearchResult r;
  IsamError e = Search(fcb, key, r);
  if (e == 0) e = EnsureUpdateMarker(fcb);
  if (e == 0) {
    const ResourceHead& old = r.hit;
    // The neighbours are joined before the space is released, so the chain does not lead into
    // freed slots. When this was the only resource, both neighbours are the anchor, which ends up
    // linked to itself again.
    e = WriteLink(fcb, old.prev, true, old.next);
    if (e == 0) e = WriteLink(fcb, old.next, false, old.prev);
    if (e == 0) e = Release(fcb, old);
    if (e == 0) e = SpaceChanged(fcb);
    if (e == 0 && key.type == kResourceTypeSystem && !fcb.IsIndex()) {
      fcb.header.set_darpos(0);
      e = WriteHeader(fcb);
    }
  }
  UnlockHeader(fcb);
  if (e != 0) return SetError(e);
  Core().errorCode = 0;
  return kErrNone;
}

IsamError CreateResourceAnchor(FileControlBlock& fcb) {
  FileControlBlock& host = *fcb.host;
  HeaderImage& h = host.header;
  if (h.Pos(HeaderPos::kRscpos) != 0) return SetError(kErrAnchorExists);
  if (host.shared || host.readOnly) return SetError(kErrAnchorOnShared);
  const Layout l = LayoutOf(host);
  const std::uint32_t unit = UnitOf(host);
  if (unit == 0) return SetError(kErrRecordTooShort);
  // In a small file 22 + 9 = 31 bytes are rounded up to one slot or node, or to several when the
  // unit is shorter.
  const std::uint64_t total = RoundUp(l.header + 9, unit);
  const std::uint64_t pos = Allocate(host, total);
  if (pos == 0) return Core().errorCode;
  h.SetPos(HeaderPos::kRscpos, pos);
  // Carries both the anchor position and the space taken by Allocate, so SpaceChanged is not
  // called here.
  if (const IsamError e = WriteHeader(host); e != 0) return e;
  // Both links name the anchor itself: that is the empty chain, and SearchOnce ends on it without
  // visiting an element.
  if (const IsamError e = WriteRecordHeader(host, pos, static_cast<std::uint32_t>(total), 9, pos, pos);
      e != 0)
    return e;
  const std::array<std::uint8_t, 9> zero{};
  return WriteAt(host, pos + l.header, zero, kIoWrite);
}

// Needs the anchor in place, since the record is added through AddResourceRecord, whose search
// fails with kErrNoAnchor without one.
IsamError CreateDarResource(FileControlBlock& fcb) {
  FileControlBlock& host = *fcb.host;
  HeaderImage& h = host.header;
  if (host.shared || host.readOnly) return SetError(kErrNeedsFileAlone);
  if (!h.HasExtHeader()) return SetError(kErrDarNeedsExtHeader);
  if (h.darpos() != 0) return SetError(kErrDarExists);
  std::array<std::uint8_t, kDarImageSize> image{};
  StoreResourceKey(image.data(), kResourceTypeSystem, 0);
  std::memcpy(image.data() + 8, "FC!DAR", 6);
  le::Store32(image.data() + 20, 0x00020001);
  std::memcpy(image.data() + 64, "DAR Anchor", 10);
  Core().ownResourceWrite = true;
  const IsamError e = AddResourceRecord(host.fileNumber, image);
  // Lowered before the result is tested, so a failed add does not leave system resources open to
  // ordinary callers.
  Core().ownResourceWrite = false;
  if (e != 0) return e;
  // Insert stored the new position in the image, high half at byte 24 and low half at byte 28;
  // this puts the two together again.
  const std::uint64_t pos =
      (static_cast<std::uint64_t>(le::Load32(image.data() + 24)) << 32) | le::Load32(image.data() + 28);
  h.set_darpos(pos);
  return kErrNone;
}

}  // namespace storage

namespace storage {

// Takes no locks of its own. A file without an anchor has no resources, so `start` stays 0 and
// that is not an error.
IsamError ResourceCovering(FileControlBlock& fcb, std::uint64_t pos, std::uint64_t& start) {
  start = 0;
  std::uint64_t at = fcb.header.Pos(HeaderPos::kRscpos);
  if (at == 0) return kErrNone;
  const std::uint32_t unit = UnitOf(fcb);
  // The chain cannot hold more resources than the file has units.
  const std::uint64_t limit = unit == 0 ? 0 : LogicalEnd(fcb) / unit + 1;
  for (std::uint64_t seen = 0; seen <= limit; ++seen) {
    ResourceHead r;
    if (const IsamError e = ReadHead(fcb, at, false, r); e != 0) return e;
    // The first test keeps the subtraction from wrapping. A record at 1024 with 256 bytes
    // allocated covers 1279 (255 < 256) but not 1280. The anchor's own allocation is tested too,
    // as the first one.
    if (pos >= r.pos && pos - r.pos < r.allocated) {
      start = r.pos;
      return kErrNone;
    }
    at = r.next;
    // Back at the anchor: no resource holds `pos`, and `start` is still 0.
    if (at == fcb.header.Pos(HeaderPos::kRscpos)) return kErrNone;
  }
  return Damaged(fcb, "Resource chain loops", at);
}

}  // namespace storage
