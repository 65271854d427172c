// The index files of the fixture were written independently of this engine:
// every member of every one must pass the structural checker, walk in
// ascending key order with as many keys as actcnt says, and find each of
// its keys again.
#include <gtest/gtest.h>

#include <filesystem>

#include "index/index.h"
#include "index/test_support.h"

namespace idx::testing {
namespace {

class FixtureIndexTest : public EngineTest {};

TEST_F(FixtureIndexTest, EveryMemberOfEveryIndexFileIsSound) {
  const std::filesystem::path src = std::filesystem::path(DB2_FIXTURES_DIR) / "old-practice";
  int files = 0;
  int members = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(src)) {
    if (entry.path().extension() != ".idx") continue;
    std::filesystem::copy_file(entry.path(), dir_ + "/f.idx",
                               std::filesystem::copy_options::overwrite_existing);
    SCOPED_TRACE(entry.path().string());
    ASSERT_EQ(storage::OpenFile(10, "f.idx", 0x0002), 0);
    name_ = "f.idx";
    const int count = storage::GetControlBlock(10)->header.mbrcnt();
    for (int k = 0; k <= count; ++k) {
      file_ = 10 + k;
      storage::HeaderImage& h = Header();
      shape_ = {h.IsHuge(), h.keylen(), h.dupmod(), h.kcmprs()};
      SCOPED_TRACE(ShapeName(shape_) + " member " + std::to_string(k));
      Model model;
      Bytes key(static_cast<std::size_t>(shape_.keylen));
      Bytes prev;
      for (std::uint64_t p = FirstKey(file_, key.data()); p != 0; p = NextKey(file_, key.data())) {
        ASSERT_TRUE(prev.empty() || CompareBytes(prev, key) < 0);
        model[key] = p;
        prev = key;
      }
      ASSERT_EQ(storage::Core().errorCode, 0);
      EXPECT_EQ(CheckTree(*this, model), "");
      for (const auto& [k2, p] : model) {
        EXPECT_EQ(FindKey(file_, k2.data(), FindMode::kEqual, nullptr), p);
      }
      ++members;
    }
    ASSERT_EQ(storage::CloseFile(10), 0);
    ++files;
  }
  EXPECT_GE(files, 26);
  EXPECT_GT(members, files);
}

}  // namespace
}  // namespace idx::testing
