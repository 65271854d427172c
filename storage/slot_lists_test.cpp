#include "storage/slot_lists.h"

#include <gtest/gtest.h>

#include <vector>

namespace storage {
namespace {

struct Slot {
  int file = -1;
  std::uint64_t position = 0;
  int hashNext = -1;
  RecencyLinks recency;
};

struct Pool {
  std::vector<Slot> slots = std::vector<Slot>(5);
  RecencyOrder order;
  HashChains chains;

  auto Links() {
    return [this](int i) -> RecencyLinks& { return slots[static_cast<std::size_t>(i)].recency; };
  }
  auto Next() {
    return [this](int i) -> int& { return slots[static_cast<std::size_t>(i)].hashNext; };
  }
  // The slots from the least to the most recently used, checked backwards too.
  std::vector<int> Order() {
    std::vector<int> forward;
    for (int i = order.Oldest(); i >= 0; i = slots[static_cast<std::size_t>(i)].recency.newer)
      forward.push_back(i);
    std::vector<int> backward;
    for (int i = order.Newest(); i >= 0; i = slots[static_cast<std::size_t>(i)].recency.older) {
      backward.insert(backward.begin(), i);
    }
    EXPECT_EQ(forward, backward);
    return forward;
  }
  int Find(int file, std::uint64_t position) {
    return chains.Find(Next(), file, position, [&](int i) {
      return slots[static_cast<std::size_t>(i)].file == file &&
             slots[static_cast<std::size_t>(i)].position == position;
    });
  }
  void Put(int i, int file, std::uint64_t position) {
    slots[static_cast<std::size_t>(i)].file = file;
    slots[static_cast<std::size_t>(i)].position = position;
    chains.Add(Next(), i, file, position);
  }
};

TEST(RecencyOrderTest, EachStepKeepsTheOrderAndItsLinksBothWays) {
  Pool pool;
  for (int i = 0; i < 3; ++i) pool.order.AddNewest(pool.Links(), i);
  EXPECT_EQ(pool.Order(), (std::vector<int>{0, 1, 2}));
  pool.order.AddOldest(pool.Links(), 3);
  EXPECT_EQ(pool.Order(), (std::vector<int>{3, 0, 1, 2}));

  struct Step {
    const char* what;
    void (*apply)(Pool&);
    std::vector<int> after;
  };
  const Step steps[] = {
      {"newest stays newest", [](Pool& p) { p.order.MakeNewest(p.Links(), 2); }, {3, 0, 1, 2}},
      {"middle to newest", [](Pool& p) { p.order.MakeNewest(p.Links(), 0); }, {3, 1, 2, 0}},
      {"oldest to newest", [](Pool& p) { p.order.MakeNewest(p.Links(), 3); }, {1, 2, 0, 3}},
      {"newest to oldest", [](Pool& p) { p.order.MakeOldest(p.Links(), 3); }, {3, 1, 2, 0}},
      {"middle to oldest", [](Pool& p) { p.order.MakeOldest(p.Links(), 2); }, {2, 3, 1, 0}},
      {"oldest stays oldest", [](Pool& p) { p.order.MakeOldest(p.Links(), 2); }, {2, 3, 1, 0}},
      {"remove the middle", [](Pool& p) { p.order.Remove(p.Links(), 3); }, {2, 1, 0}},
      {"a slot not in the order is left alone", [](Pool& p) { p.order.Remove(p.Links(), 4); }, {2, 1, 0}},
      {"remove the ends",
       [](Pool& p) {
         p.order.Remove(p.Links(), 2);
         p.order.Remove(p.Links(), 0);
       },
       {1}},
      {"remove the last", [](Pool& p) { p.order.Remove(p.Links(), 1); }, {}},
  };
  for (const Step& step : steps) {
    step.apply(pool);
    EXPECT_EQ(pool.Order(), step.after) << step.what;
  }
  EXPECT_EQ(pool.order.Oldest(), -1);
  EXPECT_EQ(pool.order.Newest(), -1);
}

TEST(HashChainsTest, FindsEachSlotByFileAndPositionAcrossSharedChains) {
  for (const std::size_t buckets : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
    Pool pool;
    pool.chains.Reset(buckets, 1024);
    pool.Put(0, 1, 0);
    pool.Put(1, 1, 1024);
    pool.Put(2, 2, 0);
    pool.Put(3, 1, 3 * 1024);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(pool.Find(pool.slots[static_cast<std::size_t>(i)].file,
                          pool.slots[static_cast<std::size_t>(i)].position),
                i)
          << buckets;
    }
    EXPECT_EQ(pool.Find(2, 1024), -1) << buckets;
    // Out of the middle, the front and the back of chains.
    pool.chains.Remove(pool.Next(), 1, 1, 1024);
    EXPECT_EQ(pool.Find(1, 1024), -1) << buckets;
    pool.chains.Remove(pool.Next(), 3, 1, 3 * 1024);
    pool.chains.Remove(pool.Next(), 0, 1, 0);
    EXPECT_EQ(pool.Find(2, 0), 2) << buckets;
    EXPECT_EQ(pool.Find(1, 0), -1) << buckets;
    EXPECT_EQ(pool.slots[0].hashNext, -1);
  }
}

// The bucket of (file, position) is (file + position / slot size) modulo the
// bucket count: with four buckets, position 4 KiB of file 0 shares the chain of
// file 0 at 0, and the one added last is found first.
TEST(HashChainsTest, TheSlotAddedLastIsFirstInItsChain) {
  Pool pool;
  pool.chains.Reset(4, 1024);
  pool.Put(0, 0, 0);
  pool.Put(1, 0, 4 * 1024);
  EXPECT_EQ(pool.chains.First(0, 0), 1);
  EXPECT_EQ(pool.slots[1].hashNext, 0);
  pool.Put(2, 1, 3 * 1024);
  EXPECT_EQ(pool.chains.First(1, 3 * 1024), 2);  // (1 + 3) mod 4 = 0: the same chain
  EXPECT_EQ(pool.slots[2].hashNext, 1);
  EXPECT_EQ(pool.chains.First(0, 1024), -1);
}

}  // namespace
}  // namespace storage
