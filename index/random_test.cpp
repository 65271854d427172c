// Randomized insertion and deletion in every entry form and compression
// setting, checked after every batch by the structural invariant checker of
// test_support.h and by walks and finds against a sorted model.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "index/index.h"
#include "index/key_value.h"
#include "index/test_support.h"

namespace idx::testing {
namespace {

// The order in which the prepared keys are added. In an ascending case each key belongs at the
// upper end of those already present, in a descending case at the lower end.
enum class Order { kAscending, kDescending, kRandom };

// keys counts the attempted insertions and batch the insertions between two checks: 1500 and 500
// give checks after 500, 1000 and 1500.
struct RandomCase {
  IndexShape shape;
  Order order;
  int keys;
  int batch;
};

// The batch is not part of the name, so two cases of one suite must differ in shape, order or
// keys, since gtest needs unique names.
std::string CaseName(const ::testing::TestParamInfo<RandomCase>& info) {
  const char* o = info.param.order == Order::kAscending    ? "asc"
                  : info.param.order == Order::kDescending ? "desc"
                                                           : "rnd";
  return ShapeName(info.param.shape) + "_" + o + "_" + std::to_string(info.param.keys);
}

class RandomTreeTest : public EngineTest, public ::testing::WithParamInterface<RandomCase> {
 public:
  int SuffixBytes() const { return shape_.dupmod == 1 ? (shape_.huge ? 8 : 4) : 0; }

  // Key bodies that share prefixes and end in blanks, so that both kinds of
  // compression have work; a duplicate index draws from few distinct values.
  Bytes Body(std::mt19937_64& rng, int i) {
    const int body = shape_.keylen - SuffixBytes();
    static const char* const stems[] = {"SMITH", "SMITHSON", "SM", "JONES", "JO", "MILLER", "A", "ZZ"};
    std::string text = stems[rng() % 8];
    const std::uint64_t distinct = shape_.dupmod == 1 ? 300 : std::uint64_t{1} << 30;
    // In a unique index the number follows from i and does not repeat below 2^30, for example 3 *
    // 7919 = 23757. With dupmod 1 it is one of 300 random values, so equal bodies come up with
    // different positions.
    text += std::to_string((shape_.dupmod == 1 ? rng() : static_cast<std::uint64_t>(i) * 7919u) % distinct);
    if (rng() % 4 == 0) text += "  X";
    Bytes k = Key(text, body);
    // The suffix bytes stay zero here; Whole fills them in.
    k.resize(static_cast<std::size_t>(shape_.keylen), 0);
    return k;
  }

  // The body is taken by value, so the caller's copy keeps its empty suffix. The result is the key
  // as the model holds it, which makes equal bodies with different positions distinct.
  Bytes Whole(Bytes body, std::uint64_t pos) {
    if (SuffixBytes() != 0) WriteDuplicateSuffix(body.data(), shape_.keylen, SuffixBytes(), pos);
    return body;
  }

  void CheckFinds(const Model& model, std::mt19937_64& rng) {
    ASSERT_EQ(CheckTree(*this, model), "");
    // The key-order walk.
    Bytes out(static_cast<std::size_t>(shape_.keylen));
    auto it = model.begin();
    std::size_t n = 0;
    // A position of 0 ends the walk at the last key and on an error alike, so the error code and
    // the count are checked afterwards.
    for (std::uint64_t p = FirstKey(file_, out.data()); p != 0; p = NextKey(file_, out.data())) {
      ASSERT_NE(it, model.end());
      ASSERT_EQ(out, it->first);
      ASSERT_EQ(p, it->second);
      ++it;
      ++n;
    }
    ASSERT_EQ(storage::Core().errorCode, 0);
    ASSERT_EQ(n, model.size());
    // The five find modes against the model.
    std::vector<const Bytes*> keys;
    keys.reserve(model.size());
    // The pointers allow picking a key by random index; they hold because the model does not
    // change during the check.
    for (const auto& kv : model) keys.push_back(&kv.first);
    for (int t = 0; t < 40; ++t) {
      Bytes target;
      if (!model.empty() && t % 2 == 0) {
        target = *keys[rng() % keys.size()];
      } else {
        // Stored positions are multiples of 0x400 and these of 0x100, so many targets fall between
        // the keys of a duplicate index.
        target = Whole(Body(rng, static_cast<int>(rng() % 100000)), rng() % 5000 * 0x100);
      }
      // All zeros and all 0xFF probe both ends, where one direction has no key to find.
      if (t == 1) target.assign(target.size(), 0);
      if (t == 3) target.assign(target.size(), 0xFF);
      const auto lb = model.lower_bound(target);
      const auto ub = model.upper_bound(target);
      struct Expect {
        // end() stands for no match, and begin() has no predecessor to step back to. With keys 10,
        // 20, 30 and target 20, lb is 20 and ub is 30, so less-or-equal expects 20 and less
        // expects 10.
        FindMode mode;
        Model::const_iterator at;
      } expects[] = {
          {FindMode::kEqual, lb != model.end() && lb->first == target ? lb : model.end()},
          {FindMode::kGreaterEqual, lb},
          {FindMode::kGreater, ub},
          {FindMode::kLessEqual, ub == model.begin() ? model.end() : std::prev(ub)},
          {FindMode::kLess, lb == model.begin() ? model.end() : std::prev(lb)},
      };
      for (const Expect& e : expects) {
        // Clearing keeps the key returned for the previous mode from passing as this one's result.
        std::fill(out.begin(), out.end(), 0);
        const std::uint64_t p = FindKey(file_, target.data(), e.mode, out.data());
        ASSERT_EQ(storage::Core().errorCode, 0);
        if (e.at == model.end()) {
          ASSERT_EQ(p, 0u) << static_cast<char>(e.mode);
        } else {
          ASSERT_EQ(p, e.at->second) << static_cast<char>(e.mode);
          ASSERT_EQ(out, e.at->first) << static_cast<char>(e.mode);
        }
      }
    }
  }

  // Adds the keys with deletions mixed in, then removes most of them in the smaller cases, and
  // keeps the model in step so that CheckFinds can compare at any stage.
  void Run(const RandomCase& c, bool reopen) {
    CreateIndex(c.shape);
    // The fixed seed makes a failing case repeatable. The order is not part of it, so the three
    // orders of one shape work on the same keys.
    std::mt19937_64 rng(static_cast<std::uint64_t>(12345 + c.keys + c.shape.kcmprs * 7 + c.shape.dupmod * 3 +
                                                   (c.shape.huge ? 1 : 0)));
    // The keys to insert, in the case's order.
    std::vector<std::pair<Bytes, std::uint64_t>> work;
    work.reserve(static_cast<std::size_t>(c.keys));
    for (int i = 0; i < c.keys; ++i) {
      // Counting from i + 1 avoids position 0, which means not found. In a huge file the high half
      // varies too: i = 4 gives 0x100001400.
      const std::uint64_t pos = 0x400 * static_cast<std::uint64_t>(i + 1) +
                                (c.shape.huge ? (static_cast<std::uint64_t>(i % 3) << 32) : 0);
      work.emplace_back(Body(rng, i), pos);
    }
    auto whole = [&](const std::pair<Bytes, std::uint64_t>& w) { return Whole(w.first, w.second); };
    if (c.order != Order::kRandom) {
      // Sorting compares whole keys, since the suffix decides the order of equal bodies.
      std::sort(work.begin(), work.end(),
                [&](const auto& a, const auto& b) { return CompareBytes(whole(a), whole(b)) < 0; });
      if (c.order == Order::kDescending) std::reverse(work.begin(), work.end());
    }
    Model model;
    std::vector<Bytes> present;
    int done = 0;
    for (const auto& w : work) {
      const Bytes k = whole(w);
      const int err = AddKey(file_, w.first.data(), w.second, kOptMustBeIndex);
      // A key already present is refused with 2 and the model stays as it is. With dupmod 1 this
      // cannot happen, because the positions all differ.
      if (model.count(k) != 0) {
        ASSERT_EQ(err, 2);
      } else {
        ASSERT_EQ(err, 0) << done;
        model[k] = w.second;
        present.push_back(k);
      }
      // Mixed-in deletions: every seventh step removes a random key; wrong
      // positions and missing keys are refused.
      if (done % 7 == 6 && !present.empty()) {
        const std::size_t at = rng() % present.size();
        const Bytes victim = present[at];
        const std::uint64_t pos = model[victim];
        // Only without a suffix can a key be found and its position still disagree; with one, the
        // position is part of the key.
        if (SuffixBytes() == 0) {
          ASSERT_EQ(DeleteKey(file_, victim.data(), pos + 0x400000, 0x81), 3);
        }
        ASSERT_EQ(DeleteKey(file_, victim.data(), pos, 0x81), 0);
        // The second deletion must miss, which shows that the first one removed the key.
        ASSERT_EQ(DeleteKey(file_, victim.data(), pos, 0x81), 4);
        model.erase(victim);
        // Moving the last key into the gap avoids shifting the rest; the order of present does not
        // matter.
        present[at] = present.back();
        present.pop_back();
      }
      if (++done % c.batch == 0) CheckFinds(model, rng);
    }
    if (done % c.batch != 0) CheckFinds(model, rng);
    if (c.keys <= 5000) {
      // Most keys go again: leaves empty out, and walks and finds pass over
      // them; the tree keeps its shape.
      std::shuffle(present.begin(), present.end(), rng);
      // If all 1500 keys were accepted, 214 mixed-in deletions leave 1286, of which 128 are kept.
      const std::size_t keep = present.size() / 10;
      int removed = 0;
      while (present.size() > keep) {
        const Bytes victim = present.back();
        present.pop_back();
        ASSERT_EQ(DeleteKey(file_, victim.data(), model[victim], 0x81), 0);
        model.erase(victim);
        if (++removed % (c.batch * 2) == 0) CheckFinds(model, rng);
      }
      CheckFinds(model, rng);
    }
    // After closing and opening again, the same model must be found through the reopened file.
    if (reopen) {
      ASSERT_EQ(storage::CloseFile(file_), 0);
      ASSERT_EQ(storage::OpenFile(file_, name_, 0x0003), 0);
      CheckFinds(model, rng);
    }
  }
};

TEST_P(RandomTreeTest, StaysSound) { Run(GetParam(), GetParam().order == Order::kRandom); }

// The loops give 48 cases: two file kinds, unique or duplicate, four compression settings (none,
// prefix, pad, both) and three orders. Duplicate keys are longer to make room for the suffix.
std::vector<RandomCase> AllShapes() {
  std::vector<RandomCase> cases;
  for (bool huge : {true, false}) {
    for (int dup : {0, 1}) {
      for (int kc : {0, 4, 8, 12}) {
        for (Order o : {Order::kAscending, Order::kDescending, Order::kRandom}) {
          cases.push_back({{huge, dup == 1 ? 20 : 14, dup, kc}, o, 1500, 500});
        }
      }
    }
  }
  // Long keys: fewer entries per node and more levels.
  cases.push_back({{true, 200, 1, 12}, Order::kRandom, 1500, 300});
  cases.push_back({{false, 250, 0, 4}, Order::kAscending, 1500, 300});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Shapes, RandomTreeTest, ::testing::ValuesIn(AllShapes()), CaseName);

// The converter's own case at full size: huge, duplicates, uncompressed.
INSTANTIATE_TEST_SUITE_P(Large, RandomTreeTest,
                         ::testing::Values(RandomCase{{true, 18, 1, 0}, Order::kRandom, 100000, 50000},
                                           RandomCase{{false, 16, 0, 12}, Order::kRandom, 30000, 15000}),
                         CaseName);

}  // namespace
}  // namespace idx::testing
