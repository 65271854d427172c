// The data page cache of an engine instance: pages of the data files the
// instance holds alone, found through hash buckets and replaced least
// recently used; dirty pages go back in runs, and pages read in file order
// come through a read-ahead buffer.
#include "storage/data_pages.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "storage/engine_core.h"
#include "storage/file_io.h"
#include "storage/internal.h"
#include "storage/status_log.h"

namespace storage {

bool UsesCache(const FileControlBlock& fcb, unsigned mode) {
  // The tests of the file first: an index node's transfer asks for no pool.
  if ((mode & kIoDirect) != 0 || fcb.IsIndex() || fcb.shared || (fcb.header.filmod() & kModeShared) != 0) {
    return false;
  }
  // A read-only file is cached only while it is held alone: nobody else can
  // write it meanwhile, and its pages are only ever read (and dropped at
  // its close).
  const bool readOnly = fcb.readOnly || (fcb.header.filmod() & kModeReadOnly) != 0;
  if (readOnly && (!fcb.host->readOnly || fcb.host->lockedTransfers)) return false;
  return !Core().dataPool.pages.empty();
}

namespace {

// The links of the pool's pages, for its hash chains and order of use.
auto NextInChain(DataPool& pool) {
  return [&pool](int i) -> int& { return pool.pages[static_cast<std::size_t>(i)].hashNext; };
}
auto RecencyOf(DataPool& pool) {
  return [&pool](int i) -> RecencyLinks& { return pool.pages[static_cast<std::size_t>(i)].recency; };
}

int FindPage(DataPool& pool, int file, std::uint64_t pagePos) {
  return pool.chains.Find(NextInChain(pool), file, pagePos, [&](int i) {
    const DataPage& p = pool.pages[static_cast<std::size_t>(i)];
    return p.file == file && p.pos == pagePos;
  });
}

void UnlinkHash(DataPool& pool, int idx) {
  const DataPage& p = pool.pages[static_cast<std::size_t>(idx)];
  if (p.file < 0) return;
  pool.chains.Remove(NextInChain(pool), idx, p.file, p.pos);
}

void TouchPage(DataPool& pool, int idx) { pool.order.MakeNewest(RecencyOf(pool), idx); }

void ReleasePage(DataPool& pool, int idx) {
  UnlinkHash(pool, idx);
  DataPage& p = pool.pages[static_cast<std::size_t>(idx)];
  p.file = -1;
  p.pos = 0;
  p.valid = 0;
  p.dirty = false;
  p.owner = nullptr;
}

// wrtbuf: the whole page, or only its valid bytes where the page reaches
// beyond the physical end.
IsamError WritePage(DataPool& pool, int idx) {
  DataPage& p = pool.pages[static_cast<std::size_t>(idx)];
  FileControlBlock& fcb = *p.owner;
  std::size_t len = pool.pageSize;
  const std::uint64_t phy = fcb.host->header.Pos(HeaderPos::kPhyrec);
  if (p.pos + pool.pageSize - 1 > phy) len = p.valid;
  std::size_t moved = 0;
  const IsamError e = len == 0 ? kErrNone : DirectWrite(fcb, p.pos, std::span(p.image.data(), len), moved);
  if (e != 0) {
    LogStatusFile("FAILED IO: wrtbuf...", e, fcb.host->name);
    return e;
  }
  p.dirty = false;
  return kErrNone;
}

// Writes what the write-behind holds; the bytes stay held when that fails.
IsamError WriteBehind(DataPool& pool) {
  if (pool.behindOwner == nullptr) return kErrNone;
  FileControlBlock& fcb = *pool.behindOwner;
  std::size_t moved = 0;
  pool.behindWriting = true;
  const IsamError e = DirectWrite(fcb, pool.behindPos, std::span(pool.behind.data(), pool.behindLen), moved);
  pool.behindWriting = false;
  if (e != 0) {
    LogStatusFile("FAILED IO: wrtbuf...", e, fcb.host->name);
    return e;
  }
  fcb.heldBehind = false;
  pool.behindOwner = nullptr;
  pool.behindLen = 0;
  return kErrNone;
}

// A run of `bytes` whole pages at `pos` of `host`, in the staging buffer,
// kept by the write-behind: appended to what it holds when the run continues
// it (or starts inside it), otherwise after the held bytes are written.
// False when the run is not kept (too long, or the held bytes could not be
// written: `err`).
bool HoldBehind(DataPool& pool, FileControlBlock& host, std::uint64_t pos, std::size_t bytes,
                IsamError& err) {
  err = kErrNone;
  if (bytes > pool.behind.size()) return false;
  const bool continues = pool.behindOwner == &host && pos >= pool.behindPos &&
                         pos <= pool.behindPos + pool.behindLen &&
                         pos - pool.behindPos + bytes <= pool.behind.size();
  if (!continues) {
    if ((err = WriteBehind(pool)) != 0) return false;
    pool.behindOwner = &host;
    host.heldBehind = true;
    pool.behindPos = pos;
    pool.behindLen = 0;
  }
  const auto off = static_cast<std::size_t>(pos - pool.behindPos);
  std::copy_n(pool.staging.data(), bytes, pool.behind.data() + off);
  pool.behindLen = std::max(pool.behindLen, off + bytes);
  // As for a write to the file: the bytes are not the pre-filled 0xFF nor
  // what the read-ahead holds any more.
  NoteWritten(host, pos, bytes);
  ForgetReadAhead(host, pos, bytes);
  return true;
}

// The eviction of a dirty page also writes the dirty pages that follow it in
// the file and are in the pool (records are appended page after page), in one
// transfer: the same bytes in fewer writes. A run of whole pages goes to the
// write-behind, which writes runs that follow each other together.
IsamError WritePageRun(DataPool& pool, int idx) {
  const DataPage& first = pool.pages[static_cast<std::size_t>(idx)];
  FileControlBlock& fcb = *first.owner;
  const std::uint64_t phy = fcb.host->header.Pos(HeaderPos::kPhyrec);
  std::size_t count = 0;
  std::size_t bytes = 0;
  for (int j = idx; count < pool.run.size();) {
    const DataPage& p = pool.pages[static_cast<std::size_t>(j)];
    const std::size_t len = p.pos + pool.pageSize - 1 > phy ? p.valid : pool.pageSize;
    std::copy_n(p.image.data(), len, pool.staging.data() + bytes);
    bytes += len;
    pool.run[count++] = j;
    if (len < pool.pageSize) break;  // the physical end
    j = FindPage(pool, p.file, p.pos + pool.pageSize);
    if (j < 0 || !pool.pages[static_cast<std::size_t>(j)].dirty ||
        pool.pages[static_cast<std::size_t>(j)].owner != p.owner) {
      break;
    }
  }
  if (bytes == count * pool.pageSize) {
    IsamError err = kErrNone;
    if (HoldBehind(pool, *fcb.host, first.pos, bytes, err)) {
      for (std::size_t k = 0; k < count; ++k) pool.pages[static_cast<std::size_t>(pool.run[k])].dirty = false;
      return kErrNone;
    }
    if (err != 0) return err;
  }
  if (count == 1) return WritePage(pool, idx);
  std::size_t moved = 0;
  const IsamError e = DirectWrite(fcb, first.pos, std::span(pool.staging.data(), bytes), moved);
  if (e != 0) {
    LogStatusFile("FAILED IO: wrtbuf...", e, fcb.host->name);
    return e;
  }
  for (std::size_t k = 0; k < count; ++k) pool.pages[static_cast<std::size_t>(pool.run[k])].dirty = false;
  return kErrNone;
}

// The cache page of `pagePos`, loaded unless `wholeWrite`. Answers the page
// index or -1 with errorCode set.
int GetPage(FileControlBlock& fcb, std::uint64_t pagePos, bool wholeWrite, IsamError& err) {
  DataPool& pool = Core().dataPool;
  const int file = fcb.host->fileNumber;
  err = kErrNone;
  int idx = FindPage(pool, file, pagePos);
  if (idx >= 0) {
    TouchPage(pool, idx);
    return idx;
  }
  idx = pool.order.Oldest();
  DataPage& p = pool.pages[static_cast<std::size_t>(idx)];
  if (p.file >= 0 && p.dirty) {
    if ((err = WritePageRun(pool, idx)) != 0) return -1;
  }
  ReleasePage(pool, idx);
  p.file = file;
  p.pos = pagePos;
  p.owner = fcb.host;
  p.valid = 0;
  pool.chains.Add(NextInChain(pool), idx, file, pagePos);
  TouchPage(pool, idx);
  if (!wholeWrite && InFilledSpace(*fcb.host, pagePos, pool.pageSize)) {
    std::fill(p.image.begin(), p.image.end(), std::uint8_t{0xFF});
    p.valid = pool.pageSize;
    return idx;
  }
  if (!wholeWrite) {
    FileControlBlock& host = *fcb.host;
    const bool inOrder = pool.lastMissOwner == &host && pagePos == pool.lastMissEnd;
    pool.lastMissOwner = &host;
    pool.lastMissEnd = pagePos + pool.pageSize;
    // A page after the one read last from the file: it and the pages behind
    // it come in one read, and the next misses are answered from there.
    if (inOrder && !pool.ahead.empty() &&
        pagePos <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - pool.ahead.size() &&
        (pool.aheadOwner != &host || pagePos < pool.aheadPos || pagePos >= pool.aheadPos + pool.aheadValid)) {
      std::size_t moved = 0;
      bool systemError = false;
      pool.aheadOwner = nullptr;
      // A failure here is left to the read of the page alone, which follows.
      const IsamError savedError = Core().errorCode;
      const std::int16_t savedSystem = Core().systemCode;
      std::string savedFile;
      savedFile.swap(Core().systemFile);
      const IsamError e = DirectRead(fcb, pagePos, std::span(pool.ahead), moved, &systemError);
      if (!systemError && (e == kErrNone || e == kErrShortRead)) {
        pool.aheadOwner = &host;
        pool.aheadPos = pagePos;
        pool.aheadValid = moved;
      }
      Core().errorCode = savedError;
      Core().systemCode = savedSystem;
      Core().systemFile.swap(savedFile);
    }
    if (inOrder && pool.aheadOwner == &host && pagePos >= pool.aheadPos &&
        pagePos < pool.aheadPos + pool.aheadValid) {
      const auto off = static_cast<std::size_t>(pagePos - pool.aheadPos);
      const std::size_t n = std::min<std::size_t>(pool.pageSize, pool.aheadValid - off);
      std::copy_n(pool.ahead.data() + off, n, p.image.data());
      p.valid = static_cast<std::uint32_t>(n);
      std::fill(p.image.begin() + p.valid, p.image.end(), std::uint8_t{0xFF});
      return idx;
    }
    std::size_t moved = 0;
    bool systemError = false;
    const IsamError e =
        DirectRead(fcb, pagePos, std::span(p.image.data(), pool.pageSize), moved, &systemError);
    if (systemError || (e != 0 && e != kErrShortRead)) {
      // Only the end of the file may cut a page short.
      ReleasePage(pool, idx);
      err = SetError(systemError ? kErrShortPageRead : e);
      return -1;
    }
    if (e == kErrShortRead) SetError(kErrNone);
    p.valid = static_cast<std::uint32_t>(moved);
  }
  std::fill(p.image.begin() + p.valid, p.image.end(), std::uint8_t{0xFF});
  return idx;
}

IsamError CachedPiece(FileControlBlock& fcb, std::uint64_t pos, std::uint8_t* data, std::size_t len,
                      bool write, bool writeThrough) {
  DataPool& pool = Core().dataPool;
  const std::uint64_t pagePos = pos / pool.pageSize * pool.pageSize;
  const std::size_t off = static_cast<std::size_t>(pos - pagePos);
  const bool whole = write && off == 0 && len == pool.pageSize;
  IsamError err = kErrNone;
  const int idx = GetPage(fcb, pagePos, whole, err);
  if (idx < 0) return err;
  DataPage& p = pool.pages[static_cast<std::size_t>(idx)];
  if (!write) {
    if (off + len > p.valid) {
      const std::size_t have = off < p.valid ? p.valid - off : 0;
      std::copy_n(p.image.data() + off, have, data);
      return SetError(kErrShortRead);
    }
    std::copy_n(p.image.data() + off, len, data);
    return kErrNone;
  }
  if (p.valid == 0) std::fill(p.image.begin(), p.image.end(), std::uint8_t{0xFF});
  std::copy_n(data, len, p.image.data() + off);
  p.valid = std::max<std::uint32_t>(p.valid, static_cast<std::uint32_t>(off + len));
  p.dirty = true;
  if (writeThrough) return WritePage(pool, idx);
  return kErrNone;
}

}  // namespace

IsamError CachedTransfer(FileControlBlock& fcb, std::uint64_t pos, std::uint8_t* data, std::size_t len,
                         bool write, unsigned mode, std::size_t& moved) {
  DataPool& pool = Core().dataPool;
  const std::uint64_t page = pool.pageSize;
  const bool writeThrough = (mode & kIoWriteThrough) != 0 || (fcb.header.filmod() & kModeWriteThrough) != 0;
  moved = 0;
  std::uint64_t cur = pos;
  const std::uint64_t end = pos + len;
  // First piece: up to the first page boundary.
  {
    const std::uint64_t boundary = (cur / page + 1) * page;
    const std::size_t n = static_cast<std::size_t>(std::min(end, boundary) - cur);
    if (const IsamError e = CachedPiece(fcb, cur, data, n, write, writeThrough); e != 0) return e;
    cur += n;
    moved += n;
  }
  // Whole pages in between bypass the cache.
  while (end - cur >= page) {
    const int idx = FindPage(pool, fcb.host->fileNumber, cur);
    std::size_t n = 0;
    if (write) {
      if (idx >= 0) ReleasePage(pool, idx);  // dropped without being written
      const IsamError e = DirectWrite(fcb, cur, std::span<const std::uint8_t>(data + moved, page), n);
      if (e != 0) return e;
    } else if (idx >= 0) {
      const DataPage& p = pool.pages[static_cast<std::size_t>(idx)];
      if (p.valid < page) return SetError(kErrShortRead);
      std::copy_n(p.image.data(), page, data + moved);
      TouchPage(pool, idx);
    } else {
      const IsamError e = DirectRead(fcb, cur, std::span(data + moved, page), n);
      if (e != 0) return e;
    }
    cur += page;
    moved += page;
  }
  if (cur < end) {
    const std::size_t n = static_cast<std::size_t>(end - cur);
    if (const IsamError e = CachedPiece(fcb, cur, data + moved, n, write, writeThrough); e != 0) return e;
    moved += n;
  }
  return kErrNone;
}

// The file grew to `physicalEnd` with 0xFF written directly: cached pages
// that were read when the file was shorter hold those bytes too (their
// image is 0xFF beyond the valid part).
void ExtendCachedPages(const FileControlBlock& host, std::uint64_t physicalEnd) {
  DataPool& pool = Core().dataPool;
  for (DataPage& p : pool.pages) {
    if (p.owner != &host || p.file != host.fileNumber || p.pos > physicalEnd) continue;
    const std::uint64_t reach = std::min<std::uint64_t>(pool.pageSize, physicalEnd + 1 - p.pos);
    p.valid = std::max<std::uint32_t>(p.valid, static_cast<std::uint32_t>(reach));
  }
}

IsamError WriteBehindOf(const FileControlBlock& host) {
  if (!host.heldBehind) return kErrNone;
  DataPool& pool = Core().dataPool;
  if (pool.behindOwner != &host || pool.behindWriting) return kErrNone;
  return WriteBehind(pool);
}

IsamError WriteHeldBehindOver(const FileControlBlock& host, std::uint64_t pos, std::size_t len) {
  DataPool& pool = Core().dataPool;
  if (pool.behindOwner != &host || pool.behindWriting || pos >= pool.behindPos + pool.behindLen ||
      pos + len <= pool.behindPos) {
    return kErrNone;
  }
  return WriteBehind(pool);
}

void DropWriteBehind(FileControlBlock& host) {
  DataPool& pool = Core().dataPool;
  if (pool.behindOwner != &host) return;
  host.heldBehind = false;
  pool.behindOwner = nullptr;
  pool.behindLen = 0;
}

IsamError FlushDataPages(FileControlBlock& fcb, bool release) {
  DataPool& pool = Core().dataPool;
  IsamError first = WriteBehindOf(*fcb.host);
  // A file let go keeps nothing held, written or not.
  if (release) DropWriteBehind(*fcb.host);
  if (release) {
    // The file is let go: another program may change it before a next open.
    if (pool.aheadOwner == fcb.host) pool.aheadOwner = nullptr;
    if (pool.lastMissOwner == fcb.host) pool.lastMissOwner = nullptr;
  }
  for (std::size_t i = 0; i < pool.pages.size(); ++i) {
    DataPage& p = pool.pages[i];
    if (p.file != fcb.host->fileNumber || p.owner != fcb.host) continue;
    if (p.dirty) {
      const IsamError e = WritePage(pool, static_cast<int>(i));
      if (e != 0 && first == 0) first = e;
    }
    if (release) ReleasePage(pool, static_cast<int>(i));
  }
  return first;
}

// A write over bytes the read-ahead holds: they are not the file's any more.
void ForgetReadAhead(const FileControlBlock& host, std::uint64_t pos, std::size_t len) {
  DataPool& pool = Core().dataPool;
  if (pool.aheadOwner != &host || pos >= pool.aheadPos + pool.aheadValid || pos + len <= pool.aheadPos)
    return;
  pool.aheadOwner = nullptr;
}

}  // namespace storage
