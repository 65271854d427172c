// 100,000 records through the public interface: a set with indexes of mixed
// segment modes (some unique, so that some adds are refused), closed and
// reopened, then read in physical order and in the order of every index and
// compared with a model built from the values alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "isam/file_sets.h"
#include "isam/isam_test_env.h"
#include "isam/record_ops.h"
#include "platform/le.h"
#include "storage/header.h"

namespace isam {
namespace {

// Generated values take two paths: Encode lays them out as bytes for AddIsamRecord, and a copy of
// each accepted record goes into the model with its serial and add order. After the files are
// closed and reopened, readAll walks one file and Decode turns its records back into values.
// expectOrder then sorts a copy of the model by a comparator standing for that file's order and
// compares the two position by position. The generator has a fixed seed, so each run adds the same
// records.
constexpr int kRecords = 100000;
constexpr std::uint16_t kLength = 48;

// 0 flag, 4 serial, 8 signed id, 12 date, 16 double, 24..33 text.
struct Values {
  // Encode leaves bytes 4..7 zero and never reads this field, which is not yet set when a record
  // is encoded; the engine fills the bytes during the add.
  std::uint32_t serial;
  std::int32_t id;
  std::uint32_t date;
  double amount;
  std::string text;  // 10 bytes, zero-padded
  int order;         // add order of the accepted records
};

std::vector<std::uint8_t> Encode(const Values& v) {
  std::vector<std::uint8_t> r(kLength, 0);
  r[0] = 1;
  le::Store32(r.data() + 8, static_cast<std::uint32_t>(v.id));
  le::Store32(r.data() + 12, v.date);
  // Copying the bits through an integer lets Store64 fix the byte order of the double in the
  // record.
  std::uint64_t bits;
  std::memcpy(&bits, &v.amount, 8);
  le::Store64(r.data() + 16, bits);
  std::memcpy(r.data() + 24, v.text.data(), v.text.size());
  return r;
}

Values Decode(const std::uint8_t* r) {
  Values v;
  v.serial = le::Load32(r + 4);
  v.id = static_cast<std::int32_t>(le::Load32(r + 8));
  v.date = le::Load32(r + 12);
  const std::uint64_t bits = le::Load64(r + 16);
  std::memcpy(&v.amount, &bits, 8);
  // All ten bytes are kept, padding zeros included, so the string compares equal to the
  // zero-padded text in the model.
  v.text.assign(reinterpret_cast<const char*>(r + 24), 10);
  v.order = 0;
  return v;
}

std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

class RoundTripTest : public testing::EngineTest {};

TEST_F(RoundTripTest, HundredThousandRecords) {
  const KeySegmentSpec serial[] = {{4, 4, 3}};
  const KeySegmentSpec id[] = {{8, 4, 8}};
  const KeySegmentSpec date[] = {{12, 4, 1}};
  const KeySegmentSpec amount[] = {{16, 8, 9}};
  const KeySegmentSpec text[] = {{24, 10, 2}};
  const KeySegmentSpec dateDownId[] = {{12, 4, 1 | 0x10}, {8, 4, 8}};
  // The leading number is the key length: the segment bytes, plus 8 for the record position where
  // duplicates are taken. That makes 4 + 8 = 12 for the date and 10 + 8 = 18 for the text, but
  // only 4 + 4 = 8 for date and id.
  const IsamIndexSpec indexes[] = {
      {4, 0, 0, 0, 0, 1, serial, "Serial", nullptr, nullptr, nullptr},
      {4, 0, 0, 0, 0, 1, id, "Id", nullptr, nullptr, nullptr},
      {12, 0, 1, 0, 0, 1, date, "Date", nullptr, nullptr, nullptr},
      {16, 0, 1, 0, 0, 1, amount, "Amount", nullptr, nullptr, nullptr},
      {18, 0, 1, 0, 0, 1, text, "Text", nullptr, nullptr, nullptr},
      {8, 0, 0, 0, 0, 2, dateDownId, "DateDownId", nullptr, nullptr, nullptr},
  };
  IsamFileSpec spec;
  spec.fileName = "Trip";
  spec.recordLength = kLength;
  spec.dataExtendSize = 4096;
  spec.dataFileMode = 3;
  spec.indexCount = 6;
  spec.indexExtendSize = 16384;
  spec.indexFileMode = 3;
  spec.indexes = indexes;
  storage::ExtCreateBlock blocks[2];
  blocks[0].xmode = storage::kXmodeHuge;
  blocks[0].extensionSize = 0x100000;
  blocks[1].xmode = storage::kXmodeHuge;
  blocks[1].extensionSize = 0x8000;
  ASSERT_EQ(CreateIsamFiles(&spec, nullptr, nullptr, blocks), 0);

  std::mt19937 rng(7);
  std::vector<Values> model;
  model.reserve(kRecords);
  int refused = 0;
  std::uint32_t expectedSerial = 0;
  for (int i = 0; i < kRecords; ++i) {
    Values v;
    v.id = static_cast<std::int32_t>(rng() % 400000) - 200000;  // some ids repeat
    v.date = 20000 + static_cast<std::uint32_t>(rng() % 3000);
    // This gives -1250.0 to 1250.0 in steps of 0.125, which a double holds exactly, so amounts
    // sort without rounding effects and many of them tie.
    v.amount = (static_cast<int>(rng() % 20001) - 10000) / 8.0;
    v.text.assign(10, '\0');
    // One to nine letters leave at least one zero at the end, and a shorter text sorts before a
    // longer one that begins with it.
    const int n = 1 + static_cast<int>(rng() % 9);
    for (int c = 0; c < n; ++c) {
      const char letters[] = "abcXYZmnQq";
      v.text[static_cast<std::size_t>(c)] = letters[rng() % 10];
    }
    std::vector<std::uint8_t> r = Encode(v);
    const IsamError err = AddIsamRecord(spec.openFileNumber, r.data());
    ++expectedSerial;
    // Checked before the error, because a refused add uses up a serial too: if the fifth add is
    // refused, the sixth still gets 6, and the model's serials have gaps.
    ASSERT_EQ(le::Load32(r.data() + 4), expectedSerial);
    if (err == kErrKeyExists) {
      // Index files are numbered after the data file in the order of the specs. Serials never
      // repeat, and an equal date and id pair implies an equal id, so the id index is the one that
      // refuses.
      ASSERT_EQ(IsamErrorFile(), spec.openFileNumber + 2);  // the id index refused it
      ++refused;
      continue;
    }
    ASSERT_EQ(err, 0) << "record " << i;
    v.serial = expectedSerial;
    v.order = static_cast<int>(model.size());
    model.push_back(v);
  }
  // 100,000 draws from 400,000 ids give about 88,500 different ones, so some 11,500 refusals are
  // expected and 1000 is a wide margin.
  EXPECT_GT(refused, 1000);
  ASSERT_EQ(CloseIsamFiles(&spec), 0);
  ASSERT_EQ(OpenIFile(&spec), 0);
  const std::int16_t d = spec.openFileNumber;

  // The lambda returns a value, which rules out ASSERT macros, so the end code is checked with
  // EXPECT. It tells a finished walk from one stopped by another error.
  const auto readAll = [&](std::int16_t file) {
    std::vector<Values> out;
    out.reserve(model.size());
    std::vector<std::uint8_t> r(kLength);
    IsamError e = FirstIsamRecord(file, r.data());
    for (; e == 0; e = NextIsamRecord(file, r.data())) out.push_back(Decode(r.data()));
    EXPECT_EQ(e, kErrNoMoreRecords);
    return out;
  };
  // A failed ASSERT leaves only this lambda, so the remaining orders are still compared.
  const auto expectOrder = [&](std::int16_t file, auto less, const char* what) {
    std::vector<Values> expected = model;
    std::stable_sort(expected.begin(), expected.end(), less);
    const std::vector<Values> got = readAll(file);
    ASSERT_EQ(got.size(), expected.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i].serial, expected[i].serial) << what << " at " << i;
      ASSERT_EQ(got[i].id, expected[i].id) << what << " at " << i;
      ASSERT_EQ(got[i].text, expected[i].text) << what << " at " << i;
    }
  };
  const auto byOrder = [](const Values& a, const Values& b) { return a.order < b.order; };
  expectOrder(d, byOrder, "physical");
  expectOrder(static_cast<std::int16_t>(d + 1), byOrder, "serial");
  expectOrder(
      static_cast<std::int16_t>(d + 2), [](const Values& a, const Values& b) { return a.id < b.id; }, "id");
  // Duplicates follow their record positions, that is the add order here.
  expectOrder(
      static_cast<std::int16_t>(d + 3),
      [](const Values& a, const Values& b) { return std::tie(a.date, a.order) < std::tie(b.date, b.order); },
      "date");
  expectOrder(
      static_cast<std::int16_t>(d + 4),
      [](const Values& a, const Values& b) {
        return std::tie(a.amount, a.order) < std::tie(b.amount, b.order);
      },
      "amount");
  expectOrder(
      static_cast<std::int16_t>(d + 5),
      [](const Values& a, const Values& b) {
        // Both sides are folded to upper case, so "Q" and "q" tie and the add order decides
        // between them.
        const std::string ua = Upper(a.text), ub = Upper(b.text);
        return std::tie(ua, a.order) < std::tie(ub, b.order);
      },
      "text");
  expectOrder(
      static_cast<std::int16_t>(d + 6),
      [](const Values& a, const Values& b) { return a.date != b.date ? a.date > b.date : a.id < b.id; },
      "date descending, id");
  ASSERT_EQ(CloseIsamFiles(&spec), 0);
}

}  // namespace
}  // namespace isam
