// The static definitions of the thirteen tables checked against the record
// layouts: the schema's own offsets against the engine's placement rule, the
// key lengths against their segments, the record lengths and names.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "convert/record_map.h"
#include "convert/table_conversion.h"
#include "convert/tables.h"
#include "isam/field_types.h"

namespace {

struct Expected {
  const char* table;
  std::uint16_t oldLength;
  std::uint16_t newLength;
  int fields;
  int oldIndexes;
  int newIndexes;
  std::uint32_t schemaEnd;  // where the last field ends
};

constexpr Expected kExpected[] = {
    {"Account", 384, 640, 73, 3, 3, 640},
    {"AccountArchive", 384, 640, 73, 2, 3, 640},
    {"Appointment", 256, 384, 38, 4, 4, 384},
    {"AppointmentArchive", 256, 384, 38, 3, 4, 384},
    {"Bill", 384, 512, 45, 3, 3, 512},
    {"BillArchive", 384, 512, 45, 2, 3, 512},
    {"Condition", 640, 640, 59, 1, 1, 640},
    {"CPT", 640, 768, 71, 3, 3, 768},
    {"Doctor", 896, 1024, 45, 3, 3, 1024},
    {"EHR", 384, 512, 9, 2, 2, 512},
    {"Patient", 640, 768, 60, 8, 9, 767},  // the fields end one byte before the record
    {"PatientComments", 192, 192, 10, 4, 8, 192},
    {"PatientCase", 512, 768, 100, 2, 2, 768},
};

TEST(TableDefinitions, ThirteenInConversionOrder) {
  const auto definitions = AllTableDefinitions();
  const auto steps = AllTableSteps();
  ASSERT_EQ(definitions.size(), std::size(kExpected));
  ASSERT_EQ(steps.size(), std::size(kExpected));
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_STREQ(definitions[i]->table, kExpected[i].table);
    EXPECT_STREQ(steps[i].table, kExpected[i].table);
    EXPECT_EQ(FindTableDefinition(kExpected[i].table), definitions[i]);
  }
  EXPECT_EQ(FindTableDefinition("Nothing"), nullptr);
}

// Each field starts where the placement rule puts it after the previous one,
// and at the offset the record layout gives it.
TEST(TableDefinitions, SchemaOffsetsFollowThePlacementRule) {
  for (const Expected& e : kExpected) {
    SCOPED_TRACE(e.table);
    const TableDefinition* d = FindTableDefinition(e.table);
    ASSERT_NE(d, nullptr);
    std::uint32_t end = 0;
    int count = 0;
    for (const FieldSpec* f = d->newSchema; f->fieldName != nullptr; ++f, ++count) {
      std::uint16_t width = 0;
      ASSERT_EQ(isam::StoredFieldWidth(f->fieldType, f->fieldLength, width), kErrNone) << f->fieldName;
      EXPECT_EQ(isam::AlignFieldOffset(end, f->fieldType), f->fieldOffset) << f->fieldName;
      end = f->fieldOffset + width;
    }
    EXPECT_EQ(count, e.fields);
    EXPECT_EQ(end, e.schemaEnd);
  }
}

int SegmentBytes(const IsamIndexSpec& index) {
  int sum = 0;
  for (int s = 0; s < index.segmentCount; ++s) sum += index.segments[s].length;
  return sum;
}

// A duplicate index's key carries the record position: 4 bytes, 8 in a huge
// file. Every segment lies inside the record.
void CheckIndexes(const IsamFileSpec& set, bool huge, int count) {
  ASSERT_EQ(set.indexCount, count);
  EXPECT_EQ(set.dataFileMode, 0x0003);
  EXPECT_EQ(set.indexFileMode, 0x0003);
  EXPECT_EQ(set.indexExtendSize, 16384);
  EXPECT_EQ(set.fileName, nullptr);
  for (int i = 0; i < set.indexCount; ++i) {
    const IsamIndexSpec& index = set.indexes[i];
    SCOPED_TRACE(index.indexName);
    const int suffix = index.duplicates ? (huge ? 8 : 4) : 0;
    EXPECT_EQ(index.keyLength, SegmentBytes(index) + suffix);
    for (int s = 0; s < index.segmentCount; ++s) {
      EXPECT_LE(index.segments[s].offset + index.segments[s].length, set.recordLength);
    }
  }
}

TEST(TableDefinitions, KeyLengthsMatchTheirSegments) {
  for (const Expected& e : kExpected) {
    SCOPED_TRACE(e.table);
    const TableDefinition* d = FindTableDefinition(e.table);
    EXPECT_EQ(d->oldSet->recordLength, e.oldLength);
    EXPECT_EQ(d->newSet->recordLength, e.newLength);
    EXPECT_LE(d->oldSet->recordLength, kMaxOldRecordLength);  // the walk's buffers
    EXPECT_LE(d->newSet->recordLength, kMaxNewRecordLength);
    CheckIndexes(*d->oldSet, false, e.oldIndexes);
    CheckIndexes(*d->newSet, d->ownCreateBlocks, e.newIndexes);
  }
  // Only CPT and Doctor are made with the engine's default blocks.
  for (const Expected& e : kExpected) {
    const bool ordinary = std::string(e.table) == "CPT" || std::string(e.table) == "Doctor";
    EXPECT_EQ(FindTableDefinition(e.table)->ownCreateBlocks, !ordinary) << e.table;
  }
}

std::vector<std::string> Names(const char* table) {
  std::vector<std::string> names;
  for (const FieldSpec* f = FindTableDefinition(table)->newSchema; f->fieldName != nullptr; ++f) {
    names.emplace_back(f->fieldName);
  }
  return names;
}

int CountOf(const std::vector<std::string>& names, const std::string& name) {
  return static_cast<int>(std::count(names.begin(), names.end(), name));
}

TEST(TableDefinitions, NamesAreKeptExactlyWithTheirDuplicatesAndGaps) {
  EXPECT_EQ(CountOf(Names("Bill"), "_Reserved1"), 2);
  EXPECT_EQ(CountOf(Names("Bill"), "Reserved5"), 1);
  EXPECT_EQ(CountOf(Names("Patient"), "_Reserved4"), 2);
  EXPECT_EQ(CountOf(Names("Appointment"), "_Reserved5"), 0);
  EXPECT_EQ(CountOf(Names("Appointment"), "_Reserved6"), 1);
  EXPECT_EQ(CountOf(Names("CPT"), "]Revenue Code"), 1);
  EXPECT_EQ(CountOf(Names("Condition"), "FirsConsulted"), 1);
  EXPECT_EQ(CountOf(Names("Account"), "]CPT Code"), 1);
  EXPECT_EQ(Names("PatientComments")[1], "SerialID");
  EXPECT_EQ(Names("PatientCase")[45], "]Deductible1");
  EXPECT_EQ(Names("PatientCase")[92], "_PadGuarantor8");
}

// What each table's conversion does besides its layouts, as the log and the
// new sets show it: the two log lines, an archive's skip, the copied
// transaction types, the conditions, the set kept open for a later table.
TEST(TableDefinitions, MessagesAndStepsOfEachTable) {
  struct Steps {
    const char* table;
    const char* start;
    const char* end;
    bool archive;
    bool transactionTypes;
    std::vector<std::pair<int, std::string>> conditions;
    bool keptOpen;
  };
  // clang-format off
  const Steps expected[] = {
      {"Account", "Converting accounts...", "DONE converting accounts...", false, true, {{3, "BillID == 0"}}, false},
      {"AccountArchive", "Converting account archive...", "DONE converting account archive...", true, true,
       {{3, "BillID == 0"}}, false},
      {"Appointment", "Converting Appointments...", "DONE converting Appointments...", false, false, {}, false},
      {"AppointmentArchive", "Converting Appointment Archive...", "DONE converting Appointment Archive...", true,
       false, {}, false},
      {"Bill", "Converting Bills...", "DONE converting Bills...", false, false, {}, false},
      {"BillArchive", "Converting Bill Archive...", "DONE converting Bill Archive...", true, false, {}, false},
      {"Condition", "Converting Conditions...", "DONE converting Conditions...", false, false, {}, false},
      {"CPT", "Converting CPTs...", "DONE converting CPTs...", false, false, {}, false},
      {"Doctor", "Converting Doctors...", "DONE converting Doctors...", false, false, {{3, "!Inactive"}}, false},
      {"EHR", "Converting EHR History files...", "DONE converting EHR History...", false, false, {}, false},
      {"Patient", "Converting Patients...", "DONE converting Patients...", false, false,
       {{8, "(!(Inactive && (Balance == 0.0)))"}}, false},
      {"PatientComments", "Converting PatientComments...", "DONE converting PatientComments...", false, false,
       {{1, "SerialID != 0"}, {2, "Type == 2"}, {3, "Type == 3"}, {4, "Type == 4"}, {5, "Type == 5"},
        {6, "Type == 6"}, {7, "Type == 7"}, {8, "Type == 8"}}, true},
      {"PatientCase", "Converting PatientCases...", "DONE converting PatientCases...", false, false, {}, false},
  };
  // clang-format on
  ASSERT_EQ(AllTableDefinitions().size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const Steps& e = expected[i];
    SCOPED_TRACE(e.table);
    const TableDefinition& d = *AllTableDefinitions()[i];
    EXPECT_STREQ(d.table, e.table);
    EXPECT_STREQ(d.startMessage, e.start);
    EXPECT_STREQ(d.endMessage, e.end);
    EXPECT_EQ(d.archive, e.archive);
    EXPECT_EQ(d.transactionTypes, e.transactionTypes);
    std::vector<std::pair<int, std::string>> conditions;
    for (const IndexConditionSpec& c : d.conditions) conditions.emplace_back(c.index, c.text);
    EXPECT_EQ(conditions, e.conditions);
    EXPECT_EQ(d.keptOpenNewSet != nullptr, e.keptOpen);
    // Only PatientComments adds its records as read.
    EXPECT_EQ(AddsRecordsAsRead(d), std::string(e.table) == "PatientComments");
  }
}

// The set PatientComments leaves open for PatientCase is the calling
// thread's (the same table of two folders converts side by side), and the
// step that leaves it open runs on the same thread as the next one.
TEST(TableDefinitions, TheSetLeftOpenBelongsToTheThreadAndTheNextStepSharesIt) {
  const TableDefinition* comments = FindTableDefinition("PatientComments");
  ASSERT_NE(comments, nullptr);
  ASSERT_NE(comments->keptOpenNewSet, nullptr);
  FileSetSlot* mine = &comments->keptOpenNewSet();
  FileSetSlot* other = nullptr;
  std::thread([&] { other = &comments->keptOpenNewSet(); }).join();
  EXPECT_EQ(&comments->keptOpenNewSet(), mine);
  EXPECT_NE(other, mine);
  for (const TableStep& step : AllTableSteps()) {
    EXPECT_EQ(step.sharesNext, std::string(step.table) == "PatientComments") << step.table;
  }
  EXPECT_EQ(std::string(AllTableSteps().back().table), "PatientCase");
}

TEST(TableDefinitions, AppointmentScheduledKeyUsesOffsetTwenty) {
  const IsamIndexSpec& index = FindTableDefinition("Appointment")->newSet->indexes[2];
  EXPECT_STREQ(index.indexName, "DateScheduledKey");
  ASSERT_EQ(index.segmentCount, 1);
  EXPECT_EQ(index.segments[0].offset, 20);
}

// Each table's compiled moves make the same new record as ApplyMoves over
// its list, for records whose texts end anywhere: the compiled form over the
// tables' own lists (field widths, overlapping words, texts at the end of a
// record).
TEST(TableDefinitions, CompiledMovesMakeTheSameRecordsAsTheTablesMoves) {
  std::mt19937 random(17);
  for (const TableDefinition* d : AllTableDefinitions()) {
    SCOPED_TRACE(d->table);
    if (d->moves.run == nullptr) {
      EXPECT_TRUE(d->moves.list.empty());
      continue;
    }
    for (int round = 0; round < 200; ++round) {
      std::vector<std::uint8_t> oldRecord(d->oldSet->recordLength);
      for (std::uint8_t& b : oldRecord) b = static_cast<std::uint8_t>(random() % 8 == 0 ? 0 : random());
      std::vector<std::uint8_t> expected(d->newSet->recordLength);
      for (std::uint8_t& b : expected) b = static_cast<std::uint8_t>(random());
      std::vector<std::uint8_t> compiled = expected;
      ApplyMoves(d->moves.list, oldRecord, expected);
      d->moves.run(oldRecord, compiled);
      ASSERT_EQ(compiled, expected) << "round " << round;
    }
  }
}

}  // namespace
