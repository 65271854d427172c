#include "storage/header.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <sched.h>

#include "storage/engine_core.h"
#include "storage/fcb.h"
#include "storage/file_io.h"
#include "storage/files.h"
#include "storage/internal.h"
#include "storage/locks.h"
#include "storage/status_log.h"

namespace storage {

// Each nonzero option in the block also sets its mode bit, and the header form is then decided
// from the final mode. A null block starts from kXmodeExtHeader alone.
CreateShape ShapeFromCreateBlock(const ExtCreateBlock* block, std::uint16_t storedMode) {
  CreateShape shape;
  if (block == nullptr) {
    shape.xmode32 = kXmodeExtHeader;
  } else {
    std::uint32_t mode = block->xmode;
    if (block->extensionSize != 0) {
      // Small extensions are raised to 65536: 4096 becomes 65536, while 100000 stays as given.
      shape.xextsz = std::max<std::uint32_t>(block->extensionSize, 65536);
      mode |= kXmodeXextsz;
    }
    if (block->firstExtension != 0) {
      shape.xfrstx = block->firstExtension;
      mode |= kXmodeXfrstx;
    }
    // The high half is widened before the shift, so high 1 and low 0 give 4294967296. The mode bit
    // follows the value: a zero limit clears it even if the caller had set it.
    const std::uint64_t limit =
        (static_cast<std::uint64_t>(block->sizeLimitHigh) << 32) | block->sizeLimitLow;
    if (limit != 0) {
      shape.sizeLimit = limit;
      mode |= kXmodeSizeLimit;
    } else {
      mode &= ~kXmodeSizeLimit;
    }
    // The bit is added by default first and filtered by the stored mode afterwards, so the filter
    // also removes one the caller set.
    if ((mode & (kXmodeNoExtHeader | kXmodeNoAltLayout)) == 0) mode |= kXmodeAltLayout;
    // The alternative layout stays only with superfile hosts and transaction files.
    if ((storedMode & (kModeSuperfileHost | kModeTransaction)) == 0) mode &= ~kXmodeAltLayout;
    shape.xmode32 = mode;
  }
  // Sizes and limit are kept only with an extended header, and the huge bit alone does not make a
  // file huge.
  shape.extHeader = (shape.xmode32 & kXmodeGivesExtHeader) != 0;
  if (shape.extHeader) {
    shape.xmode32 |= kXmodeExtHeader;
  } else {
    shape.xextsz = 0;
    shape.xfrstx = 0;
    shape.sizeLimit = 0;
  }
  shape.huge = shape.extHeader && (shape.xmode32 & kXmodeHuge) != 0;
  return shape;
}

// ---- header read and write, and the update marker ------------------------

namespace {
// Reads of a header whose two write counters differ (another process was
// writing it) before the read gives up and logs "Retried HDR I/O failed".
constexpr int kHeaderRetries = 5;
}  // namespace

// These fields are copies of header values and go stale if the header bytes change. Setting
// headerKnown moves later reads to the short path of ReadHeader.
void DecodeShape(FileControlBlock& fcb) {
  fcb.headerSize = static_cast<std::uint32_t>(fcb.header.Size());
  fcb.headerKnown = true;
  fcb.huge = fcb.header.IsHuge();
  fcb.nodeSize = DecodeNodeSize(fcb.header.nodlen());
}

IsamError ReadHeader(FileControlBlock& fcb, int mode) {
  HeaderImage& h = fcb.header;
  // Where this header lies: the stored position once known, else by member number.
  std::uint64_t at = 0;
  if (fcb.headerKnown) {
    // Read aside: a read that fails must not leave half a header in the
    // image that the next change writes back.
    at = h.Pos(HeaderPos::kHdrloc);
    const std::size_t size = fcb.headerSize;
    std::array<std::uint8_t, kHeaderImageSize> fresh;
    if (const IsamError e = ReadAt(fcb, at, std::span(fresh.data(), size), kIoRead | kIoDirect); e != 0)
      return e;
    std::copy_n(fresh.begin(), size, h.bytes.begin());
    return kErrNone;
  }
  if (&fcb != fcb.host) {
    const FileControlBlock& host = *fcb.host;
    at = static_cast<std::uint64_t>(fcb.fileNumber - host.fileNumber) *
         (host.header.HasExtHeader() ? kHeaderImageSize : kBaseHeaderSize);
  }
  h = HeaderImage{};
  if (const IsamError e = ReadAt(fcb, at, std::span(h.bytes.data(), kBaseHeaderSize), kIoRead | kIoDirect);
      e != 0) {
    return e;
  }
  if (h.HasExtHeader()) {
    const std::size_t size = h.Size();
    for (int attempt = 0;; ++attempt) {
      if (const IsamError e = ReadAt(fcb, at + kBaseHeaderSize,
                                     std::span(h.bytes.data() + kBaseHeaderSize, size - kBaseHeaderSize),
                                     kIoRead | kIoDirect);
          e != 0) {
        return e;
      }
      if (h.hdrcnt() == h.hdrcnt2()) break;
      if (attempt + 1 >= kHeaderRetries) {
        LogStatusFile("Retried HDR I/O failed", 0, fcb.host->name);
        break;
      }
      sched_yield();
      if (const IsamError e =
              ReadAt(fcb, at, std::span(h.bytes.data(), kBaseHeaderSize), kIoRead | kIoDirect);
          e != 0) {
        return e;
      }
      if (h.Size() != size || !h.HasExtHeader()) break;
    }
  }
  if (h.Pos(HeaderPos::kHdrloc) != at) {
    static constexpr char kSegm[] = "FC!SEGM";
    const bool segm = std::equal(kSegm, kSegm + 7, h.bytes.begin());
    return SetError(segm ? kErrSegmentedFile : kErrBadHeader);
  }
  DecodeShape(fcb);
  if (mode == 1 && fcb.IsIndex() && &fcb == fcb.host) {
    const int members = h.mbrcnt();
    if (members > 31) return kErrNone;  // refused by the open's checks
    for (int k = 1; k <= members; ++k) {
      if (!InFileTable(fcb.fileNumber + k)) return SetError(kErrBadFileNumber);
      if (FileSlot(fcb.fileNumber + k).state != FileState::kFree) return SetError(kErrFileNumberInUse);
    }
    FileControlBlock* prev = &fcb;
    for (int k = 1; k <= members; ++k) {
      FileControlBlock& m = FileSlot(fcb.fileNumber + k);
      m.host = &fcb;
      m.name = fcb.name;
      prev->nextMember = &m;
      prev = &m;
    }
  }
  return kErrNone;
}

void MarkForRebuild(FileControlBlock& fcb) {
  FileControlBlock& host = fcb.host != nullptr ? *fcb.host : fcb;
  host.header.set_updmrk(kUpdmrkRebuild);
}

namespace {

// Deferred mode: answers true when the write is to be skipped; sets the
// host's marker on the first write of an update.
bool DeferredSkip(FileControlBlock& fcb, bool& markerSet) {
  FileControlBlock& host = *fcb.host;
  markerSet = false;
  if (!host.deferred) return false;
  // Any marker but clean counts as already set, so a rebuild mark is not replaced by 0xFF here.
  if (host.header.updmrk() != kUpdmrkClean) return true;
  host.header.set_updmrk(kUpdmrkDirty);
  markerSet = true;
  return false;
}

IsamError WriteWholeHeader(FileControlBlock& fcb) {
  HeaderImage& h = fcb.header;
  // Both counters move together before the write; ReadHeader compares them to detect a header
  // caught in mid-write.
  h.set_hdrcnt(h.hdrcnt() + 1);
  if (h.HasExtHeader()) h.set_hdrcnt2(h.hdrcnt());
  return WriteAt(fcb, h.Pos(HeaderPos::kHdrloc), std::span(h.bytes.data(), h.Size()),
                 kIoWrite | kIoWriteThrough);
}

// The marker of an update reaches the disk before anything else of it.
IsamError MarkerWritten(FileControlBlock& fcb) {
  FileControlBlock& host = *fcb.host;
  if (&fcb != &host) {
    if (const IsamError e = WriteWholeHeader(host); e != 0) return e;
  }
  const IsamError e = FlushFile(host);
  if (e == kErrNone) host.markerDurable = true;
  return e;
}

}  // namespace

// In deferred mode kErrNone can also mean that nothing was written and the change is still only in
// memory.
IsamError WriteHeader(FileControlBlock& fcb) {
  bool markerSet = false;
  if (DeferredSkip(fcb, markerSet)) return kErrNone;
  if (const IsamError e = WriteWholeHeader(fcb); e != 0) return e;
  if (markerSet) return MarkerWritten(fcb);
  return kErrNone;
}

IsamError EnsureUpdateMarker(FileControlBlock& fcb) {
  FileControlBlock& host = *fcb.host;
  if (!host.deferred || host.header.updmrk() != kUpdmrkClean) return kErrNone;
  return WriteHeader(host);
}

IsamError WriteSpaceCounters(FileControlBlock& fcb) {
  FileControlBlock& host = *fcb.host;
  if (host.huge) return WriteHeader(host);
  if (host.deferred) {
    if (host.header.updmrk() != kUpdmrkClean) return kErrNone;
    return WriteHeader(host);
  }
  HeaderImage& h = host.header;
  const std::uint64_t at = h.Pos(HeaderPos::kHdrloc);
  if (const IsamError e = WriteAt(host, at, std::span(h.bytes.data(), 12), kIoWrite | kIoWriteThrough);
      e != 0)
    return e;
  if (h.HasExtHeader()) {
    return WriteAt(host, at + 128, std::span(h.bytes.data() + 128, 12), kIoWrite | kIoWriteThrough);
  }
  return kErrNone;
}

IsamError WriteMemberFields(FileControlBlock& fcb) {
  if (fcb.host->huge) return WriteHeader(fcb);
  if (fcb.host->deferred) {
    if (fcb.host->header.updmrk() != kUpdmrkClean) return kErrNone;
    return WriteHeader(fcb);
  }
  HeaderImage& h = fcb.header;
  h.set_hdrcnt(h.hdrcnt() + 1);
  if (h.HasExtHeader()) h.set_hdrcnt2(h.hdrcnt());
  const std::uint64_t at = h.Pos(HeaderPos::kHdrloc);
  if (const IsamError e =
          WriteAt(fcb, at + 12, std::span(h.bytes.data() + 12, 116), kIoWrite | kIoWriteThrough);
      e != 0)
    return e;
  if (h.HasExtHeader()) {
    // With a 512-byte header the member's level count (276) goes along: it
    // changes with every new root, and a file that is never marked (shared,
    // write-through) gets no whole-header write at close that would carry it.
    const std::size_t length = h.Size() >= hdr::kTreelv + 4 ? hdr::kTreelv + 4 - 140 : 116;
    return WriteAt(fcb, at + 140, std::span(h.bytes.data() + 140, length), kIoWrite | kIoWriteThrough);
  }
  return kErrNone;
}

}  // namespace storage
