// The converter on a disk that has too little room for a folder's new
// tables: the preloaded library of app/kill_shim/ makes statvfs report the
// free space the test chooses.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/converter_runs.h"
#include "app/test_files.h"

#if defined(DB2CONVERT_PATH) && defined(DB2_KILL_SHIM_PATH)

namespace fs = std::filesystem;

namespace {

using converter_runs::Differences;
using converter_runs::ReadTree;
using converter_runs::RunResult;

class FreeSpaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    root_ = scratch_.path();
    std::string error;
    ASSERT_TRUE(converter_runs::WriteSmallSample(root_ / "tree", error)) << error;
  }
  RunResult Run(const std::string& freeBytes) {
    return converter_runs::WaitConverter(
        converter_runs::StartConverter(DB2CONVERT_PATH, root_ / "tree", root_ / "out.txt",
                                       {"DB2_FREE_BYTES=" + freeBytes}, DB2_KILL_SHIM_PATH, {"--jobs", "1"}));
  }
  app_test::TempFolder scratch_;
  fs::path root_;
};

TEST_F(FreeSpaceTest, FolderWithoutRoomForItsNewTablesIsRefusedBeforeAnythingStarts) {
  const converter_runs::Tree before = ReadTree(root_ / "tree", false);

  const RunResult refused = Run("100000");

  EXPECT_EQ(refused.exitCode, 1) << refused.out;
  const std::string line = "\nNot enough free space for " + (root_ / "tree").string() + ": ";
  const std::size_t at = refused.out.find(line);
  ASSERT_NE(at, std::string::npos) << refused.out;
  // Rounded down to whole blocks of the file system.
  EXPECT_NE(refused.out.find(" MiB needed, 9", at), std::string::npos) << refused.out;
  EXPECT_NE(refused.out.find(" KiB free\n", at), std::string::npos) << refused.out;
  EXPECT_NE(refused.out.find("IMPORT FAILED"), std::string::npos);
  // No table was begun: nothing of the tree changed, no "_T" file exists.
  EXPECT_EQ(refused.out.find("Converting"), std::string::npos) << refused.out;
  EXPECT_EQ(Differences(ReadTree(root_ / "tree", false), before), "");

  // With room, the same tree converts.
  const RunResult converted = Run("100000000000");
  EXPECT_EQ(converted.exitCode, 0) << converted.out;
}

}  // namespace

#endif
