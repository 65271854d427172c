// The bookkeeping the engine's pools share: the data page cache
// (data_pages.cpp), the index node buffers (index/node_buffers.cpp) and the
// list of files open without the permanent bit (files.cpp, virtual close).
//
// A pool numbers its slots 0 .. n-1 and keeps in each slot the links of the
// two structures below; their routines take a function that maps a slot
// number to those links, so that a pool may store its slots as it likes.
//
//   HashChains    slots found by (file number, position): a bucket per
//                 (file + position / 2^shift) modulo the bucket count, the
//                 slots of a bucket in a chain, the one added last first.
//   RecencyOrder  the slots from the least to the most recently used.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace storage {

// A slot's place in a RecencyOrder; both -1 when it stands alone (or is the
// only one in the order).
struct RecencyLinks {
  int older = -1;  // towards the least recently used end
  int newer = -1;  // towards the most recently used end
};

class RecencyOrder {
 public:
  int Oldest() const { return oldest_; }
  int Newest() const { return newest_; }
  void Clear() { oldest_ = newest_ = -1; }

  // Takes slot i out of the order; a slot that is not in it is left alone.
  template <class LinksOf>
  void Remove(LinksOf&& linksOf, int i) {
    RecencyLinks& l = linksOf(i);
    if (l.older < 0 && l.newer < 0 && oldest_ != i) return;
    if (l.older >= 0) linksOf(l.older).newer = l.newer;
    else oldest_ = l.newer;
    if (l.newer >= 0) linksOf(l.newer).older = l.older;
    else newest_ = l.older;
    l.older = l.newer = -1;
  }

  // Adds slot i, which is not in the order, at the most recently used end.
  template <class LinksOf>
  void AddNewest(LinksOf&& linksOf, int i) {
    RecencyLinks& l = linksOf(i);
    l.older = newest_;
    l.newer = -1;
    if (newest_ >= 0) linksOf(newest_).newer = i;
    else oldest_ = i;
    newest_ = i;
  }

  // Adds slot i, which is not in the order, at the least recently used end.
  template <class LinksOf>
  void AddOldest(LinksOf&& linksOf, int i) {
    RecencyLinks& l = linksOf(i);
    l.newer = oldest_;
    l.older = -1;
    if (oldest_ >= 0) linksOf(oldest_).older = i;
    else newest_ = i;
    oldest_ = i;
  }

  template <class LinksOf>
  void MakeNewest(LinksOf&& linksOf, int i) {
    if (newest_ == i) return;
    Remove(linksOf, i);
    AddNewest(linksOf, i);
  }

  template <class LinksOf>
  void MakeOldest(LinksOf&& linksOf, int i) {
    if (oldest_ == i) return;
    Remove(linksOf, i);
    AddOldest(linksOf, i);
  }

 private:
  int oldest_ = -1;
  int newest_ = -1;
};

// The hash chains of a pool; a slot's link is an int (the next slot of its
// chain, -1 at the end) that the pool keeps.
class HashChains {
 public:
  // bucketCount buckets (at least one) for positions that are multiples of
  // slotSize; all empty.
  void Reset(std::size_t bucketCount, std::uint32_t slotSize) {
    buckets_.assign(bucketCount == 0 ? 1 : bucketCount, -1);
    const std::size_t n = buckets_.size();
    mask_ = (n & (n - 1)) == 0 ? n - 1 : 0;
    shift_ = slotSize == 0 ? 0u : static_cast<unsigned>(std::bit_width(slotSize) - 1);
  }
  void Clear() { buckets_.clear(); }

  // The first slot of the chain of (file, position), -1 when it is empty.
  int First(int file, std::uint64_t position) const { return buckets_[Bucket(file, position)]; }

  // The slot of the chain of (file, position) for which isIt(slot) holds, or -1.
  template <class NextOf, class IsIt>
  int Find(NextOf&& nextOf, int file, std::uint64_t position, IsIt&& isIt) const {
    return FindIn(nextOf, Bucket(file, position), isIt);
  }

  // Adds slot i under (file, position), first in its chain.
  template <class NextOf>
  void Add(NextOf&& nextOf, int i, int file, std::uint64_t position) {
    AddTo(nextOf, i, Bucket(file, position));
  }

  // Takes slot i, added under (file, position), out of its chain.
  template <class NextOf>
  void Remove(NextOf&& nextOf, int i, int file, std::uint64_t position) {
    RemoveFrom(nextOf, i, Bucket(file, position));
  }

  // The same by the chain's number, for a pool that keeps the chain of each
  // slot (so that a slot given to another key is not hashed again).
  std::size_t ChainOf(int file, std::uint64_t position) const { return Bucket(file, position); }
  int Head(std::size_t chain) const { return buckets_[chain]; }

  template <class NextOf, class IsIt>
  int FindIn(NextOf&& nextOf, std::size_t chain, IsIt&& isIt) const {
    for (int i = buckets_[chain]; i >= 0; i = nextOf(i)) {
      if (isIt(i)) return i;
    }
    return -1;
  }

  template <class NextOf>
  void AddTo(NextOf&& nextOf, int i, std::size_t chain) {
    int& head = buckets_[chain];
    nextOf(i) = head;
    head = i;
  }

  template <class NextOf>
  void RemoveFrom(NextOf&& nextOf, int i, std::size_t chain) {
    int* link = &buckets_[chain];
    while (*link >= 0) {
      if (*link == i) {
        *link = nextOf(i);
        break;
      }
      link = &nextOf(*link);
    }
    nextOf(i) = -1;
  }

 private:
  std::size_t Bucket(int file, std::uint64_t position) const {
    const std::uint64_t h = static_cast<std::uint64_t>(file) + (position >> shift_);
    // The same bucket as h % n, without a division for the usual power of
    // two (a single bucket takes the division: h % 1 is 0 too).
    return static_cast<std::size_t>(mask_ != 0 ? h & mask_ : h % buckets_.size());
  }

  std::vector<int> buckets_;
  std::size_t mask_ = 0;  // bucket count - 1 for a power of two above 1, else 0
  unsigned shift_ = 0;
};

}  // namespace storage
