// Test support: a small file set in huge files (8-byte positions) with three
// indexes, written through the engine's public calls. Record layout (32
// bytes): byte 0 a flag, 4..7 a unique serial (the engine numbers it), 16..19
// a date, 20..31 a name. The serial index is unique; the date and name
// indexes take duplicates, the name index only under "Flag == 0". A walk from
// the first record deletes some records, so the delete stack is not empty.
// The engine must be started and the current folder the set's folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "isam/isam.h"
#include "platform/le.h"

namespace isam::testing {

struct SampleSetShape {
  const char* fileName;
  int records;
  int flagEvery;           // records i with i % flagEvery == 0 carry flag 1
  std::uint32_t dateBase;  // the date is dateBase + i % dateSpread
  int dateSpread;
  const char* nameFormat;  // printf form of the name, of (i * 7919) % nameSpread
  int nameSpread;
  int walked;       // records walked from the first one ...
  int deleteEvery;  // ... deleting those with step % deleteEvery == deleteAt
  int deleteAt;
  bool withResource;  // a 40-byte resource (type 99999, number 100) after the records
};

inline void BuildSampleSet(const SampleSetShape& shape) {
  const KeySegmentSpec serial[] = {{4, 4, 3}};
  const KeySegmentSpec date[] = {{16, 4, 1}};
  const KeySegmentSpec name[] = {{20, 12, 0}};
  const IsamIndexSpec indexes[] = {
      {4, 0, 0, 0, 0, 1, serial, "SerialKey", nullptr, nullptr, nullptr},
      {12, 0, 1, 0, 0, 1, date, "DateKey", nullptr, nullptr, nullptr},
      {20, 0, 1, 0, 0, 1, name, "NameKey", nullptr, nullptr, nullptr},
  };
  IsamFileSpec spec;
  spec.fileName = shape.fileName;
  spec.recordLength = 32;
  spec.dataExtendSize = 1024;
  spec.dataFileMode = 3;
  spec.indexCount = 3;
  spec.indexExtendSize = 4096;
  spec.indexFileMode = 3;
  spec.indexes = indexes;
  const storage::ExtCreateBlock blocks[2] = {{.xmode = 0x40, .extensionSize = 65536},
                                             {.xmode = 0x40, .extensionSize = 32768}};
  ASSERT_EQ(CreateIsamFiles(&spec, nullptr, nullptr, blocks), 0);
  FieldSpec fields[5];
  const char* names[] = {"Flag", "SerialID", "Amount", "Date", "Name"};
  const std::int16_t types[] = {51, 59, 103, 75, 144};
  for (int i = 0; i < 5; ++i) {
    fields[i].fieldName = names[i];
    fields[i].fieldType = types[i];
  }
  fields[4].fieldLength = 12;
  ASSERT_EQ(PutRecordSchema(spec.openFileNumber, fields, 5), 0);
  ASSERT_EQ(SetIndexCondition(static_cast<std::int16_t>(spec.openFileNumber + 3), "Flag == 0"), 0);
  std::vector<std::uint8_t> r(32);
  for (int i = 0; i < shape.records; ++i) {
    std::fill(r.begin(), r.end(), 0);
    r[0] = i % shape.flagEvery == 0 ? 1 : 0;
    le::Store32(r.data() + 16, shape.dateBase + static_cast<std::uint32_t>(i % shape.dateSpread));
    std::snprintf(reinterpret_cast<char*>(r.data() + 20), 12, shape.nameFormat,
                  (i * 7919) % shape.nameSpread);
    ASSERT_EQ(AddIsamRecord(spec.openFileNumber, r.data()), 0);
  }
  if (shape.withResource) {
    std::vector<std::uint8_t> resource(40, 0);
    le::Store32(resource.data(), 99999);
    le::Store32(resource.data() + 4, 100);
    ASSERT_EQ(AddResource(spec.openFileNumber, resource.data(), 40), 0);
  }
  ASSERT_EQ(FirstIsamRecord(spec.openFileNumber, r.data()), 0);
  for (int i = 0; i < shape.walked; ++i) {
    if (i % shape.deleteEvery == shape.deleteAt) {
      ASSERT_EQ(DeleteIsamRecord(spec.openFileNumber), 0);
    }
    ASSERT_EQ(NextIsamRecord(spec.openFileNumber, r.data()), 0);
  }
  ASSERT_EQ(CloseIsamFiles(&spec), 0);
}

}  // namespace isam::testing
