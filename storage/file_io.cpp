#include "storage/file_io.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>

#include "platform/posix_file.h"
#include "storage/block_cache.h"
#include "storage/data_pages.h"
#include "storage/engine_core.h"
#include "storage/files.h"
#include "storage/internal.h"
#include "storage/status_log.h"

namespace storage {

IsamError WriteFailure(const FileControlBlock& fcb, std::uint64_t pos, std::size_t size, std::size_t moved,
                       int rc) {
  if (rc != 0) Core().systemCode = static_cast<std::int16_t>(rc);
  NoteSystemFailureFile(fcb);
  const std::string& name = fcb.host->name;
  char msg[512];
  std::snprintf(
      msg, sizeof msg, "WRITE_ERR: %.256s at %x:%xx  systemCode=%d bufsiz=%d bytes written=%d[%d]  ioLoc=%d",
      name.empty() ? "????" : name.c_str(), static_cast<unsigned>(pos >> 32), static_cast<unsigned>(pos),
      Core().systemCode, static_cast<int>(size), static_cast<int>(moved), static_cast<int>(moved), 0);
  LogStatus(msg, 0);
  return SetError(kErrShortWrite);
}

namespace {

// FillFF writes the 0xFF pattern in pieces of kFillSize; an extension of the
// physical end writes it in pieces of the whole buffer (one transfer per
// 64 KiB instead of 32; see ExtendFile for an index file's), the same bytes.
constexpr std::size_t kFillSize = 2048;
constexpr std::size_t kExtendFillSize = 65536;
constexpr std::array<std::uint8_t, kExtendFillSize> kFill = [] {
  std::array<std::uint8_t, kExtendFillSize> a{};
  for (auto& b : a) b = 0xFF;
  return a;
}();

// One pointer for the whole process, unlike the current core, which is kept per thread. It is null
// until a hook is set.
NodeWriteBackHook g_nodeWriteBack = nullptr;

const std::string& NameOf(const FileControlBlock& fcb) { return fcb.host->name; }

// The end of the space an extension left unwritten past the disk's end
// (one past the physical end), or 0 when all of the file is on the disk.
std::uint64_t PendingFillEnd(const FileControlBlock& host) {
  if (!host.diskEndKnown) return 0;
  const std::uint64_t end = host.header.Pos(HeaderPos::kPhyrec) + 1;
  return host.diskEnd < end ? end : 0;
}

// 0xFF over [from, to) straight to the file, `from` being the disk's end,
// in pieces of the fill buffer.
IsamError WriteFillAtDiskEnd(FileControlBlock& host, std::uint64_t from, std::uint64_t to) {
  while (from < to) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(to - from, kExtendFillSize));
    std::size_t moved = 0;
    const int rc = platform::WriteAt(host.handle, from, std::span(kFill.data(), n), moved);
    ++host.writes;
    host.bytesWritten += moved;
    ++Core().transfers;
    NoteSystemWrite(host, moved);
    host.diskEnd = std::max(host.diskEnd, from + moved);
    if (rc != 0 || moved < n) return WriteFailure(host, from, n, moved, rc);
    from += n;
  }
  return kErrNone;
}

// A read of a file whose disk end lies before `fillEnd` and before the end of
// the read: the bytes up to the disk's end come from the file, those up to
// `fillEnd` are the 0xFF not written yet, and nothing lies after them (the
// file on the disk would end at `fillEnd`).
IsamError ReadOverPendingFill(FileControlBlock& host, std::uint64_t pos, std::span<std::uint8_t> out,
                              std::uint64_t fillEnd, std::size_t& moved, bool* systemError) {
  const std::size_t head = pos < host.diskEnd ? static_cast<std::size_t>(host.diskEnd - pos) : 0;
  int rc = 0;
  if (head > 0) rc = platform::ReadAt(host.handle, pos, out.first(head), moved);
  if (rc == 0 && moved == head) {
    const auto filled = static_cast<std::size_t>(std::min<std::uint64_t>(pos + out.size(), fillEnd) - pos);
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(head),
              out.begin() + static_cast<std::ptrdiff_t>(filled), std::uint8_t{0xFF});
    moved = filled;
  }
  ++host.reads;
  host.bytesRead += moved;
  ++Core().transfers;
  if (systemError != nullptr) *systemError = rc != 0;
  if (rc != 0) return SystemFailure(host, kErrShortRead, rc);
  if (moved < out.size()) return SetError(kErrShortRead);
  return kErrNone;
}

}  // namespace

IsamError WritePendingFill(FileControlBlock& fcb) {
  FileControlBlock& host = *fcb.host;
  const std::uint64_t end = PendingFillEnd(host);
  if (end == 0 || !host.handle.IsOpen()) return kErrNone;
  return WriteFillAtDiskEnd(host, host.diskEnd, end);
}

// ---- direct transfers -------------------------------------------------------

IsamError DirectRead(FileControlBlock& fcb, std::uint64_t pos, std::span<std::uint8_t> out,
                     std::size_t& moved, bool* systemError) {
  FileControlBlock& host = *fcb.host;
  moved = 0;
  // Evicted pages not written yet are the file's bytes: written first.
  if (const IsamError e = WriteBehindOver(host, pos, out.size()); e != 0) return e;
  if (host.state == FileState::kVirtual) {
    if (const IsamError e = ReopenVirtual(host); e != 0) return e;
  }
  if (pos > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - out.size()) {
    LogStatusFile("SEEK_ERR...", 0, NameOf(fcb));
    return SetError(kErrSeek);
  }
  if (host.diskEndKnown && pos + out.size() > host.diskEnd) {
    if (const std::uint64_t fillEnd = PendingFillEnd(host); fillEnd > pos) {
      return ReadOverPendingFill(host, pos, out, fillEnd, moved, systemError);
    }
  }
  if (host.blockCached) {
    ++host.reads;
    ++Core().transfers;
    bool failedCall = false;
    const IsamError e = BlockRead(host, pos, out, moved, failedCall);
    host.bytesRead += moved;
    if (systemError != nullptr) *systemError = failedCall;
    return e;
  }
  const bool locked = host.lockedTransfers && !out.empty();
  if (locked) platform::LockRange(host.handle, pos, out.size(), false, true);
  int rc = platform::ReadAt(host.handle, pos, out, moved);
  if (rc != 0 && !locked && !out.empty() && platform::IsLockConflict(rc)) {
    // A lock violation without a range lock of our own: once more under one.
    platform::LockRange(host.handle, pos, out.size(), false, true);
    rc = platform::ReadAt(host.handle, pos, out, moved);
    platform::UnlockRange(host.handle, pos, out.size());
  }
  if (locked) platform::UnlockRange(host.handle, pos, out.size());
  ++host.reads;
  host.bytesRead += moved;
  ++Core().transfers;
  if (systemError != nullptr) *systemError = rc != 0;
  if (rc != 0) return SystemFailure(host, kErrShortRead, rc);
  if (moved < out.size()) return SetError(kErrShortRead);
  return kErrNone;
}

// A write into the pre-filled space: what lies at and after it is not known
// to be 0xFF any more, what lies before it still is.
void NoteWritten(FileControlBlock& host, std::uint64_t pos, std::size_t len) {
  // Nothing changes when no filled space is recorded, or when the write lies wholly behind or
  // wholly before it.
  if (host.filledFrom >= host.filledTo || pos >= host.filledTo || pos + len <= host.filledFrom) return;
  // With [1000, 5000) filled, 200 bytes written at 1000 leave [1200, 5000). A write of 100 bytes
  // at 3000 leaves [1000, 3000): one range cannot describe both sides, so the tail is given up,
  // which costs reads but never yields wrong bytes.
  if (pos <= host.filledFrom) {
    host.filledFrom = std::min(pos + len, host.filledTo);
  } else {
    host.filledTo = pos;
  }
}

void NoteSystemWrite(FileControlBlock& host, std::size_t bytes) {
  if (host.shared || host.readOnly || host.IsIndex()) return;
  host.writtenSinceWriteBack += bytes;
  if (host.writtenSinceWriteBack < kWriteBackEvery) return;
  host.writtenSinceWriteBack = 0;
  platform::StartWriteBack(host.handle);
}

// The whole range has to be inside; a page that is filled only in part still needs its read.
bool InFilledSpace(const FileControlBlock& host, std::uint64_t pos, std::size_t len) {
  return pos >= host.filledFrom && pos + len <= host.filledTo;
}

IsamError DirectWrite(FileControlBlock& fcb, std::uint64_t pos, std::span<const std::uint8_t> in,
                      std::size_t& moved, bool newSpace, bool rangeHeld) {
  FileControlBlock& host = *fcb.host;
  moved = 0;
  // Evicted pages not written yet go first, so that this write lands after them.
  if (const IsamError e = WriteBehindOver(host, pos, in.size()); e != 0) return e;
  NoteWritten(host, pos, in.size());
  ForgetReadAhead(host, pos, in.size());
  if (host.state == FileState::kVirtual) {
    if (const IsamError e = ReopenVirtual(host); e != 0) return e;
  }
  if (in.size() > 0x7FFFFFFFu) LogStatusFile("Warning: write size request > 2GB", 0, NameOf(fcb));
  if (pos > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - in.size()) {
    LogStatusFile("SEEK_ERR...", 0, NameOf(fcb));
    return SetError(kErrSeek);
  }
  if (host.diskEndKnown && pos > host.diskEnd) {
    // Nothing lands past the unwritten fill: the bytes between stay 0xFF.
    if (const std::uint64_t fillEnd = PendingFillEnd(host); fillEnd != 0) {
      if (const IsamError e = WriteFillAtDiskEnd(host, host.diskEnd, std::min(pos, fillEnd)); e != 0)
        return e;
    }
  }
  if (host.blockCached) {
    ++host.writes;
    ++Core().transfers;
    const IsamError e = BlockWrite(host, pos, in, moved);
    host.bytesWritten += moved;
    return e;
  }
  const bool locked = host.lockedTransfers && !in.empty() && !rangeHeld;
  if (locked) platform::LockRange(host.handle, pos, in.size(), true, true);
  int rc = newSpace ? platform::WriteNewAt(host.handle, pos, in, moved)
                    : platform::WriteAt(host.handle, pos, in, moved);
  if (rc != 0 && !locked && !rangeHeld && !in.empty() && platform::IsLockConflict(rc)) {
    // A lock violation without a range lock of our own: once more under one.
    platform::LockRange(host.handle, pos, in.size(), true, true);
    rc = platform::WriteAt(host.handle, pos, in, moved);
    platform::UnlockRange(host.handle, pos, in.size());
  }
  if (locked) platform::UnlockRange(host.handle, pos, in.size());
  if (host.diskEndKnown && moved > 0) host.diskEnd = std::max(host.diskEnd, pos + moved);
  ++host.writes;
  host.bytesWritten += moved;
  NoteSystemWrite(host, moved);
  ++Core().transfers;
  if (rc != 0 || moved < in.size()) return WriteFailure(fcb, pos, in.size(), moved, rc);
  return kErrNone;
}

IsamError SystemFailure(IsamError err, int sysCode) {
  Core().systemCode = static_cast<std::int16_t>(sysCode);
  return SetError(err);
}

IsamError SystemFailure(const FileControlBlock& fcb, IsamError err, int sysCode) {
  NoteSystemFailureFile(fcb);
  return SystemFailure(err, sysCode);
}

void NoteSystemFailureFile(const FileControlBlock& fcb) { Core().systemFile = fcb.host->name; }

// A transfer must end inside the range the operating system can seek to;
// a damaged position near 2^64 would otherwise wrap the page arithmetic.
bool Seekable(std::uint64_t pos, std::size_t len) {
  // A transfer may end exactly at the limit: with 10 bytes left below the maximum, a length of 10
  // passes and 11 does not.
  return pos <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - len;
}

IsamError ReadAt(FileControlBlock& fcb, std::uint64_t pos, std::span<std::uint8_t> out, unsigned mode,
                 std::size_t* moved) {
  std::size_t n = 0;
  IsamError e;
  if (!Seekable(pos, out.size())) {
    LogStatusFile("SEEK_ERR...", 0, NameOf(fcb));
    e = SetError(kErrSeek);
  } else if (out.empty()) {
    e = kErrNone;
  } else if (UsesCache(fcb, mode)) {
    e = CachedTransfer(fcb, pos, out.data(), out.size(), false, mode, n);
  } else {
    e = DirectRead(fcb, pos, out, n);
  }
  if (moved != nullptr) *moved = n;
  return e;
}

IsamError WriteAt(FileControlBlock& fcb, std::uint64_t pos, std::span<const std::uint8_t> in, unsigned mode,
                  std::size_t* moved) {
  std::size_t n = 0;
  IsamError e;
  if (!Seekable(pos, in.size())) {
    LogStatusFile("SEEK_ERR...", 0, NameOf(fcb));
    e = SetError(kErrSeek);
  } else if (in.empty()) {
    e = kErrNone;
  } else if (UsesCache(fcb, mode)) {
    // The cache copies out of the caller's bytes only.
    e = CachedTransfer(fcb, pos, const_cast<std::uint8_t*>(in.data()), in.size(), true, mode, n);
  } else {
    e = DirectWrite(fcb, pos, in, n, (mode & kIoNewSpace) != 0, (mode & kIoRangeHeld) != 0);
  }
  if (moved != nullptr) *moved = n;
  return e;
}

// Goes through WriteAt with the caller's mode, so the fill can land in the page cache. 5000 bytes
// are written as 2048, 2048 and 904. An error stops the loop and leaves the earlier pieces
// written.
IsamError FillFF(FileControlBlock& fcb, std::uint64_t start, std::uint64_t length, unsigned mode) {
  while (length > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, kFillSize));
    if (const IsamError e = WriteAt(fcb, start, std::span(kFill.data(), n), mode | kIoWrite); e != 0)
      return e;
    start += n;
    length -= n;
  }
  return kErrNone;
}

namespace {

// True when an extension of `host` past `oldPhy` may leave its fill unwritten:
// a data file held alone, not flushed at each extension, whose file on the
// disk ends right at the old physical end (looked up once, then followed).
bool LeavesFillPending(FileControlBlock& host, std::uint64_t oldPhy, bool flushLater) {
  if (!flushLater || !host.IsData() || host.lockedTransfers || host.blockCached ||
      host.state != FileState::kOpen || !host.handle.IsOpen()) {
    return false;
  }
  if (!host.diskEndKnown) {
    std::uint64_t size = 0;
    if (platform::FileSize(host.handle, size) != 0 || size != oldPhy + 1) return false;
    host.diskEnd = size;
    host.diskEndKnown = true;
  }
  return host.diskEnd <= oldPhy + 1;
}

}  // namespace

std::uint64_t ExtendFile(FileControlBlock& fcb, std::uint64_t length, std::uint32_t alignment, bool lock) {
  FileControlBlock& host = *fcb.host;
  HeaderImage& h = host.header;
  std::uint64_t chunk = (h.xmode32() & kXmodeXextsz) != 0 && h.HasExtHeader() ? h.xextsz() : h.extlen();
  const std::uint64_t oldPhy = h.Pos(HeaderPos::kPhyrec);
  const std::uint64_t oldNum = h.Pos(HeaderPos::kNumrec);
  if (!host.firstExtensionDone && h.HasExtHeader() && (h.xmode32() & kXmodeXfrstx) != 0 && h.xfrstx() != 0 &&
      oldPhy == CreatedPhysicalEnd(host)) {
    chunk = h.xfrstx();
  }
  if (length == 0) {
    SetError(kErrNegativeLength);
    return 0;
  }
  // A logical end no file can reach (a damaged header) allocates nothing.
  constexpr std::uint64_t kMaxEnd = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (length > kMaxEnd / 2 || oldNum >= kMaxEnd - length - alignment) {
    SetError(host.huge ? kErrFileSizeLimit : kErrPast4GB);
    return 0;
  }
  std::uint64_t p = oldNum + 1;
  if (alignment != 0 && host.IsIndex()) p = (p + alignment - 1) / alignment * alignment;
  const std::uint64_t e = p + length - 1;
  const std::uint64_t limit = h.SizeLimit();
  if (limit != 0 && e >= limit) {
    SetError(kErrFileSizeLimit);
    return 0;
  }
  if (!host.huge && e > 0xFFFFFFFFull) {
    SetError(kErrPast4GB);
    return 0;
  }
  bool lockedRange = false;
  if (lock && host.lockedTransfers) {
    int rc = 0;
    for (int i = 0; i < 100; ++i) {
      rc = platform::LockRange(host.handle, p, length, true, false);
      if (rc == 0 || !platform::IsLockConflict(rc)) break;
      platform::SleepMs(10);
    }
    if (rc != 0) {
      char msg[400];
      std::snprintf(msg, sizeof msg, "extfil: Failed to lock offset 0x%llx when extending file %.255s: %d",
                    static_cast<unsigned long long>(p), host.name.c_str(), rc);
      LogStatus(msg, 0);
      SystemFailure(kErrIndexHeaderLock, rc);
      return 0;
    }
    lockedRange = true;
  }
  auto unlockRange = [&] {
    if (lockedRange) platform::UnlockRange(host.handle, p, length);
  };
  // A file held alone whose update marker is on the disk is flushed at its
  // close, before the header that calls it clean: flushing every extension
  // would make nothing safer.
  const bool flushLater = !host.shared && !host.readOnly && host.markerDurable && h.updmrk() != kUpdmrkClean;
  h.SetPos(HeaderPos::kNumrec, e);
  if (e <= oldPhy) {
    unlockRange();
    return p;
  }
  std::uint64_t newPhy;
  if (chunk == 0) {
    newPhy = e;
  } else {
    const std::uint64_t base = length >= chunk ? e : oldPhy;
    if (base < chunk - 1) {
      newPhy = (e / chunk + 1) * chunk - 1;
    } else {
      newPhy = base + chunk;
      if (newPhy < e) newPhy = e;
    }
    if (!host.huge && newPhy > 0xFFFFFFFFull) newPhy = 0xFFFFFFFFull;
    if (limit != 0 && newPhy >= limit) newPhy = limit - 1;  // e is below the limit
    // Pre-fill the new space with 0xFF in direct writes of the fill buffer;
    // a data file held alone that ends on the disk at its physical end
    // leaves the new space unwritten until it must be there. An index file's
    // fill reaches the system a page at a time: its nodes are later written
    // 1 KiB at a time, each into the page-cache entry made here. A data
    // file's stays whole: its pages mostly go back in long runs, and its
    // flush at the close is quicker over large entries.
    const unsigned fillMode =
        kIoWrite | kIoDirect | (host.IsIndex() ? kIoNewSpace : 0u) | (lockedRange ? kIoRangeHeld : 0u);
    std::uint64_t cur = LeavesFillPending(host, oldPhy, flushLater) ? newPhy + 1 : oldPhy + 1;
    while (cur <= newPhy) {
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(newPhy - cur + 1, kExtendFillSize));
      if (WriteAt(host, cur, std::span(kFill.data(), n), fillMode) != 0) break;
      cur += n;
    }
    if (cur <= newPhy) {
      // The physical end is what was written.
      h.SetPos(HeaderPos::kPhyrec, cur - 1);
      ExtendCachedPages(host, cur - 1);
      if (cur - 1 < e) {
        h.SetPos(HeaderPos::kNumrec, oldNum);
        unlockRange();
        return 0;
      }
      newPhy = cur - 1;
    }
  }
  h.SetPos(HeaderPos::kPhyrec, newPhy);
  if (chunk != 0) {
    ExtendCachedPages(host, newPhy);
    if (host.IsData() && !host.shared && !host.readOnly && !host.lockedTransfers) {
      if (host.filledFrom >= host.filledTo || host.filledTo != oldPhy + 1) host.filledFrom = oldPhy + 1;
      host.filledTo = newPhy + 1;
    }
  }
  host.firstExtensionDone = true;
  if (chunk != 0 && !flushLater && FlushFile(host) != 0) {
    h.SetPos(HeaderPos::kNumrec, oldNum);
    unlockRange();
    return 0;
  }
  unlockRange();
  return p;
}

IsamError FlushFile(FileControlBlock& fcb) {
  FileControlBlock& host = *fcb.host;
  if (host.state == FileState::kVirtual || !host.handle.IsOpen()) return kErrNone;
  if (const IsamError e = WriteBackBlocks(host); e != 0) return e;
  if (const IsamError e = WriteBehindOf(host); e != 0) return e;
  if (const IsamError e = WritePendingFill(host); e != 0) return e;
  const int rc = platform::Sync(host.handle);
  ++host.flushes;
  if (rc != 0) {
    char msg[160];
    std::snprintf(msg, sizeof msg, "flushfile failed: system code = %d  lc = %d  fd = %d", rc, 1,
                  host.handle.fd());
    LogStatusFile(msg, 0, host.name);
    return SystemFailure(host, kErrFlushFailed, rc);
  }
  return kErrNone;
}

std::int64_t CurrentFileSize(FileControlBlock& fcb) {
  FileControlBlock& host = *fcb.host;
  if (host.state == FileState::kVirtual) {
    if (ReopenVirtual(host) != 0) return -1;
  }
  if (host.blockCached) return static_cast<std::int64_t>(host.cachedSize);
  if (WriteBehindOf(host) != 0) return -1;
  std::uint64_t size = 0;
  const int rc = platform::FileSize(host.handle, size);
  if (rc != 0) {
    char msg[160];
    std::snprintf(msg, sizeof msg, "filesize failed: system code = %d  lc = %d  fd = %d", rc, 1,
                  host.handle.fd());
    LogStatusFile(msg, 0, host.name);
    Core().systemCode = static_cast<std::int16_t>(rc);
    NoteSystemFailureFile(host);
    return -1;
  }
  // The size the file has once its unwritten fill is written.
  size = std::max(size, PendingFillEnd(host));
  return static_cast<std::int64_t>(size);
}

void SetNodeWriteBackHook(NodeWriteBackHook hook) { g_nodeWriteBack = hook; }
NodeWriteBackHook GetNodeWriteBackHook() { return g_nodeWriteBack; }

}  // namespace storage
