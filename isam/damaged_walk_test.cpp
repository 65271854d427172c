// A damaged old data file read in physical order: the walk stops with the
// storage layer's error after the records before the damage, never with
// "no more records", which would pass for a completely read table.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "isam/file_sets.h"
#include "isam/instance.h"
#include "isam/isam_test_env.h"
#include "isam/record_ops.h"
#include "platform/le.h"
#include "storage/errors.h"

namespace isam {
namespace {

using Bytes = std::vector<std::uint8_t>;

class DamagedWalkTest : public testing::EngineTest {
 protected:
  // A set of 32-byte records without indexes, like an old table read only
  // in physical order.
  IsamFileSpec Spec(const char* name) { return testing::SmallSetSpec(name, 32, nullptr, 0, 3, 1024); }
  static Bytes Record(std::uint32_t id) {
    Bytes r(32, 'x');
    le::Store32(r.data() + 8, id);
    return r;
  }
};

TEST_F(DamagedWalkTest, ResourceOfBadLengthFailsTheWalk) {
  struct Case {
    const char* what;
    std::uint32_t allocated;
  };
  for (const Case& c : {Case{"one slot, shorter than its data", 32}, Case{"zero", 0},
                        Case{"not whole slots", 3970}, Case{"beyond the logical end", 64000}}) {
    SCOPED_TRACE(c.what);
    IsamFileSpec spec = Spec("Old");
    ASSERT_EQ(CreateIsamFiles(&spec), 0);
    Bytes r = Record(1);
    ASSERT_EQ(AddIsamRecord(spec.openFileNumber, r.data()), 0);
    Bytes resource(3932, 0);
    le::Store32(resource.data(), 99999);
    le::Store32(resource.data() + 4, 100);
    ASSERT_EQ(AddResource(spec.openFileNumber, resource.data(), 3932), 0);
    const std::uint64_t at = GetResource(spec.openFileNumber, resource.data(), resource.data(), 3932, 2);
    ASSERT_NE(at, 0u);
    r = Record(2);
    ASSERT_EQ(AddIsamRecord(spec.openFileNumber, r.data()), 0);
    ASSERT_EQ(CloseIsamFiles(&spec), 0);
    {
      std::fstream f("Old.dat", std::ios::in | std::ios::out | std::ios::binary);
      char length[4];
      le::Store32(reinterpret_cast<std::uint8_t*>(length), c.allocated);
      f.seekp(static_cast<std::streamoff>(at + 2));
      f.write(length, 4);
    }
    IsamFileSpec again = Spec("Old");
    ASSERT_EQ(OpenIFile(&again), 0);
    Bytes got(32);
    ASSERT_EQ(FirstIsamRecord(again.openFileNumber, got.data()), 0);
    EXPECT_EQ(le::Load32(got.data() + 8), 1u);
    EXPECT_EQ(NextIsamRecord(again.openFileNumber, got.data()), kErrNoResourceMarker);
    EXPECT_EQ(IsamErrorFile(), again.openFileNumber);
    ASSERT_EQ(CloseIsamFiles(&again), 0);
    std::filesystem::remove("Old.dat");
    std::filesystem::remove("Old.idx");
  }
}

// A header whose record length differs from the set's: the caller's buffers
// are of the set's length, so the open refuses the file (608) with a
// status-log line instead of reading records past their end. A spec without
// a record length (tools that read any set) takes the file's.
TEST_F(DamagedWalkTest, RecordLengthOtherThanTheSetsIsRefused) {
  IsamFileSpec spec = Spec("Len");
  ASSERT_EQ(CreateIsamFiles(&spec), 0);
  Bytes r = Record(1);
  ASSERT_EQ(AddIsamRecord(spec.openFileNumber, r.data()), 0);
  ASSERT_EQ(CloseIsamFiles(&spec), 0);
  {
    std::fstream f("Len.dat", std::ios::in | std::ios::out | std::ios::binary);
    const char length[2] = {64, 0};
    f.seekp(44);  // datlen
    f.write(length, 2);
  }
  IsamFileSpec again = Spec("Len");
  EXPECT_EQ(OpenIFile(&again), kErrKeyAttributesDiffer);
  EXPECT_EQ(again.openFileNumber, -1);
  std::ifstream log("ISAMSTAT.LOG");
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\tRecord length 64 in the header, 32 expected: 608\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\tLen.dat\n"), std::string::npos);

  IsamFileSpec any = Spec("Len");
  any.recordLength = 0;
  ASSERT_EQ(OpenIFile(&any), 0);
  ASSERT_EQ(CloseIsamFiles(&any), 0);
}

}  // namespace
}  // namespace isam
