#include "isam/index_conditions.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "isam/condition/condition_expression.h"
#include "isam/file_sets.h"
#include "isam/gate.h"
#include "isam/instance.h"
#include "isam/isam.h"
#include "storage/errors.h"
#include "isam/isam_tables.h"
#include "isam/record_ops.h"
#include "isam/schema.h"
#include "platform/le.h"
#include "storage/files.h"

namespace isam {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes TextBytes(std::string_view s) {
  Bytes b(s.begin(), s.end());
  b.push_back(0);
  return b;
}

Bytes Encode(const ConditionBody& body) {
  Bytes out;
  EXPECT_EQ(EncodeConditionBody(body, out), kErrNone);
  return out;
}

// The body bytes written out by hand: C, D, entries, texts.
Bytes ExpectedBody(std::uint16_t c, std::uint16_t d,
                   const std::vector<std::tuple<std::uint16_t, std::uint16_t, std::uint32_t>>& entries,
                   const Bytes& texts) {
  Bytes b(4 + 8 * entries.size(), 0);
  le::Store16(&b[0], c);
  le::Store16(&b[2], d);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    le::Store16(&b[4 + 8 * i], std::get<0>(entries[i]));
    le::Store16(&b[6 + 8 * i], std::get<1>(entries[i]));
    le::Store32(&b[8 + 8 * i], std::get<2>(entries[i]));
  }
  b.insert(b.end(), texts.begin(), texts.end());
  return b;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(ConditionBody, EditsGiveTheStoredBytes) {
  std::optional<ConditionBody> body;
  ConditionEdit edit = ConditionEdit::kWrite;
  // Removing from no resource does nothing.
  ASSERT_EQ(EditConditionBody(body, 2, "", edit), kErrNone);
  EXPECT_EQ(edit, ConditionEdit::kNothing);
  EXPECT_FALSE(body.has_value());

  // "BillID == 0" on the third index: C = 1, D = 0, entry (2, 12, 0), the text.
  ASSERT_EQ(EditConditionBody(body, 2, "BillID == 0", edit), kErrNone);
  EXPECT_EQ(edit, ConditionEdit::kWrite);
  const Bytes first = ExpectedBody(1, 0, {{2, 12, 0}}, TextBytes("BillID == 0"));
  EXPECT_EQ(Encode(*body), first);
  EXPECT_EQ(first.size(), 4U + 8U + 12U);

  // A second index appends; the first entry stays.
  ASSERT_EQ(EditConditionBody(body, 0, "!Inactive", edit), kErrNone);
  EXPECT_EQ(Encode(*body), ExpectedBody(2, 0, {{2, 12, 0}, {0, 10, 0}},
                                        Concat({TextBytes("BillID == 0"), TextBytes("!Inactive")})));

  // A shorter text replaces in place, zero-filled, keeping the length 12.
  ASSERT_EQ(EditConditionBody(body, 2, "Type == 2", edit), kErrNone);
  Bytes slot = TextBytes("Type == 2");
  slot.resize(12, 0);
  EXPECT_EQ(Encode(*body),
            ExpectedBody(2, 0, {{2, 12, 0}, {0, 10, 0}}, Concat({slot, TextBytes("!Inactive")})));
  EXPECT_EQ(body->conditions[0].Text(), "Type == 2");

  // A longer one is spliced in with its new length; a callback text has kind 1.
  ASSERT_EQ(EditConditionBody(body, 2, "@filter for the third index", edit), kErrNone);
  EXPECT_EQ(Encode(*body),
            ExpectedBody(2, 0, {{2, 28, 1}, {0, 10, 0}},
                         Concat({TextBytes("@filter for the third index"), TextBytes("!Inactive")})));

  // Removal drops entry and text; the last one deletes the resource.
  ASSERT_EQ(EditConditionBody(body, 2, "", edit), kErrNone);
  EXPECT_EQ(edit, ConditionEdit::kWrite);
  EXPECT_EQ(Encode(*body), ExpectedBody(1, 0, {{0, 10, 0}}, TextBytes("!Inactive")));
  ASSERT_EQ(EditConditionBody(body, 5, "", edit), kErrNone);  // no entry for index 5
  EXPECT_EQ(edit, ConditionEdit::kNothing);
  ASSERT_EQ(EditConditionBody(body, 0, "", edit), kErrNone);
  EXPECT_EQ(edit, ConditionEdit::kDelete);
  EXPECT_FALSE(body.has_value());
}

TEST(ConditionBody, SecondGroupIsCarriedAlong) {
  // C = 1, D = 1: a new condition goes between the groups, the D entry and
  // its text stay last and unchanged.
  const Bytes stored =
      ExpectedBody(1, 1, {{1, 4, 0}, {7, 3, 9}}, Concat({TextBytes("a<1"), Bytes{'x', 'y', 0}}));
  std::optional<ConditionBody> body(ConditionBody{});
  ASSERT_EQ(DecodeConditionBody(stored, *body), kErrNone);
  EXPECT_EQ(Encode(*body), stored);
  ConditionEdit edit;
  ASSERT_EQ(EditConditionBody(body, 3, "b>2", edit), kErrNone);
  EXPECT_EQ(Encode(*body), ExpectedBody(2, 1, {{1, 4, 0}, {3, 4, 0}, {7, 3, 9}},
                                        Concat({TextBytes("a<1"), TextBytes("b>2"), Bytes{'x', 'y', 0}})));
  // Removing both conditions keeps the resource for the second group.
  ASSERT_EQ(EditConditionBody(body, 1, "", edit), kErrNone);
  ASSERT_EQ(EditConditionBody(body, 3, "", edit), kErrNone);
  EXPECT_EQ(edit, ConditionEdit::kWrite);
  EXPECT_EQ(Encode(*body), ExpectedBody(0, 1, {{7, 3, 9}}, Bytes{'x', 'y', 0}));
}

TEST(ConditionBody, DamagedBodiesAreRefused) {
  const Bytes good = ExpectedBody(1, 0, {{2, 12, 0}}, TextBytes("BillID == 0"));
  ASSERT_FALSE(good.empty());
  Bytes noZero = good;
  noZero[good.size() - 1] = 'x';
  Bytes zeroLength = good;
  le::Store16(&zeroLength[6], 0);
  Bytes longText = good;
  le::Store16(&longText[6], 13);
  Bytes manyEntries = good;
  le::Store16(&manyEntries[0], 0xFFFF);
  const Bytes cases[] = {
      {}, {1, 0, 0}, noZero, zeroLength, longText, manyEntries, Bytes(good.begin(), good.end() - 1)};
  for (const Bytes& c : cases) {
    ConditionBody body;
    EXPECT_EQ(DecodeConditionBody(c, body), kErrConditionBodyBad) << c.size();
  }
  ConditionBody body;
  EXPECT_EQ(DecodeConditionBody(good, body), kErrNone);
  // Trailing bytes past the texts are tolerated.
  Bytes padded = good;
  padded.push_back(0);
  EXPECT_EQ(DecodeConditionBody(padded, body), kErrNone);
}

// Record of the test set (little-endian):
//   0 AccountID u32 (51)   4 BillID u16 (41)   6 Inactive (8)
//   8 Balance double (103) 16 Amount s32 (51)
constexpr std::uint16_t kRecordLength = 32;
const FieldSpec kFields[] = {
    {"AccountID", 0, 51, 0}, {"BillID", 0, 41, 0}, {"Inactive", 0, 8, 0},
    {"Balance", 0, 103, 0},  {"Amount", 0, 51, 0},
};
const KeySegmentSpec kById[] = {{0, 4, 1}};
const KeySegmentSpec kByBill[] = {{4, 2, 1}, {0, 4, 1}};
const KeySegmentSpec kByAmount[] = {{16, 4, 1}, {0, 4, 1}};
const IsamIndexSpec kIndexes[] = {
    {4, 0, 0, 0, 0, 1, kById, "ByID", nullptr, nullptr, nullptr},
    {6, 0, 0, 0, 0, 2, kByBill, "ByBill", nullptr, nullptr, nullptr},
    {8, 0, 0, 0, 0, 2, kByAmount, "ByAmount", nullptr, nullptr, nullptr},
};

class IndexConditionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = fs::current_path();
    dir_ = fs::temp_directory_path() / ("index_conditions_test_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::current_path(dir_);
    const IsamError init = InitInstanceRegistry(0, 3);
    ASSERT_TRUE(init == kErrNone || init == kErrAlreadyStarted) << init;
    StopAndUnregister();
    ASSERT_EQ(StartIsam(6, 250, 8), kErrNone);
    spec_.fileName = "Cond";
    spec_.recordLength = kRecordLength;
    spec_.indexCount = 3;
    spec_.indexes = kIndexes;
    ASSERT_EQ(CreateIsamFiles(&spec_), kErrNone);
    data_ = spec_.openFileNumber;
    ASSERT_EQ(PutRecordSchema(data_, kFields, 5), kErrNone);
  }
  void TearDown() override {
    if (spec_.openFileNumber >= 0) CloseIsamFiles(&spec_);
    StopAndUnregister();
    fs::current_path(previous_);
    fs::remove_all(dir_);
  }

  std::int16_t Index(int i) const { return static_cast<std::int16_t>(data_ + 1 + i); }

  // The body of "FC!CIDX" as stored, read through the public resource call;
  // nullopt when there is no such resource.
  std::optional<Bytes> StoredBody() {
    Bytes target(8, 0);
    le::Store32(&target[0], kConditionResourceType);
    le::Store32(&target[4], kConditionResourceNumber);
    Bytes buffer(4096, 0xEE);
    const std::uint64_t pos =
        GetResource(data_, target.data(), buffer.data(), static_cast<std::int32_t>(buffer.size()), 2);
    if (pos == 0) return std::nullopt;
    EXPECT_EQ(le::Load32(&buffer[0]), 0U);
    EXPECT_EQ(le::Load32(&buffer[4]), 5U);
    EXPECT_EQ(std::memcmp(&buffer[8], "FC!CIDX\0", 8), 0);
    const std::uint16_t c = le::Load16(&buffer[16]);
    const std::uint16_t d = le::Load16(&buffer[18]);
    std::size_t size = 4 + 8 * (static_cast<std::size_t>(c) + d);
    for (std::size_t i = 0; i < static_cast<std::size_t>(c) + d; ++i)
      size += le::Load16(&buffer[16 + 6 + 8 * i]);
    return Bytes(buffer.begin() + 16, buffer.begin() + 16 + static_cast<std::ptrdiff_t>(size));
  }

  bool Flag(int i) { return Tables().entries[static_cast<std::size_t>(Index(i))].hasCondition; }

  // Runs inside the engine, as the open and key assembly do.
  template <class Op>
  IsamError Inside(Op op) {
    return GatedCall(fn::kSetIndexCondition, op);
  }

  ConditionAnswer Answer(int index, const Bytes& record, IsamError& err) {
    ConditionAnswer answer = ConditionAnswer::kNoCondition;
    err = Inside([&] { return TestIndexCondition(data_, index, record, answer); });
    return answer;
  }

  static Bytes Record(std::uint32_t id, std::uint16_t billId, std::uint8_t inactive, double balance,
                      std::int32_t amount) {
    Bytes r(kRecordLength, 0);
    le::Store32(&r[0], id);
    le::Store16(&r[4], billId);
    r[6] = inactive;
    std::uint64_t bits = 0;
    std::memcpy(&bits, &balance, 8);
    le::Store64(&r[8], bits);
    le::Store32(&r[16], static_cast<std::uint32_t>(amount));
    return r;
  }

  fs::path previous_;
  fs::path dir_;
  IsamFileSpec spec_;
  std::int16_t data_ = -1;
};

TEST_F(IndexConditionTest, StoredBytesFlagsAndRemoval) {
  ASSERT_EQ(SetIndexCondition(Index(2), "BillID == 0"), kErrNone);
  EXPECT_EQ(StoredBody(), ExpectedBody(1, 0, {{2, 12, 0}}, TextBytes("BillID == 0")));
  EXPECT_TRUE(Flag(2));
  EXPECT_FALSE(Flag(0));

  ASSERT_EQ(SetIndexCondition(Index(0), "!Inactive"), kErrNone);
  EXPECT_EQ(StoredBody(), ExpectedBody(2, 0, {{2, 12, 0}, {0, 10, 0}},
                                       Concat({TextBytes("BillID == 0"), TextBytes("!Inactive")})));
  EXPECT_TRUE(Flag(0));

  // An unknown field: 597, nothing stored, flags unchanged.
  EXPECT_EQ(SetIndexCondition(Index(1), "NoSuchField == 1"), kErrConditionCompile);
  EXPECT_EQ(StoredBody(), ExpectedBody(2, 0, {{2, 12, 0}, {0, 10, 0}},
                                       Concat({TextBytes("BillID == 0"), TextBytes("!Inactive")})));
  EXPECT_FALSE(Flag(1));
  EXPECT_EQ(Inside([] { return static_cast<IsamError>(LastConditionParserCode()); }), kParseSyntaxError);
  EXPECT_EQ(SetIndexCondition(Index(1), "#x"), kErrConditionNumberSign);

  ASSERT_EQ(SetIndexCondition(Index(0), nullptr), kErrNone);
  EXPECT_FALSE(Flag(0));
  ASSERT_EQ(SetIndexCondition(Index(2), ""), kErrNone);
  EXPECT_FALSE(Flag(2));
  EXPECT_EQ(StoredBody(), std::nullopt);  // the last one deletes the resource
}

TEST_F(IndexConditionTest, RefusedCalls) {
  EXPECT_EQ(SetIndexCondition(data_, "BillID == 0"), kErrWrongFileKind);  // a data file
  EXPECT_NE(SetIndexCondition(200, "BillID == 0"), kErrNone);             // nothing open there
  EXPECT_EQ(StoredBody(), std::nullopt);
}

TEST_F(IndexConditionTest, ConditionsSurviveCloseAndReopen) {
  ASSERT_EQ(SetIndexCondition(Index(2), "BillID == 0"), kErrNone);
  ASSERT_EQ(SetIndexCondition(Index(1), "(!(Inactive && (Balance == 0.0)))"), kErrNone);
  ASSERT_EQ(CloseIsamFiles(&spec_), kErrNone);
  ASSERT_EQ(OpenIFile(&spec_), kErrNone);
  data_ = spec_.openFileNumber;
  // What the open does (loading is also safe to repeat).
  ASSERT_EQ(Inside([&] { return LoadIndexConditions(data_); }), kErrNone);
  EXPECT_TRUE(Flag(2));
  EXPECT_TRUE(Flag(1));
  EXPECT_FALSE(Flag(0));
  IsamError err = 0;
  EXPECT_EQ(Answer(2, Record(1, 0, 0, 1.0, 5), err), ConditionAnswer::kTrue);
  EXPECT_EQ(err, kErrNone);
  EXPECT_EQ(Answer(2, Record(1, 9, 0, 1.0, 5), err), ConditionAnswer::kFalse);
  EXPECT_EQ(Answer(1, Record(1, 9, 1, 0.0, 5), err), ConditionAnswer::kFalse);
  EXPECT_EQ(Answer(1, Record(1, 9, 1, 0.5, 5), err), ConditionAnswer::kTrue);
  EXPECT_EQ(Answer(1, Record(1, 9, 0, 0.0, 5), err), ConditionAnswer::kTrue);
  // No entry for index 0: 598.
  Answer(0, Record(1, 0, 0, 0, 0), err);
  EXPECT_EQ(err, kErrConditionEvaluation);
}

TEST_F(IndexConditionTest, EvaluationErrorIs598) {
  ASSERT_EQ(SetIndexCondition(Index(2), "Amount / AccountID > 1"), kErrNone);
  IsamError err = 0;
  EXPECT_EQ(Answer(2, Record(2, 0, 0, 0, 10), err), ConditionAnswer::kTrue);
  EXPECT_EQ(err, kErrNone);
  Answer(2, Record(0, 0, 0, 0, 10), err);
  EXPECT_EQ(err, kErrConditionEvaluation);
  EXPECT_EQ(Inside([] { return LastConditionEvaluationError(); }), 9);  // the division by zero behind it
  // A record too short for the field.
  Answer(2, Bytes(10, 0), err);
  EXPECT_EQ(err, kErrConditionEvaluation);
}

TEST_F(IndexConditionTest, DamagedResourceIsRefusedAndLogged) {
  // C = 1 but the entry's text length runs past the body.
  Bytes image(16, 0);
  le::Store32(&image[4], kConditionResourceNumber);
  std::memcpy(&image[8], "FC!CIDX", 7);
  const Bytes body = ExpectedBody(1, 0, {{2, 200, 0}}, TextBytes("BillID == 0"));
  image.insert(image.end(), body.begin(), body.end());
  ASSERT_EQ(AddResource(data_, image.data(), static_cast<std::int32_t>(image.size())), kErrNone);
  EXPECT_EQ(Inside([&] { return LoadIndexConditions(data_); }), kErrConditionBodyBad);
  EXPECT_FALSE(Flag(2));
  EXPECT_EQ(SetIndexCondition(Index(2), "BillID == 1"), kErrConditionBodyBad);
  std::ifstream log(dir_ / "ISAMSTAT.LOG");
  std::stringstream text;
  text << log.rdbuf();
  EXPECT_NE(text.str().find("FC!CIDX"), std::string::npos);
  // Such a set is not opened again: keys built without its conditions would
  // be wrong, and the body does not say which indexes have one.
  ASSERT_EQ(CloseIsamFiles(&spec_), kErrNone);
  EXPECT_EQ(OpenIFile(&spec_), kErrConditionBodyBad);
  EXPECT_EQ(spec_.openFileNumber, -1);
  for (int f = data_; f <= data_ + 3; ++f) {
    EXPECT_EQ(Inside([&] { return static_cast<IsamError>(storage::IsFileNumberFree(f) ? 0 : 1); }), 0)
        << "file " << f << " left open";
  }
}

std::vector<std::uint32_t> Walk(std::int16_t file) {
  std::vector<std::uint32_t> ids;
  Bytes r(kRecordLength);
  for (IsamError e = FirstIsamRecord(file, r.data()); e == 0; e = NextIsamRecord(file, r.data())) {
    ids.push_back(le::Load32(r.data()));
  }
  return ids;
}

TEST_F(IndexConditionTest, KeysFollowTheConditions) {
  using Ids = std::vector<std::uint32_t>;
  ASSERT_EQ(SetIndexCondition(Index(2), "BillID == 0"), kErrNone);
  for (const auto& [id, bill, amount] :
       {std::tuple{1U, 0, 10}, std::tuple{2U, 5, 20}, std::tuple{3U, 0, 30}}) {
    Bytes r = Record(id, static_cast<std::uint16_t>(bill), 0, 0.0, amount);
    ASSERT_EQ(AddIsamRecord(data_, r.data()), kErrNone);
  }
  // Record 2 is found through the other indexes only.
  EXPECT_EQ(Walk(Index(0)), (Ids{1, 2, 3}));
  EXPECT_EQ(Walk(Index(1)), (Ids{1, 3, 2}));
  EXPECT_EQ(Walk(Index(2)), (Ids{1, 3}));

  // The stored condition holds after close and reopen.
  ASSERT_EQ(CloseIsamFiles(&spec_), kErrNone);
  ASSERT_EQ(OpenIFile(&spec_), kErrNone);
  data_ = spec_.openFileNumber;
  EXPECT_TRUE(Flag(2));
  Bytes four = Record(4, 3, 0, 0.0, 40);
  ASSERT_EQ(AddIsamRecord(data_, four.data()), kErrNone);
  EXPECT_EQ(Walk(Index(2)), (Ids{1, 3}));

  // Without the condition later records get their keys again; those left
  // out before stay out.
  ASSERT_EQ(SetIndexCondition(Index(2), nullptr), kErrNone);
  Bytes five = Record(5, 3, 0, 0.0, 50);
  ASSERT_EQ(AddIsamRecord(data_, five.data()), kErrNone);
  EXPECT_EQ(Walk(Index(2)), (Ids{1, 3, 5}));

  // An evaluation error (division by zero) refuses the add with 598 and
  // undoes it: the record is in no index and not in the data file.
  ASSERT_EQ(SetIndexCondition(Index(1), "Amount / AccountID >= 0"), kErrNone);
  Bytes zero = Record(0, 1, 0, 0.0, 60);
  EXPECT_EQ(AddIsamRecord(data_, zero.data()), kErrConditionEvaluation);
  EXPECT_EQ(Walk(Index(0)), (Ids{1, 2, 3, 4, 5}));
  EXPECT_EQ(Walk(Index(1)), (Ids{1, 3, 4, 5, 2}));
  EXPECT_EQ(Walk(Index(2)), (Ids{1, 3, 5}));
  Ids physical = Walk(data_);  // record 5 may sit in the space of the deleted resource
  std::sort(physical.begin(), physical.end());
  EXPECT_EQ(physical, (Ids{1, 2, 3, 4, 5}));
}

}  // namespace
}  // namespace isam

namespace isam {
namespace {

// An index file created with extended mode bit 0x20 keeps its conditions in
// memory: flag 0x20 (hasMemoryCondition) instead of 0x10 (hasCondition),
// nothing in "FC!CIDX", gone with the close.
TEST_F(IndexConditionTest, InMemoryVariantStoresNothing) {
  IsamFileSpec mem = spec_;
  mem.fileName = "Mem";
  storage::ExtCreateBlock blocks[2];
  blocks[0].xmode = storage::kXmodeExtHeader;
  blocks[1].xmode = storage::kXmodeExtHeader | storage::kXmodeMemoryConditions;
  ASSERT_EQ(CreateIsamFiles(&mem, nullptr, nullptr, blocks), kErrNone);
  const auto d = mem.openFileNumber;
  ASSERT_EQ(PutRecordSchema(d, kFields, 5), kErrNone);
  const auto byId = static_cast<std::int16_t>(d + 1);
  const auto entry = [&]() -> const IsamEntry& { return Tables().entries[static_cast<std::size_t>(byId)]; };
  // The ids in the index ByID, in key order.
  const auto idsInIndex = [&] {
    std::vector<std::uint32_t> ids;
    Bytes r(kRecordLength, 0);
    for (IsamError e = FirstIsamRecord(byId, r.data()); e == kErrNone; e = NextIsamRecord(byId, r.data())) {
      ids.push_back(le::Load32(r.data()));
    }
    return ids;
  };
  const auto add = [&](std::uint32_t id) {
    Bytes r = Record(id, 1, 0, 0.0, static_cast<std::int32_t>(id));
    return AddIsamRecord(d, r.data());
  };

  EXPECT_EQ(SetIndexCondition(byId, "AccountID > 5"), kErrNone);
  EXPECT_TRUE(entry().hasMemoryCondition);
  EXPECT_FALSE(entry().hasCondition);
  const std::int16_t fixtureData = data_;
  data_ = d;  // StoredBody reads the resource of data_
  EXPECT_EQ(StoredBody(), std::nullopt);
  data_ = fixtureData;
  EXPECT_EQ(SetIndexCondition(byId, "NoSuchField > 5"), kErrConditionCompile);
  EXPECT_TRUE(entry().hasMemoryCondition);  // the previous condition stays

  ASSERT_EQ(add(3), kErrNone);
  ASSERT_EQ(add(7), kErrNone);
  EXPECT_EQ(idsInIndex(), (std::vector<std::uint32_t>{7}));

  EXPECT_EQ(SetIndexCondition(byId, ""), kErrNone);  // removal clears both flags
  EXPECT_FALSE(entry().hasMemoryCondition);
  EXPECT_FALSE(entry().hasCondition);
  ASSERT_EQ(add(4), kErrNone);
  EXPECT_EQ(idsInIndex(), (std::vector<std::uint32_t>{4, 7}));

  // Gone with the close: after reopening every record gets its key.
  ASSERT_EQ(SetIndexCondition(byId, "AccountID > 100"), kErrNone);
  ASSERT_EQ(CloseIsamFiles(&mem), kErrNone);
  ASSERT_EQ(OpenIFile(&mem), kErrNone);
  EXPECT_FALSE(Tables().entries[static_cast<std::size_t>(mem.openFileNumber + 1)].hasMemoryCondition);
  ASSERT_EQ(add(1), kErrNone);
  EXPECT_EQ(idsInIndex(), (std::vector<std::uint32_t>{1, 4, 7}));
  ASSERT_EQ(CloseIsamFiles(&mem), kErrNone);
}

}  // namespace
}  // namespace isam
