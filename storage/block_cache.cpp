#include "storage/block_cache.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <memory>
#include <new>

#include "platform/memory.h"
#include "platform/posix_file.h"
#include "storage/engine_core.h"
#include "storage/internal.h"

namespace storage {

namespace {

// What SetBlockCacheLimit was given; kLimitUnset until then (the default).
constexpr std::size_t kLimitUnset = ~std::size_t{0};
std::atomic<std::size_t> g_limit{kLimitUnset};
// Bytes of blocks handed out by every instance's cache together: the limit
// is one budget for all the threads that convert side by side.
std::atomic<std::size_t> g_taken{0};
// Blocks an instance may always hold, whatever the others took, so that a
// cache never runs dry: the budget can be passed by this much per instance.
constexpr int kBlocksPerInstanceAlways = 32;

// Writes of at least this many blocks (the 0xFF pre-fill of an extension)
// go straight to the file; cached blocks they cover take the new bytes.
constexpr std::size_t kDirectBlocks = 16;
constexpr std::size_t kStagingBytes = 64 * 1024;

// The hash chains' heads start at this many and double as blocks are handed
// out (one head per block), up to one per block the cache can hold: a cache
// that a small table uses keeps a small table of heads.
constexpr std::size_t kFirstBuckets = 1024;

std::uint8_t* Image(BlockCache& c, int i) {
  return c.images.get() + static_cast<std::size_t>(i) * c.blockSize;
}

std::uint64_t BlockStart(const BlockCache& c, std::uint64_t pos) {
  return c.blockShift != 0 ? pos & ~((std::uint64_t{1} << c.blockShift) - 1)
                           : pos / c.blockSize * c.blockSize;
}

std::size_t Bucket(const BlockCache& c, const FileControlBlock* owner, std::uint64_t pos) {
  const std::uint64_t block = c.blockShift != 0 ? pos >> c.blockShift : pos / c.blockSize;
  const std::uint64_t h =
      (static_cast<std::uint64_t>(owner->fileNumber) * std::uint64_t{0x9E3779B97F4A7C15}) ^ block;
  return static_cast<std::size_t>(h & (c.buckets.size() - 1));
}

// Reserves the room of a cache of `n` blocks of `size` bytes.
bool Reserve(BlockCache& c, std::size_t n, std::uint32_t size) {
  try {
    c.blockSize = size;
    c.blockShift = std::has_single_bit(size) ? static_cast<unsigned>(std::countr_zero(size)) : 0;
    c.capacity = static_cast<int>(n);
    c.images = std::unique_ptr<std::uint8_t[], UnmapImages>(
        static_cast<std::uint8_t*>(platform::MapMemory(n * size)), UnmapImages{n * size});
    if (!c.images) throw std::bad_alloc();
    // Entries are made as blocks are first handed out: room reserved but
    // not touched costs no memory, and an instance that uses a few blocks
    // (a small table beside others) keeps a few entries.
    c.blocks.clear();
    c.blocks.reserve(n);
    // Room for every head is reserved, not touched: growing costs no
    // allocation.
    c.buckets.reserve(std::bit_ceil(n));
    c.buckets.assign(std::min(std::bit_ceil(n), kFirstBuckets), BlockBucket{});
    c.order.reserve(n);
    c.staging = std::make_unique_for_overwrite<std::uint8_t[]>(std::max<std::size_t>(kStagingBytes, size));
  } catch (const std::bad_alloc&) {
    ReleaseBlockCache(c);
    return false;
  }
  return true;
}

// The room of the cache, reserved once: as many blocks as the limit holds,
// or, when the system refuses that much address space (a limit beyond the
// machine), half as many, and so on.
bool Allocate(BlockCache& c) {
  const std::size_t limit = BlockCacheLimit();
  const std::uint32_t size = Core().nodeSize;
  if (limit < 2 * static_cast<std::size_t>(size) || size == 0) {
    c.unavailable = true;
    return false;
  }
  for (std::size_t n = std::min<std::size_t>(limit / size, 1u << 24); n >= 2; n /= 2) {
    if (Reserve(c, n, size)) return true;
  }
  c.unavailable = true;
  return false;
}

// The tag of a block: its position (a multiple of the block size) plus the
// file number, unique while the file number is below the block size; no
// tag (a lookup walks the chain) for the others.
constexpr std::uint64_t kNoTag = ~std::uint64_t{0};

std::uint64_t Tag(const BlockCache& c, const FileControlBlock* owner, std::uint64_t pos) {
  const auto f = static_cast<std::uint64_t>(owner->fileNumber);
  return f < c.blockSize ? pos + f : kNoTag;
}

void SetHead(BlockCache& c, BlockBucket& bucket, int i) {
  bucket.head = i;
  if (i < 0) {
    bucket.tag = kNoTag;
  } else {
    const CachedBlock& b = c.blocks[static_cast<std::size_t>(i)];
    bucket.tag = Tag(c, b.owner, b.pos);
  }
}

inline int Find(const BlockCache& c, const FileControlBlock* owner, std::uint64_t pos) {
  const BlockBucket& bucket = c.buckets[Bucket(c, owner, pos)];
  const std::uint64_t tag = Tag(c, owner, pos);
  if (tag != kNoTag && bucket.tag == tag) return bucket.head;
  for (int i = bucket.head; i >= 0; i = c.blocks[static_cast<std::size_t>(i)].hashNext) {
    const CachedBlock& b = c.blocks[static_cast<std::size_t>(i)];
    if (b.owner == owner && b.pos == pos) return i;
  }
  return -1;
}

void Unhash(BlockCache& c, int i) {
  CachedBlock& b = c.blocks[static_cast<std::size_t>(i)];
  BlockBucket& bucket = c.buckets[Bucket(c, b.owner, b.pos)];
  if (bucket.head == i) {
    SetHead(c, bucket, b.hashNext);
  } else {
    int* link = &bucket.head;
    while (*link >= 0 && *link != i) link = &c.blocks[static_cast<std::size_t>(*link)].hashNext;
    if (*link == i) *link = b.hashNext;
  }
  b.hashNext = -1;
}

// The clock's hand passes blocks used since its last visit (clearing the
// mark) and stops at the first one that was not: a touch writes only the
// block's own entry.
int Victim(BlockCache& c) {
  for (;;) {
    CachedBlock& b = c.blocks[static_cast<std::size_t>(c.hand)];
    const int i = c.hand;
    c.hand = c.hand + 1 == c.used ? 0 : c.hand + 1;
    if (b.owner != nullptr && !b.referenced) {
      if (b.spared == 0) return i;
      --b.spared;
      continue;
    }
    b.referenced = false;
  }
}

// The bytes of block `b` that belong to the file (the last block of a file
// ends with the file).
std::size_t FileBytes(const BlockCache& c, const CachedBlock& b) {
  const std::uint64_t size = b.owner->cachedSize;
  if (b.pos >= size) return 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(c.blockSize, size - b.pos));
}

// A write that reaches behind the file's end on the disk (the pre-fill of
// an extension, or blocks made since) goes a page at a time, so that the
// system keeps page-sized entries for the blocks written there later.
IsamError WriteRange(FileControlBlock& host, std::uint64_t pos, std::span<const std::uint8_t> bytes) {
  std::size_t moved = 0;
  const std::uint64_t end = pos + bytes.size();
  const int rc = end > host.diskSize ? platform::WriteNewAt(host.handle, pos, bytes, moved)
                                     : platform::WriteAt(host.handle, pos, bytes, moved);
  host.diskSize = std::max(host.diskSize, pos + moved);
  if (rc != 0 || moved < bytes.size()) return WriteFailure(host, pos, bytes.size(), moved, rc);
  return kErrNone;
}

IsamError WriteBlock(BlockCache& c, int i) {
  CachedBlock& b = c.blocks[static_cast<std::size_t>(i)];
  const std::size_t n = FileBytes(c, b);
  if (n > 0) {
    if (const IsamError e = WriteRange(*b.owner, b.pos, std::span(Image(c, i), n)); e != 0) return e;
  }
  b.dirty = false;
  return kErrNone;
}

// What a block handed out costs the budget: its image and its bookkeeping
// (its entry, up to two hash chains' heads as they double, its place in a
// write-back's order), so that a full cache of 1 GiB of 1 KiB blocks keeps
// within its budget with its 60 MiB of entries.
std::size_t BlockCharge(const BlockCache& c) {
  return c.blockSize + sizeof(CachedBlock) + 2 * sizeof(BlockBucket) + sizeof(int);
}

// One more block from the budget shared by all instances.
bool TakeFromBudget(const BlockCache& c) {
  const std::size_t charge = BlockCharge(c);
  if (c.used < kBlocksPerInstanceAlways) {
    g_taken.fetch_add(charge);
    return true;
  }
  const std::size_t limit = BlockCacheLimit();
  std::size_t taken = g_taken.load();
  do {
    if (taken + charge > limit) return false;
  } while (!g_taken.compare_exchange_weak(taken, taken + charge));
  return true;
}

// Writes back the dirty block `i` that is to be reused, together with the
// dirty blocks of its file lying next to it in the cache (nodes made one
// after the other sit side by side at the end of the file): one write of up
// to the staging buffer instead of one per block. Clean cached blocks between
// dirty ones go with them, their images being the file's bytes. Every block
// written is clean afterwards; after a failure all of them stay dirty.
IsamError WriteEvictedRun(BlockCache& c, int i) {
  const CachedBlock& victim = c.blocks[static_cast<std::size_t>(i)];
  FileControlBlock& owner = *victim.owner;
  const std::size_t most = std::max<std::size_t>(kStagingBytes / c.blockSize, 1);
  const std::uint64_t bs = c.blockSize;
  // The cached neighbours on each side, up to the staging buffer's size; the
  // run keeps those up to the farthest dirty one.
  std::size_t before = 0, after = 0, dirtyBefore = 0, dirtyAfter = 0;
  while (1 + before + after < most && victim.pos >= (before + 1) * bs) {
    const int j = Find(c, &owner, victim.pos - (before + 1) * bs);
    if (j < 0) break;
    ++before;
    if (c.blocks[static_cast<std::size_t>(j)].dirty) dirtyBefore = before;
  }
  while (1 + dirtyBefore + after < most) {
    const std::uint64_t at = victim.pos + (after + 1) * bs;
    if (at >= owner.cachedSize) break;
    const int j = Find(c, &owner, at);
    if (j < 0) break;
    ++after;
    if (c.blocks[static_cast<std::size_t>(j)].dirty) dirtyAfter = after;
  }
  if (dirtyBefore == 0 && dirtyAfter == 0) return WriteBlock(c, i);
  const std::uint64_t start = victim.pos - dirtyBefore * bs;
  const std::size_t count = dirtyBefore + 1 + dirtyAfter;
  std::size_t bytes = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const int j = Find(c, &owner, start + k * bs);
    const std::size_t n = FileBytes(c, c.blocks[static_cast<std::size_t>(j)]);
    std::copy_n(Image(c, j), n, c.staging.get() + bytes);
    bytes += n;
    if (n < c.blockSize) break;  // the end of the file
  }
  if (bytes > 0) {
    if (const IsamError e = WriteRange(owner, start, std::span(c.staging.get(), bytes)); e != 0) return e;
  }
  for (std::size_t k = 0; k < count; ++k) {
    c.blocks[static_cast<std::size_t>(Find(c, &owner, start + k * bs))].dirty = false;
  }
  return kErrNone;
}

// Doubles the hash chains' heads, within the room reserved, and hashes the
// cached blocks again (the chains' order decides nothing but the time of a
// lookup).
void GrowBuckets(BlockCache& c) {
  if (c.buckets.size() == c.buckets.capacity()) return;
  c.buckets.assign(c.buckets.size() * 2, BlockBucket{});
  for (int i = 0; i < c.used; ++i) {
    CachedBlock& b = c.blocks[static_cast<std::size_t>(i)];
    if (b.owner == nullptr) continue;
    BlockBucket& bucket = c.buckets[Bucket(c, b.owner, b.pos)];
    b.hashNext = bucket.head;
    SetHead(c, bucket, i);
  }
}

// A block for (owner, pos), hashed and marked used, its image not yet
// filled; -1 with errorCode set when the block to reuse could not be written.
int Take(BlockCache& c, FileControlBlock& owner, std::uint64_t pos) {
  int i;
  if (c.freeList >= 0) {
    i = c.freeList;
    c.freeList = c.blocks[static_cast<std::size_t>(i)].hashNext;
  } else if (c.used < c.capacity && TakeFromBudget(c)) {
    i = c.used++;
    c.blocks.emplace_back();  // within the room reserved: no allocation
    if (static_cast<std::size_t>(c.used) > c.buckets.size()) GrowBuckets(c);
  } else {
    i = Victim(c);
    if (c.blocks[static_cast<std::size_t>(i)].dirty && WriteEvictedRun(c, i) != 0) return -1;
    Unhash(c, i);
  }
  CachedBlock& b = c.blocks[static_cast<std::size_t>(i)];
  b.owner = &owner;
  b.pos = pos;
  b.dirty = false;
  b.spared = 0;
  BlockBucket& bucket = c.buckets[Bucket(c, &owner, pos)];
  b.hashNext = bucket.head;
  SetHead(c, bucket, i);
  b.referenced = true;
  return i;
}

void Forget(BlockCache& c, int i) {
  Unhash(c, i);
  CachedBlock& b = c.blocks[static_cast<std::size_t>(i)];
  b.owner = nullptr;
  b.dirty = false;
  b.spared = 0;
  b.hashNext = c.freeList;
  c.freeList = i;
}

// The cached block at `pos`. A block not yet cached is read from the file
// when `readFile` (the caller overwrites what it does not read); bytes the
// file does not have are 0, as the operating system gives them for a hole.
int Load(BlockCache& c, FileControlBlock& host, std::uint64_t pos, bool readFile, IsamError& err) {
  err = kErrNone;
  int i = Find(c, &host, pos);
  if (i >= 0) {
    c.blocks[static_cast<std::size_t>(i)].referenced = true;
    return i;
  }
  i = Take(c, host, pos);
  if (i < 0) {
    err = Core().errorCode;
    return -1;
  }
  std::uint8_t* image = Image(c, i);
  std::size_t moved = 0;
  if (readFile && pos < host.cachedSize) {
    const int rc = platform::ReadAt(host.handle, pos, std::span(image, c.blockSize), moved);
    if (rc != 0) {
      Forget(c, i);
      err = SystemFailure(host, kErrShortRead, rc);
      return -1;
    }
  }
  std::fill(image + moved, image + c.blockSize, std::uint8_t{0});
  return i;
}

}  // namespace

std::size_t BlockCacheLimitFor(std::optional<std::uint64_t> physicalBytes) {
  if (!physicalBytes) return kLeastDefaultBlockCache;
  const std::uint64_t share = std::min<std::uint64_t>(*physicalBytes / 8, kMostDefaultBlockCache);
  return static_cast<std::size_t>(std::max<std::uint64_t>(share, kLeastDefaultBlockCache));
}

std::size_t DefaultBlockCacheLimit() {
  // The machine's memory does not change while the program runs.
  static const std::size_t limit = BlockCacheLimitFor(platform::PhysicalMemoryBytes());
  return limit;
}

void SetBlockCacheLimit(std::size_t bytes) { g_limit.store(bytes); }
std::size_t BlockCacheLimit() {
  const std::size_t limit = g_limit.load();
  return limit == kLimitUnset ? DefaultBlockCacheLimit() : limit;
}

void StartBlockCache(FileControlBlock& host, bool created) {
  BlockCache& c = Core().blockCache;
  host.blockCached = false;
  if (!host.IsIndex() || host.shared || host.readOnly || host.lockedTransfers) return;
  // Files whose writes must reach the operating system at once are not held.
  if ((host.header.filmod() & (kModeTransaction | kModeWriteThrough)) != 0) return;
  std::uint64_t size = 0;
  if (!created && platform::FileSize(host.handle, size) != 0) return;
  if (c.unavailable || (c.capacity == 0 && !Allocate(c))) return;
  host.blockCached = true;
  host.cachedSize = size;
  host.diskSize = size;
}

IsamError BlockRead(FileControlBlock& host, std::uint64_t pos, std::span<std::uint8_t> out,
                    std::size_t& moved, bool& failedCall) {
  BlockCache& c = Core().blockCache;
  moved = 0;
  failedCall = false;
  const std::uint64_t have = pos < host.cachedSize ? host.cachedSize - pos : 0;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), have));
  while (moved < want) {
    const std::uint64_t at = pos + moved;
    const std::uint64_t blockPos = BlockStart(c, at);
    const auto off = static_cast<std::size_t>(at - blockPos);
    const std::size_t n = std::min<std::size_t>(c.blockSize - off, want - moved);
    IsamError err = kErrNone;
    const int i = Load(c, host, blockPos, true, err);
    if (i < 0) {
      failedCall = true;
      return err;
    }
    std::copy_n(Image(c, i) + off, n, out.data() + moved);
    moved += n;
  }
  if (moved < out.size()) return SetError(kErrShortRead);
  return kErrNone;
}

IsamError BlockWrite(FileControlBlock& host, std::uint64_t pos, std::span<const std::uint8_t> in,
                     std::size_t& moved) {
  BlockCache& c = Core().blockCache;
  moved = 0;
  const std::uint64_t end = pos + in.size();
  if (in.size() >= kDirectBlocks * c.blockSize) {
    if (const IsamError e = WriteRange(host, pos, in); e != 0) return e;
    moved = in.size();
    host.cachedSize = std::max(host.cachedSize, end);
    for (std::uint64_t b = pos / c.blockSize * c.blockSize; b < end; b += c.blockSize) {
      const int i = Find(c, &host, b);
      if (i < 0) continue;
      const std::uint64_t from = std::max(b, pos);
      const std::uint64_t to = std::min<std::uint64_t>(b + c.blockSize, end);
      std::copy_n(in.data() + (from - pos), to - from, Image(c, i) + (from - b));
    }
    return kErrNone;
  }
  while (moved < in.size()) {
    const std::uint64_t at = pos + moved;
    const std::uint64_t blockPos = BlockStart(c, at);
    const auto off = static_cast<std::size_t>(at - blockPos);
    const std::size_t n = std::min<std::size_t>(c.blockSize - off, in.size() - moved);
    IsamError err = kErrNone;
    // Nothing of the file's bytes outside the write: no need to read them.
    const bool covered = n == c.blockSize || (off == 0 && at + n >= host.cachedSize);
    const int i = Load(c, host, blockPos, !covered, err);
    if (i < 0) return err;
    std::copy_n(in.data() + moved, n, Image(c, i) + off);
    c.blocks[static_cast<std::size_t>(i)].dirty = true;
    moved += n;
    host.cachedSize = std::max(host.cachedSize, at + n);
  }
  return kErrNone;
}

namespace {

// True when a transfer of `size` bytes at `pos` of index file `fcb` is one
// whole block inside the cached file, with nothing else to be done for it
// (no evicted pages behind, no reopen, no fill left pending). A cached
// file's size never passes the seekable range (every write was checked
// against it), so neither does a transfer inside it.
inline bool WholeBlockInCachedFile(const FileControlBlock& fcb, const FileControlBlock& host,
                                   const BlockCache& c, std::uint64_t pos, std::size_t size) {
  return host.blockCached && fcb.IsIndex() && !host.heldBehind && host.state != FileState::kVirtual &&
         !host.diskEndKnown && c.blockShift != 0 && size == c.blockSize && (pos & (c.blockSize - 1)) == 0 &&
         pos < host.cachedSize && host.cachedSize - pos >= size;
}

}  // namespace

int ReadCachedBlock(FileControlBlock& fcb, std::uint64_t pos, std::span<std::uint8_t> out) {
  FileControlBlock& host = *fcb.host;
  BlockCache& c = Core().blockCache;
  if (!WholeBlockInCachedFile(fcb, host, c, pos, out.size())) return -1;
  const int i = Find(c, &host, pos);
  if (i < 0) return -1;
  c.blocks[static_cast<std::size_t>(i)].referenced = true;
  std::copy_n(Image(c, i), out.size(), out.data());
  ++host.reads;
  ++Core().transfers;
  host.bytesRead += out.size();
  return i;
}

int WriteCachedBlock(FileControlBlock& fcb, std::uint64_t pos, std::span<const std::uint8_t> in) {
  FileControlBlock& host = *fcb.host;
  EngineCore& core = Core();
  BlockCache& c = core.blockCache;
  // Where bytes were pre-filled or read ahead, the general write does more
  // than BlockWrite (it forgets them): such a write goes the general way.
  if (!WholeBlockInCachedFile(fcb, host, c, pos, in.size()) || host.filledFrom < host.filledTo ||
      core.dataPool.aheadOwner == &host) {
    return -1;
  }
  const int i = Find(c, &host, pos);
  if (i < 0) return -1;
  CachedBlock& b = c.blocks[static_cast<std::size_t>(i)];
  b.referenced = true;
  std::copy_n(in.data(), in.size(), Image(c, i));
  b.dirty = true;
  ++host.writes;
  ++core.transfers;
  host.bytesWritten += in.size();
  return i;
}

void KeepBlockLonger(FileControlBlock& host, std::uint64_t pos, int block) {
  BlockCache& c = Core().blockCache;
  if (!host.blockCached || c.capacity == 0) return;
  // The place a read just found the block at, while it still holds it.
  if (block >= 0 && block < c.used) {
    CachedBlock& b = c.blocks[static_cast<std::size_t>(block)];
    if (b.owner == &host && b.pos == pos) {
      b.spared = kKeptPasses;
      return;
    }
  }
  const int i = Find(c, &host, BlockStart(c, pos));
  if (i >= 0) c.blocks[static_cast<std::size_t>(i)].spared = kKeptPasses;
}

IsamError WriteBackBlocks(FileControlBlock& host) {
  BlockCache& c = Core().blockCache;
  if (!host.blockCached || c.capacity == 0) return kErrNone;
  c.order.clear();
  for (int i = 0; i < c.used; ++i) {
    const CachedBlock& b = c.blocks[static_cast<std::size_t>(i)];
    if (b.owner == &host && b.dirty) c.order.push_back(i);
  }
  std::sort(c.order.begin(), c.order.end(), [&c](int a, int b) {
    return c.blocks[static_cast<std::size_t>(a)].pos < c.blocks[static_cast<std::size_t>(b)].pos;
  });
  const std::size_t perWrite = std::max<std::size_t>(kStagingBytes / c.blockSize, 1);
  IsamError first = kErrNone;
  for (std::size_t k = 0; k < c.order.size();) {
    // A run of adjacent blocks, copied together into the staging buffer.
    const std::uint64_t start = c.blocks[static_cast<std::size_t>(c.order[k])].pos;
    std::size_t run = 0, bytes = 0;
    while (k + run < c.order.size() && run < perWrite) {
      const int i = c.order[k + run];
      const CachedBlock& b = c.blocks[static_cast<std::size_t>(i)];
      if (b.pos != start + run * c.blockSize) break;
      const std::size_t n = FileBytes(c, b);
      std::copy_n(Image(c, i), n, c.staging.get() + bytes);
      bytes += n;
      ++run;
      if (n < c.blockSize) break;  // the end of the file
    }
    const IsamError e = bytes == 0 ? kErrNone : WriteRange(host, start, std::span(c.staging.get(), bytes));
    if (e == kErrNone) {
      for (std::size_t r = 0; r < run; ++r) c.blocks[static_cast<std::size_t>(c.order[k + r])].dirty = false;
    } else if (first == kErrNone) {
      first = e;
    }
    k += run;
  }
  if (first != kErrNone) SetError(first);
  return first;
}

void DropBlocks(FileControlBlock& host) {
  BlockCache& c = Core().blockCache;
  if (!host.blockCached || c.capacity == 0) return;
  for (int i = 0; i < c.used; ++i) {
    if (c.blocks[static_cast<std::size_t>(i)].owner == &host) Forget(c, i);
  }
}

void UnmapImages::operator()(std::uint8_t* p) const { platform::UnmapMemory(p, bytes); }

void ReleaseBlockCache(BlockCache& cache) {
  g_taken.fetch_sub(static_cast<std::size_t>(cache.used) * BlockCharge(cache));
  cache = BlockCache{};
}

std::size_t BlockCacheBytesTaken() { return g_taken.load(); }

}  // namespace storage
