// The old tables are only ever read: after a run, a failed run and a rerun,
// every old file is byte for byte and time stamp for time stamp the one the
// practice had, in its place or in the backup folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "app/converter_runs.h"
#include "app/test_files.h"

#if defined(DB2CONVERT_PATH)

namespace fs = std::filesystem;

namespace {

using converter_runs::ReadBytes;
using converter_runs::RunResult;

struct Kept {
  std::string bytes;
  fs::file_time_type written;
};

class OldFilesKeptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    root_ = scratch_.path();
    tree_ = root_ / "tree";
    std::string error;
    ASSERT_TRUE(converter_runs::WriteSmallSample(tree_, error)) << error;
    // As the practice application leaves them: opened shared (file mode
    // 0x0003 at offset 48), and written long ago.
    const auto longAgo = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
    for (const auto& entry : fs::recursive_directory_iterator(tree_)) {
      const std::string ext = entry.path().extension().string();
      if (!entry.is_regular_file() || (ext != ".dat" && ext != ".idx")) continue;
      std::string bytes = ReadBytes(entry.path());
      ASSERT_GT(bytes.size(), 50u);
      bytes[48] = 0x03;
      bytes[49] = 0x00;
      ASSERT_TRUE(converter_runs::WriteBytes(entry.path(), bytes));
      fs::last_write_time(entry.path(), longAgo);
      original_[fs::relative(entry.path(), tree_).string()] = Kept{bytes, fs::last_write_time(entry.path())};
    }
    ASSERT_GT(original_.size(), 70u);
  }

  RunResult Run() {
    return converter_runs::WaitConverter(
        converter_runs::StartConverter(DB2CONVERT_PATH, tree_, root_ / "out.txt", {}, "", {"--jobs", "1"}));
  }

  // `relative` as it is now at `path`: its bytes and time stamp unchanged.
  void ExpectKept(const std::string& relative, const fs::path& path) {
    ASSERT_TRUE(fs::is_regular_file(path)) << path;
    const Kept& old = original_.at(relative);
    EXPECT_TRUE(ReadBytes(path) == old.bytes) << path;
    EXPECT_EQ(fs::last_write_time(path), old.written) << path;
  }

  app_test::TempFolder scratch_;
  fs::path root_;
  fs::path tree_;
  std::map<std::string, Kept> original_;
};

TEST_F(OldFilesKeptTest, EveryOldFileIsKeptAsItWasThroughAFailedRunAndTheRerun) {
  // The data folder fails at Doctor, after eight tables were read.
  const fs::path doctorIndex = tree_ / "Doctor.idx";
  fs::rename(doctorIndex, root_ / "Doctor.idx");

  const RunResult failed = Run();

  ASSERT_EQ(failed.exitCode, 1) << failed.out;
  EXPECT_NE(failed.out.find("DONE converting CPTs..."), std::string::npos) << failed.out;
  for (const auto& [relative, kept] : original_) {
    if (relative != "Doctor.idx") ExpectKept(relative, tree_ / relative);
  }

  fs::rename(root_ / "Doctor.idx", doctorIndex);
  const RunResult rerun = Run();

  ASSERT_EQ(rerun.exitCode, 0) << rerun.out;
  for (const auto& [relative, kept] : original_) {
    const fs::path file(relative);
    const fs::path backup = tree_ / file.parent_path() / "DB2BACKUP";
    ASSERT_TRUE(fs::is_directory(backup)) << backup;
    const fs::path stampFolder = fs::directory_iterator(backup)->path();
    ExpectKept(relative, stampFolder / file.filename());
  }
}

}  // namespace

#endif
