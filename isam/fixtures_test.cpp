// Every table of the old-practice fixture opens with its OLD definition and
// reads back in physical order and in the order of each index, with the
// record counts, deleted slots and transaction-types resource of its
// manifest.json.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "isam/file_sets.h"
#include "isam/isam_tables.h"
#include "isam/isam_test_env.h"
#include "isam/record_ops.h"
#include "platform/le.h"
#include "storage/engine_core.h"
#include "storage/files.h"
#include "storage/records.h"

namespace isam {
namespace {

// Just enough JSON for the manifest: objects, arrays, strings, numbers,
// true/false/null.
struct Json {
  // Null is the default kind, so a value that was never filled in reads the same as a JSON null,
  // with number 0 and empty text.
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = Kind::kNull;
  double number = 0;
  bool flag = false;
  std::string text;
  std::vector<Json> items;
  std::map<std::string, Json> members;

  // A missing key answers one shared null value instead of failing, so lookups can be chained and
  // an absent count reads as 0. Callers that need the key to exist must check its kind.
  const Json& operator[](const std::string& key) const {
    static const Json none;
    const auto it = members.find(key);
    return it == members.end() ? none : it->second;
  }
};

// Recursive descent over one string. Read skips leading blanks, picks the value's kind from its
// first character and leaves at_ just past the value, which the nested calls for members and items
// rely on. The text must be well-formed JSON.
class JsonReader {
 public:
  explicit JsonReader(std::string s) : s_(std::move(s)) {}
  Json Read() {
    Skip();
    Json v;
    const char c = s_[at_];
    if (c == '{') {
      v.kind = Json::Kind::kObject;
      ++at_;
      // The comma is consumed at the end of each round, so an empty object ends the loop at once
      // and the next round starts at a key.
      for (Skip(); s_[at_] != '}'; Skip()) {
        Skip();
        std::string key = ReadString();
        Skip();
        ++at_;  // ':'
        v.members[key] = Read();
        Skip();
        if (s_[at_] == ',') ++at_;
      }
      ++at_;
    } else if (c == '[') {
      v.kind = Json::Kind::kArray;
      ++at_;
      for (Skip(); s_[at_] != ']'; Skip()) {
        v.items.push_back(Read());
        Skip();
        if (s_[at_] == ',') ++at_;
      }
      ++at_;
    } else if (c == '"') {
      v.kind = Json::Kind::kString;
      v.text = ReadString();
    } else if (s_.compare(at_, 4, "true") == 0 || s_.compare(at_, 5, "false") == 0) {
      v.kind = Json::Kind::kBool;
      v.flag = s_[at_] == 't';
      at_ += v.flag ? 4 : 5;
    } else if (s_.compare(at_, 4, "null") == 0) {
      // The value keeps its default kind, which is already null.
      at_ += 4;
    } else {
      v.kind = Json::Kind::kNumber;
      std::size_t used = 0;
      // stod reports how many characters it used, and that moves the position: for "42, ..." it
      // uses 2 and stops at the comma. The 32-character cut avoids copying the rest of the text
      // for each number.
      v.number = std::stod(s_.substr(at_, 32), &used);
      at_ += used;
    }
    return v;
  }

 private:
  void Skip() {
    while (at_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[at_]))) ++at_;
  }
  // Starts on the opening quote and ends past the closing one. A backslash is dropped and the
  // character after it is taken as it stands, so an escaped quote does not end the string.
  std::string ReadString() {
    std::string out;
    ++at_;
    while (s_[at_] != '"') {
      if (s_[at_] == '\\') ++at_;
      out += s_[at_++];
    }
    ++at_;
    return out;
  }
  std::string s_;
  std::size_t at_ = 0;
};

// The two vectors run in parallel: segments[i] and keys[i] describe the same index.
struct OldTable {
  const char* name;
  std::uint16_t recordLength;
  std::uint16_t dataExtendSize;
  std::vector<std::vector<KeySegmentSpec>> segments;         // per index
  std::vector<std::pair<std::uint16_t, std::int16_t>> keys;  // key length, duplicates
};

// The old file-set definitions of the thirteen tables.
std::vector<OldTable> OldTables() {
  const std::vector<std::vector<KeySegmentSpec>> account = {{{8, 4, 8}, {24, 2, 1}, {12, 4, 1}, {4, 4, 3}},
                                                            {{12, 4, 1}, {8, 4, 8}, {24, 2, 1}},
                                                            {{8, 4, 8}, {24, 2, 1}, {12, 4, 1}}};
  const std::vector<std::vector<KeySegmentSpec>> appointment = {
      {{16, 4, 1}, {24, 4, 1}},
      {{4, 4, 8}, {40, 2, 1}, {16, 4, 1}, {24, 4, 1}},
      {{20, 4, 1}},
      {{16, 4, 1}, {12, 4, 8}, {8, 4, 8}, {24, 4, 1}}};
  const std::vector<std::vector<KeySegmentSpec>> bill = {
      {{4, 4, 8}, {8, 2, 1}, {10, 2, 1}}, {{20, 4, 8}}, {{4, 4, 8}, {8, 2, 1}, {10, 2, 1}}};
  const std::vector<KeySegmentSpec> doctorName = {{63, 26, 2}, {47, 16, 2}, {8, 4, 8}, {4, 4, 8}};
  const std::vector<KeySegmentSpec> patientName = {{8, 26, 2}, {34, 16, 2}, {50, 2, 2}};
  // Takes its list by value, so cutting it leaves the shared definition whole. The archive tables
  // use it to keep only the leading indexes of their live table; Account has three and
  // AccountArchive the first two.
  auto first = [](std::vector<std::vector<KeySegmentSpec>> v, std::size_t n) {
    v.resize(n);
    return v;
  };
  // A key length is the sum of the segment lengths, plus 4 bytes of record position when
  // duplicates are allowed. Account's first key is 4 + 2 + 4 + 4 = 14 without duplicates; its
  // second is 4 + 4 + 2 = 10, plus 4, again 14.
  return {
      {"Account", 384, 57600, account, {{14, 0}, {14, 1}, {14, 1}}},
      {"AccountArchive", 384, 57600, first(account, 2), {{14, 0}, {14, 1}}},
      {"Appointment", 256, 25600, appointment, {{12, 1}, {18, 1}, {8, 1}, {20, 1}}},
      {"AppointmentArchive", 256, 25600, first(appointment, 3), {{12, 1}, {18, 1}, {8, 1}}},
      {"Bill", 384, 11264, bill, {{8, 0}, {8, 1}, {12, 1}}},
      {"BillArchive", 384, 11264, first(bill, 2), {{8, 0}, {8, 1}}},
      {"Condition", 640, 64000, {{{4, 4, 8}, {104, 2, 1}, {106, 2, 1}}}, {{8, 0}}},
      {"CPT",
       640,
       6400,
       {{{4, 16, 2}, {468, 4, 8}}, {{224, 16, 2}, {468, 4, 8}}, {{20, 42, 2}}},
       {{20, 0}, {24, 1}, {46, 1}}},
      {"Doctor", 896, 8960, {{{8, 4, 8}, {4, 4, 8}}, doctorName, doctorName}, {{8, 0}, {50, 0}, {50, 0}}},
      {"EHR", 384, 38400, {{{16, 4, 1}}, {{4, 4, 8}, {20, 2, 1}, {16, 4, 1}}}, {{8, 1}, {14, 1}}},
      {"Patient",
       640,
       64000,
       {{{4, 4, 8}},
        patientName,
        {{536, 4, 1}},
        {{540, 4, 1}},
        {{514, 10, 2}},
        {{34, 16, 2}, {50, 2, 2}, {8, 26, 2}},
        {{4, 4, 8}, {514, 10, 2}},
        patientName},
       {{4, 0}, {48, 1}, {8, 1}, {8, 1}, {14, 1}, {48, 1}, {14, 0}, {48, 1}}},
      {"PatientComments",
       192,
       28800,
       {{{4, 4, 1}},
        {{8, 4, 8}, {12, 2, 1}},
        {{8, 4, 8}, {12, 2, 1}, {14, 2, 1}},
        {{148, 4, 1}, {8, 4, 8}, {12, 2, 1}}},
       {{8, 1}, {10, 1}, {12, 1}, {14, 1}}},
      {"PatientCase",
       512,
       51200,
       {{{4, 4, 8}, {188, 2, 1}}, {{28, 4, 8}, {4, 4, 8}, {188, 2, 1}}},
       {{6, 0}, {10, 0}}},
  };
}

// The spec points into this object's own index vector, and the index specs point into the table's
// segments. The table must therefore outlive the set, and a copy of the set would still point at
// the first one's vector.
struct OpenedSet {
  std::vector<IsamIndexSpec> indexes;
  IsamFileSpec spec;
  explicit OpenedSet(const OldTable& t) {
    for (std::size_t i = 0; i < t.segments.size(); ++i) {
      IsamIndexSpec ix;
      ix.keyLength = t.keys[i].first;
      ix.duplicates = t.keys[i].second;
      ix.segmentCount = static_cast<std::int16_t>(t.segments[i].size());
      ix.segments = t.segments[i].data();
      indexes.push_back(ix);
    }
    spec.fileName = t.name;
    spec.recordLength = t.recordLength;
    spec.dataExtendSize = t.dataExtendSize;
    spec.dataFileMode = 3;
    spec.indexCount = static_cast<std::int16_t>(indexes.size());
    spec.indexExtendSize = 16384;
    spec.indexFileMode = 3;
    // Taken only after the loop, because push_back may move the elements.
    spec.indexes = indexes.data();
  }
};

// Walks the file slot by slot in physical order, stepping by each slot's length. Any nonzero
// answer from ReadSlot ends the walk.
int CountDeletedSlots(int dataFile) {
  int deleted = 0;
  std::uint64_t pos = storage::FirstSlotPosition(dataFile);
  storage::SlotInfo slot;
  while (storage::ReadSlot(dataFile, pos, slot) == 0) {
    if (slot.kind == storage::SlotKind::kDeleted) ++deleted;
    pos += slot.length;
  }
  return deleted;
}

// Follows the chain of deleted records from the header. Each starts with 0xFF, followed by the
// position of the next one, 8 bytes wide in a huge file and 4 otherwise; position 0 ends the
// chain. A failed read or another first byte answers -1, which can equal no slot count. The limit
// of 100000 stops a chain that loops.
int DeleteStackLength(int dataFile) {
  const storage::FileControlBlock* fcb = storage::GetControlBlock(dataFile);
  std::uint64_t top = fcb->header.Pos(storage::HeaderPos::kDelstk);
  std::vector<std::uint8_t> slot(fcb->header.datlen());
  int n = 0;
  while (top != 0 && n < 100000) {
    if (storage::ReadRecord(dataFile, top, slot.data()) != 0 || slot[0] != 0xFF) return -1;
    top = fcb->huge ? le::Load64(slot.data() + 1) : le::Load32(slot.data() + 1);
    ++n;
  }
  return n;
}

// True when a resource record lies between two consecutive live records.
bool ResourceBetween(int dataFile, std::uint64_t from, std::uint64_t to) {
  storage::SlotInfo slot;
  // Both positions must be slot starts. The slot at the upper position is not examined.
  for (std::uint64_t pos = from; pos < to && storage::ReadSlot(dataFile, pos, slot) == 0;
       pos += slot.length) {
    if (slot.kind == storage::SlotKind::kResource) return true;
  }
  return false;
}

class FixturesTest : public testing::EngineTest {};

TEST_F(FixturesTest, OldTablesOpenAndReadAsTheManifestSays) {
  const std::filesystem::path source = std::filesystem::path(DB2_FIXTURES_DIR) / "old-practice";
  std::filesystem::copy(source, dir_ / "copy", std::filesystem::copy_options::recursive);
  // Copied files can carry over read-only permissions, so write permission is added to the copies.
  for (auto& entry : std::filesystem::recursive_directory_iterator(dir_ / "copy")) {
    std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add);
  }
  std::ifstream in(source / "manifest.json");
  std::stringstream text;
  text << in.rdbuf();
  const Json manifest = JsonReader(text.str()).Read();
  ASSERT_EQ(manifest.kind, Json::Kind::kObject);

  int tablesChecked = 0;
  for (const auto& [folder, tables] : manifest["folders"].members) {
    // The table names carry no folder, so they resolve against the working directory.
    std::filesystem::current_path(dir_ / "copy" / folder);
    for (const OldTable& t : OldTables()) {
      SCOPED_TRACE(folder + "/" + t.name);
      const Json& m = tables[t.name];
      // A table absent from the manifest would otherwise be compared with counts of 0.
      ASSERT_EQ(m.kind, Json::Kind::kObject);
      OpenedSet set(t);
      ASSERT_EQ(OpenIFile(&set.spec), 0);
      const std::int16_t d = set.spec.openFileNumber;
      std::vector<std::uint8_t> record(t.recordLength);

      int live = 0;
      std::vector<std::uint64_t> positions;
      for (IsamError e = FirstIsamRecord(d, record.data()); e == 0; e = NextIsamRecord(d, record.data())) {
        ++live;
        // Read right after each successful call, so positions[i] belongs to the i-th live record.
        positions.push_back(Tables().entries[static_cast<std::size_t>(d)].currentPosition);
      }
      // Any error ends the loop above; this tells the normal end from a failed read.
      EXPECT_EQ(IsamErrorCell(), kErrNoMoreRecords);
      EXPECT_EQ(live, static_cast<int>(m["live"].number));
      // With 100 added, 5 raw and 3 deleted, 102 records are live, and each index below must hold
      // 102 - 5 = 97.
      EXPECT_EQ(live, static_cast<int>(m["added"].number + m["raw"].number - m["deleted"].number));
      // Deleted records whose slots were not reused since are the delete
      // stack; the walk met exactly those.
      const int deletedSlots = CountDeletedSlots(d);
      EXPECT_EQ(deletedSlots, DeleteStackLength(d));
      EXPECT_LE(deletedSlots, static_cast<int>(m["deleted"].number));
      if (m["resources_after_record"].kind == Json::Kind::kNumber) {
        const auto k = static_cast<std::size_t>(m["resources_after_record"].number);
        // A resource was written after the first k records.
        ASSERT_GT(positions.size(), k);
        ASSERT_GT(k, 0u);
        // k counts records from 1 and positions from 0: for k = 3 the resource lies between
        // positions[2] and positions[3], and none may follow up to the last live record.
        EXPECT_TRUE(ResourceBetween(d, positions[k - 1], positions[k]));
        EXPECT_FALSE(ResourceBetween(d, positions[k], positions.back()));
      }
      for (int i = 0; i < set.spec.indexCount; ++i) {
        // Index files are numbered right after their data file, and reading through such a number
        // follows that index's order.
        const auto f = static_cast<std::int16_t>(d + 1 + i);
        int inIndex = 0;
        for (IsamError e = FirstIsamRecord(f, record.data()); e == 0; e = NextIsamRecord(f, record.data())) {
          ++inIndex;
        }
        // The raw copies were written to the data file without keys.
        EXPECT_EQ(inIndex, live - static_cast<int>(m["raw"].number)) << "index " << i + 1;
      }

      // A prefix test, so it takes in both Account and AccountArchive.
      if (std::string(t.name).rfind("Account", 0) == 0) {
        std::vector<std::uint8_t> buffer(3932, 0);
        le::Store32(buffer.data(), 99999);
        le::Store32(buffer.data() + 4, 100);
        // One buffer serves both ways: it carries the two numbers in and receives the resource.
        const std::uint64_t pos = GetResource(d, buffer.data(), buffer.data(), 3932, 2);
        if (m["transaction_types"].text == "present") {
          EXPECT_NE(pos, 0u);
          EXPECT_EQ(le::Load32(buffer.data()), 99999u);
        } else {
          EXPECT_EQ(pos, 0u);
          // Position 0 alone does not say why, so the error code must confirm that the resource is
          // absent.
          EXPECT_EQ(storage::Core().errorCode, kErrResourceNotFound);
        }
      }
      ASSERT_EQ(CloseIsamFiles(&set.spec), 0);
      ++tablesChecked;
    }
  }
  std::filesystem::current_path(dir_);
  // Thirteen tables in four folders make 52; a manifest listing fewer folders would otherwise pass
  // unnoticed.
  EXPECT_EQ(tablesChecked, 13 * 4);
}

}  // namespace
}  // namespace isam
