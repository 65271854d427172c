// The block cache of files held alone changes when the bytes reach the disk,
// never which bytes: a sample folder converted with the cache off, with a
// cache of a few blocks (a write-back on almost every transfer) and with the
// default cache ends up byte for byte the same in every file.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "convert/progress.h"
#include "convert/run.h"
#include "convert/tables.h"
#include "isam/instance.h"
#include "isam/isam.h"
#include "storage/block_cache.h"
#include "storage/files.h"
#include "tools/db2sample/sample_database.h"

namespace fs = std::filesystem;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr int kRecords = 600;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr int kRecords = 600;
#else
constexpr int kRecords = 3000;
#endif
#else
constexpr int kRecords = 3000;
#endif

std::uint32_t FixedTime() { return 1'700'000'000u; }

// Every file below `root` but the status logs, by relative path; a file in
// a backup folder "DB2BACKUP/<run start>/" counts as in "DB2BACKUP/" (the
// runs start at other times).
std::map<std::string, std::string> Files(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file() || e.path().extension() == ".LOG") continue;
    std::ifstream in(e.path(), std::ios::binary);
    fs::path name = fs::relative(e.path(), root);
    if (name.parent_path().parent_path().filename() == "DB2BACKUP") {
      name = name.parent_path().parent_path() / name.filename();
    }
    files[name.string()] = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return files;
}

// Converts `folder` in a child process whose engine caches at most
// `cacheBytes` per instance. Each child starts from the parent's state, so
// all of them number their new files alike; the clock is pinned.
bool ConvertInChild(const fs::path& folder, std::size_t cacheBytes) {
  const pid_t child = fork();
  if (child == 0) {
    isam::StopAndUnregister();
    storage::SetBlockCacheLimit(cacheBytes);
    storage::SetFileClock(&FixedTime);
    SetConversionSteps(AllTableSteps());
    // The registry was set up by the parent.
    const EngineCalls engine{[](int, int) -> IsamError { return 0; }, &StartIsam, &StopIsam,
                             &SetIsamLockMode};
    MemoryProgress progress;
    const ScopedProgressSink sink(&progress);
    const bool ok = chdir(folder.c_str()) == 0 && RunConversion(engine);
    if (!ok) std::fprintf(stderr, "%s\n", progress.LogText().c_str());
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(BlockCacheIdentity, ConvertedFilesAreTheSameWithAndWithoutTheCache) {
  char pattern[] = "/tmp/cache_identity_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  const fs::path previous = fs::current_path();
  fs::current_path(dir);
  InitInstanceRegistry(0, 3);
  ASSERT_EQ(StartIsam(6, 250, 8), 0);
  SetIsamLockMode(5);
  std::string error;
  ASSERT_TRUE(sample::WriteSampleDatabase({"old", kRecords, 1, 5, true}, nullptr, error)) << error;

  const std::vector<std::size_t> limits{0, 16 * 1024, storage::BlockCacheLimit()};
  std::vector<std::map<std::string, std::string>> results;
  for (std::size_t limit : limits) {
    const fs::path run = dir / ("run-" + std::to_string(limit));
    fs::copy(dir / "old", run, fs::copy_options::recursive);
    EXPECT_TRUE(ConvertInChild(run, limit)) << "cache of " << limit << " bytes";
    results.push_back(Files(run));
  }
  // The conversion did take place: every table was replaced by its new
  // layout, and its old files kept beside in the backup folder.
  const std::map<std::string, std::string> old = Files(dir / "old");
  ASSERT_EQ(results[0].size(), 2 * old.size());
  EXPECT_TRUE(results[0].at("Account.idx") != old.at("Account.idx"));
  EXPECT_TRUE(results[0].at("NORTH.FAC/Patient.dat") != old.at("NORTH.FAC/Patient.dat"));
  EXPECT_TRUE(results[0].at("NORTH.FAC/DB2BACKUP/Patient.dat") == old.at("NORTH.FAC/Patient.dat"));

  for (std::size_t k = 1; k < results.size(); ++k) {
    SCOPED_TRACE("cache of " + std::to_string(limits[k]) + " bytes");
    ASSERT_EQ(results[k].size(), results[0].size());
    for (const auto& [name, bytes] : results[0]) {
      ASSERT_EQ(results[k].count(name), 1u) << name;
      const std::string& other = results[k].at(name);
      EXPECT_EQ(other.size(), bytes.size()) << name;
      const auto diff = std::mismatch(bytes.begin(), bytes.end(), other.begin(), other.end());
      EXPECT_TRUE(diff.first == bytes.end() && diff.second == other.end())
          << name << " differs first at offset " << (diff.first - bytes.begin());
    }
  }

  isam::StopAndUnregister();
  fs::current_path(previous);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
