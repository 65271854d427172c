// The record interface against a model: random sequences of add, update,
// delete, find (five modes, whole and partial keys), first, last, next,
// previous and current, in key order and in physical order, each answer
// compared with what a sorted map per index says it must be.
//
// The set: 32-byte records, 0 'R', 4..7 id, 8..9 group, 10..31 bytes derived
// from the id, group and a version. Index 1 unique (id); index 2 duplicates
// (group, then the record position); index 3 unique (group, id). Segments of
// mode 1 turn the little-endian numbers around, so a key is big-endian and
// the engine takes target keys in that stored form (the start's profile).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <array>
#include <optional>
#include <random>
#include <tuple>
#include <vector>

#include "index/index.h"
#include "isam/file_sets.h"
#include "isam/isam_tables.h"
#include "isam/isam_test_env.h"
#include "isam/record_ops.h"
#include "isam/verify.h"
#include "platform/le.h"
#include "storage/engine_core.h"
#include "storage/resources.h"

namespace isam {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint16_t kLength = 32;

struct ModelRecord {
  std::uint32_t id = 0;
  std::uint16_t group = 0;
  std::uint32_t version = 0;
  std::uint64_t pos = 0;
};

Bytes Image(const ModelRecord& m) {
  Bytes r(kLength, 0);
  r[0] = 'R';
  le::Store32(r.data() + 4, m.id);
  le::Store16(r.data() + 8, m.group);
  for (std::uint32_t i = 10; i < kLength; ++i)
    r[i] = static_cast<std::uint8_t>(0x21 + (m.id * 13 + m.group * 7 + m.version * 3 + i) % 90);
  return r;
}

void StoreBE(std::uint8_t* p, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * (bytes - 1 - i)));
}

struct ModelSet {
  KeySegmentSpec id[1] = {{4, 4, 1}};
  KeySegmentSpec group[1] = {{8, 2, 1}};
  KeySegmentSpec groupId[2] = {{8, 2, 1}, {4, 4, 1}};
  IsamIndexSpec indexes[3] = {
      {4, 0, 0, 0, 0, 1, id, "Id", nullptr, nullptr, nullptr},
      {6, 0, 1, 0, 0, 1, group, "Group", nullptr, nullptr, nullptr},
      {6, 0, 0, 0, 0, 2, groupId, "GroupId", nullptr, nullptr, nullptr},
  };
  IsamFileSpec spec = testing::SmallSetSpec("Model", kLength, indexes, 3, 0x0002, 1024);
};

// The order of each index as a sort key of the model's records.
using SortKey = std::tuple<std::uint64_t, std::uint64_t>;
SortKey KeyOf(int index, const ModelRecord& m) {
  switch (index) {
    case 0:
      return {m.id, 0};
    case 1:
      return {m.group, m.pos};
    case 2:
      return {m.group, m.id};
    default:
      return {m.pos, 0};  // physical order
  }
}

class RecordModel {
 public:
  explicit RecordModel(std::int16_t d) : d_(d) {}

  std::map<std::uint32_t, ModelRecord> records;  // by id
  std::uint64_t currentPos = 0;                  // the data file's current record
  // Each index's cursor: the key of the record that was current in it.
  std::array<std::optional<SortKey>, 3> cursor;
  std::optional<ModelRecord> current;  // the record as it was when it became current

  std::vector<const ModelRecord*> InOrder(int index) const {
    std::vector<const ModelRecord*> v;
    for (const auto& [id, m] : records) v.push_back(&m);
    std::sort(v.begin(), v.end(), [index](const ModelRecord* a, const ModelRecord* b) {
      return KeyOf(index, *a) < KeyOf(index, *b);
    });
    return v;
  }

  void MakeCurrent(const ModelRecord& m) {
    currentPos = m.pos;
    current = m;
    for (int i = 0; i < 3; ++i) cursor[static_cast<std::size_t>(i)] = KeyOf(i, m);
  }

  const ModelRecord* AtPos(std::uint64_t pos) const {
    for (const auto& [id, m] : records)
      if (m.pos == pos) return &m;
    return nullptr;
  }

 private:
  std::int16_t d_;
};

class RecordModelTest : public testing::EngineTest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(RecordModelTest, RandomSequencesAgreeWithTheModel) {
  ModelSet set;
  ASSERT_EQ(CreateIsamFiles(&set.spec), 0);
  const std::int16_t d = set.spec.openFileNumber;
  RecordModel model(d);
  std::mt19937 engine(GetParam());
  const auto rng = [&engine] { return static_cast<std::uint32_t>(engine()); };
  Bytes got(kLength);
  std::uint32_t version = 0;

  const auto enginePos = [&] { return Tables().entries[static_cast<std::size_t>(d)].currentPosition; };
  // An answer of a read: 0 with `expect` (then current), else `none`.
  const auto check = [&](const char* what, IsamError e, const ModelRecord* expect, IsamError none) {
    SCOPED_TRACE(what);
    if (expect == nullptr) {
      ASSERT_EQ(e, none);
      return;
    }
    ASSERT_EQ(e, 0);
    ASSERT_EQ(got, Image(*expect)) << "id " << expect->id;
    ASSERT_EQ(enginePos(), expect->pos);
    model.MakeCurrent(*expect);
  };

  for (int step = 0; step < 3000; ++step) {
    const unsigned dice = rng() % 100;
    const int file = static_cast<int>(rng() % 4);  // 0..2 an index, 3 the data file
    const auto number = static_cast<std::int16_t>(file == 3 ? d : d + 1 + file);
    const std::vector<const ModelRecord*> order = model.InOrder(file);
    if (dice < 30) {
      ModelRecord m;
      m.id = rng() % 400;
      m.group = static_cast<std::uint16_t>(rng() % 12);
      m.version = ++version;
      Bytes r = Image(m);
      const IsamError e = AddIsamRecord(d, r.data());
      if (model.records.count(m.id) != 0) {
        ASSERT_EQ(e, kErrKeyExists);
        continue;
      }
      ASSERT_EQ(e, 0);
      std::uint8_t key[4];
      StoreBE(key, m.id, 4);
      std::uint8_t out[16];
      m.pos = idx::FindKey(d + 1, key, idx::FindMode::kEqual, out);
      ASSERT_NE(m.pos, 0u);
      model.records[m.id] = m;
    } else if (dice < 40) {
      // Update the current record: a new group, sometimes a new id.
      const ModelRecord* cur = model.AtPos(model.currentPos);
      ModelRecord m = cur != nullptr ? *cur : ModelRecord{};
      m.group = static_cast<std::uint16_t>(rng() % 12);
      if (rng() % 3 == 0) m.id = rng() % 400;
      m.version = ++version;
      Bytes r = Image(m);
      const IsamError e = UpdateIsamRecord(d, r.data());
      if (cur == nullptr) {
        ASSERT_EQ(e, kErrNoCurrentRecord);
      } else if (m.id != cur->id && model.records.count(m.id) != 0) {
        ASSERT_EQ(e, kErrKeyExists);
        ASSERT_EQ(IsamErrorFile(), d + 1);
      } else {
        ASSERT_EQ(e, 0);
        model.records.erase(cur->id);
        model.records[m.id] = m;
        model.MakeCurrent(m);
      }
    } else if (dice < 48) {
      const ModelRecord* cur = model.AtPos(model.currentPos);
      const IsamError e = DeleteIsamRecord(d);
      if (cur == nullptr) {
        ASSERT_EQ(e, kErrNoCurrentRecord);
      } else {
        ASSERT_EQ(e, 0);
        model.records.erase(cur->id);  // the position and the cursors stay
      }
    } else if (dice < 63 && file != 3 && file != 1) {
      // Find in index 1 (id) or 3 (group, id; sometimes by group alone).
      static constexpr std::int16_t kModes[] = {kFindEqual, kFindGreaterEqual, kFindGreater, kFindLessEqual,
                                                kFindLess};
      const std::int16_t mode = kModes[rng() % 5];
      const bool partial = file == 2 && rng() % 2 == 0;
      const std::uint32_t id = rng() % 420;
      const auto group = static_cast<std::uint16_t>(rng() % 13);
      std::uint8_t key[8] = {};
      SortKey target;
      if (file == 0) {
        StoreBE(key, id, 4);
        target = {id, 0};
      } else {
        StoreBE(key, group, 2);
        StoreBE(key + 2, id, 4);
        target = {group, id};
      }
      const auto prefixOf = [&](const ModelRecord* m) {
        return partial ? SortKey{std::get<0>(KeyOf(file, *m)), 0} : KeyOf(file, *m);
      };
      const SortKey t = partial ? SortKey{group, 0} : target;
      const ModelRecord* expect = nullptr;
      for (const ModelRecord* m : order) {
        const SortKey k = prefixOf(m);
        const bool fits = mode == kFindEqual          ? k == t
                          : mode == kFindGreaterEqual ? k >= t
                          : mode == kFindGreater      ? k > t
                          : mode == kFindLessEqual    ? k <= t
                                                      : k < t;
        if (!fits) continue;
        if (mode == kFindLessEqual || mode == kFindLess) {
          expect = m;  // the last that fits
        } else {
          expect = m;
          break;
        }
      }
      const IsamError e = FindIsamRecord(number, key, partial ? 1 : 0, mode, got.data());
      check("find", e, expect, kErrNoMoreRecords);
    } else if (dice < 72) {
      check("first", FirstIsamRecord(number, got.data()), order.empty() ? nullptr : order.front(),
            kErrNoMoreRecords);
    } else if (dice < 80) {
      check("last", LastIsamRecord(number, got.data()), order.empty() ? nullptr : order.back(),
            kErrNoMoreRecords);
    } else if (dice < 97) {
      // Next or previous from the cursor of that order.
      const bool next = rng() % 2 == 0;
      std::optional<SortKey> from;
      if (file == 3) {
        if (model.currentPos != 0) from = SortKey{model.currentPos, 0};
      } else {
        from = model.cursor[static_cast<std::size_t>(file)];
      }
      const IsamError e = next ? NextIsamRecord(number, got.data()) : PreviousIsamRecord(number, got.data());
      if (!from) {
        ASSERT_EQ(e, kErrNoCurrentRecord) << (next ? "next" : "previous") << " of file " << file;
        continue;
      }
      const ModelRecord* expect = nullptr;
      if (next) {
        for (const ModelRecord* m : order) {
          if (KeyOf(file, *m) > *from) {
            expect = m;
            break;
          }
        }
      } else {
        for (const ModelRecord* m : order) {
          if (KeyOf(file, *m) < *from) expect = m;
        }
      }
      check(next ? "next" : "previous", e, expect, kErrNoMoreRecords);
    } else {
      const ModelRecord* cur = model.AtPos(model.currentPos);
      const IsamError e = CurrentIsamRecord(number, got.data());
      check("current", e, cur, kErrNoCurrentRecord);
    }
  }
  std::uint64_t live = 0;
  ASSERT_EQ(GetLiveRecordCount(d, &live), 0);
  EXPECT_EQ(live, model.records.size());
  ASSERT_EQ(CloseIsamFiles(&set.spec), 0);
  VerifyReport report;
  VerifyFileSet("Model", report);
  for (const VerifyFinding& f : report.findings) ADD_FAILURE() << DescribeFinding(f);
  EXPECT_TRUE(report.Sound());
}

INSTANTIATE_TEST_SUITE_P(Seeds, RecordModelTest, ::testing::Values(1u, 2u, 3u, 4u));

// The resources' update and delete, public and gated: in place, grown, moved
// past a later allocation, deleted, and the engine's type 11 refused.
class ResourceOpsTest : public testing::EngineTest {};

TEST_F(ResourceOpsTest, UpdateAndDeleteResources) {
  ModelSet set;
  ASSERT_EQ(CreateIsamFiles(&set.spec), 0);
  const std::int16_t d = set.spec.openFileNumber;
  const auto image = [](std::size_t size, std::uint8_t fill) {
    Bytes b(size, fill);
    storage::StoreResourceKey(b.data(), 500, 1);
    return b;
  };
  const auto read = [&](std::uint64_t& pos) {
    Bytes key(8);
    storage::StoreResourceKey(key.data(), 500, 1);
    Bytes out(8000);
    pos = GetResource(d, key.data(), out.data(), static_cast<std::int32_t>(out.size()), 2);
    return out;
  };
  Bytes small = image(100, 'a');
  ASSERT_EQ(AddResource(d, small.data(), 100), 0);
  std::uint64_t first = 0;
  read(first);
  ASSERT_NE(first, 0u);

  Bytes shorter = image(60, 'b');
  ASSERT_EQ(UpdateIsamResource(d, shorter.data(), 60), 0);
  std::uint64_t pos = 0;
  Bytes out = read(pos);
  EXPECT_EQ(pos, first);  // in place
  EXPECT_TRUE(std::equal(shorter.begin(), shorter.end(), out.begin()));

  Bytes record = Image({1, 2, 1, 0});
  ASSERT_EQ(AddIsamRecord(d, record.data()), 0);  // the resource is not the last allocation any more
  Bytes larger = image(3000, 'c');
  ASSERT_EQ(UpdateIsamResource(d, larger.data(), 3000), 0);
  out = read(pos);
  EXPECT_NE(pos, first);  // moved
  EXPECT_TRUE(std::equal(larger.begin(), larger.end(), out.begin()));
  Bytes got(kLength);
  ASSERT_EQ(FirstIsamRecord(d, got.data()), 0);
  EXPECT_EQ(got, record);
  EXPECT_EQ(NextIsamRecord(d, got.data()), kErrNoMoreRecords);
  ASSERT_EQ(LastIsamRecord(d, got.data()), 0);
  EXPECT_EQ(got, record);
  EXPECT_EQ(PreviousIsamRecord(d, got.data()), kErrNoMoreRecords);

  Bytes key(8);
  storage::StoreResourceKey(key.data(), 500, 1);
  ASSERT_EQ(DeleteIsamResource(d, key.data()), 0);
  read(pos);
  EXPECT_EQ(pos, 0u);
  EXPECT_EQ(DeleteIsamResource(d, key.data()), kErrResourceNotFound);
  EXPECT_EQ(UpdateIsamResource(d, larger.data(), 3000), kErrResourceNotFound);
  EXPECT_EQ(UpdateIsamResource(d, larger.data(), 0), kErrResourceLength);

  Bytes system(16, 0);
  storage::StoreResourceKey(system.data(), 11, 0);
  EXPECT_EQ(UpdateIsamResource(d, system.data(), 16), kErrReservedType);
  EXPECT_EQ(CallerSystemCode(), 11);
  EXPECT_EQ(DeleteIsamResource(d, system.data()), kErrReservedType);
  ASSERT_EQ(CloseIsamFiles(&set.spec), 0);
}

}  // namespace
}  // namespace isam
