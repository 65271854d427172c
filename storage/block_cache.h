// The block cache: a write-back cache, below the node buffers, of the blocks
// of index files this process holds alone (created here, or opened without
// the shared and read-only bits, under an exclusive flock). Their bytes
// change only through this engine, so a read may be answered from memory and
// a write may stay in memory until its block is evicted or the file is
// flushed or closed. What reaches the disk, and the size the file has, are
// exactly what the direct transfers would have made of them; only the number
// and the moments of the system calls differ. The node buffers above keep
// their count, their replacement and the moments at which they read.
//
// The caches of all instances together hold at most `BlockCacheLimit()`
// bytes, their blocks and the entries that keep them (each instance may always keep a few blocks more, so
// that threads converting side by side share one budget and none runs dry); an instance reserves the address
// space once at its first use and takes blocks from the budget as it first touches them (pages the cache
// never touches cost no memory); blocks are `nodeSize` bytes at multiples of `nodeSize`, replaced by a clock
// (a block used since the hand last passed is spared once, one that the index layer asks to keep a few times
// more). A dirty block that cannot be written back stays dirty and the transfer that needed its place fails
// with the write error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "storage/errors.h"
#include "storage/fcb.h"

namespace storage {

struct CachedBlock {
  FileControlBlock* owner = nullptr;  // the host; nullptr = free
  std::uint64_t pos = 0;              // multiple of the block size
  int hashNext = -1;
  bool dirty = false;
  bool referenced = false;  // used since the clock's hand last passed
  std::uint8_t spared = 0;  // further passes of the hand a kept block survives
};

// A hash chain's first block and its tag (position and file together), so
// that a lookup that finds the first block of its chain reads only this.
struct BlockBucket {
  std::uint64_t tag = ~std::uint64_t{0};
  int head = -1;
};

// Gives a cache's mapped images back to the system.
struct UnmapImages {
  std::size_t bytes = 0;
  void operator()(std::uint8_t* p) const;
};

struct BlockCache {
  std::uint32_t blockSize = 0;
  unsigned blockShift = 0;   // log2 of a power-of-two block size, else 0
  int capacity = 0;          // blocks
  int used = 0;              // blocks handed out at least once
  int freeList = -1;         // dropped blocks, linked through hashNext
  int hand = 0;              // the clock's next block to look at
  bool unavailable = false;  // no memory for it: transfers go direct
  std::vector<CachedBlock> blocks;
  // The block images, mapped from the system (so that a released cache
  // gives its touched pages back at once).
  std::unique_ptr<std::uint8_t[], UnmapImages> images;
  std::vector<BlockBucket> buckets;         // power-of-two count of chain heads
  std::vector<int> order;                   // scratch of a write-back
  std::unique_ptr<std::uint8_t[]> staging;  // adjacent blocks written together
};

// Bytes of block cache all engine instances together may use (read when an
// instance's cache is first used, and whenever it takes a block); 0 turns
// the cache off. The default is DefaultBlockCacheLimit().
void SetBlockCacheLimit(std::size_t bytes);
std::size_t BlockCacheLimit();

// The default budget: an eighth of the machine's physical memory, at most
// 1 GiB and at least 32 MiB (32 MiB when the system cannot tell).
inline constexpr std::uint64_t kMostDefaultBlockCache = std::uint64_t{1} << 30;
inline constexpr std::uint64_t kLeastDefaultBlockCache = std::uint64_t{32} << 20;
std::size_t BlockCacheLimitFor(std::optional<std::uint64_t> physicalBytes);
std::size_t DefaultBlockCacheLimit();
// Bytes the caches of all instances hold now: their blocks' images and the
// entries that keep them, which the limit counts alike.
std::size_t BlockCacheBytesTaken();

// Takes the host into the cache when it qualifies (an index file open for
// writing, neither shared nor read-only); a file just created is empty, an
// opened one is asked for its size.
void StartBlockCache(FileControlBlock& host, bool created);

// Transfers of a cached host; same answers as the direct transfers (a read
// past the end of the file moves what there is and answers kErrShortRead;
// `failedCall`
// tells a failed system call from the end of the file).
IsamError BlockRead(FileControlBlock& host, std::uint64_t pos, std::span<std::uint8_t> out,
                    std::size_t& moved, bool& failedCall);
IsamError BlockWrite(FileControlBlock& host, std::uint64_t pos, std::span<const std::uint8_t> in,
                     std::size_t& moved);

// A read of one whole cached block of an index file held alone (a node),
// with a single lookup: when the read is one that DirectRead would hand to
// BlockRead unchanged (nothing of the file held behind, its handle open, no
// fill pending) and `out` is one block, starting at a block's start inside
// the file, and that block is cached, its bytes are copied into `out` and
// the block and the file's counters are marked as BlockRead and DirectRead
// mark them. The answer is the block's place in the cache (for
// KeepBlockLonger); -1, with nothing done, for any other read.
int ReadCachedBlock(FileControlBlock& fcb, std::uint64_t pos, std::span<std::uint8_t> out);

// The write of one whole cached block of an index file held alone (a node
// written back), with a single lookup: when the write is one that WriteAt
// would hand to BlockWrite unchanged and nothing else (nothing of the file
// held behind or pre-filled, no read-ahead of it, its handle open, no fill
// pending) and `in` is one block, starting at a block's start inside the
// file, and that block is cached, its bytes are copied into the block, which
// is dirty then, and the block and the file's counters are marked as
// BlockWrite and DirectWrite mark them. The answer is the block's place in
// the cache; -1, with nothing done, for any other write.
int WriteCachedBlock(FileControlBlock& fcb, std::uint64_t pos, std::span<const std::uint8_t> in);

// Passes of the clock's hand a block kept longer survives unused. The upper
// levels of large trees are a small part of them, and each of their nodes is
// passed far more often than a leaf: once a tree outgrows the cache, a leaf
// is rarely found there again, while an upper node read from the file costs
// a read for every descent through it.
inline constexpr std::uint8_t kKeptPasses = 3;

// The block at `pos` of a cached host is worth keeping longer than most (an
// upper node of a tree, passed by every descent below it): the clock's hand
// spares it for a few more passes while it is not used. Nothing when the
// block is not cached. `block` is where a read just found it (-1: not known):
// while that place still holds the block, no lookup is made.
void KeepBlockLonger(FileControlBlock& host, std::uint64_t pos, int block = -1);
// The same for the block at `block`, the place ReadCachedBlock has just
// answered, with nothing done to the cache since: no lookup and no test.
inline void KeepReadBlockLonger(BlockCache& cache, int block) {
  cache.blocks[static_cast<std::size_t>(block)].spared = kKeptPasses;
}

// Writes every dirty block of the host, in position order, adjacent blocks in
// one write. Answers the first error; blocks not written stay dirty.
IsamError WriteBackBlocks(FileControlBlock& host);
// Forgets the host's blocks, written or not.
void DropBlocks(FileControlBlock& host);

void ReleaseBlockCache(BlockCache& cache);

}  // namespace storage
