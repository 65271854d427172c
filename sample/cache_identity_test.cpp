// The block cache of files held alone changes when the bytes reach the disk,
// never which bytes: a sample folder converted with the cache off, with a
// cache of a few blocks (a write-back on almost every transfer) and with the
// default cache ends up byte for byte the same in every file. So does a
// folder whose tables and facility folders convert side by side, but for
// the creation counter (uniqid) in the headers: it numbers the files in the
// order they were created, which side by side is the order in which the
// threads came to it; it still differs from file to file.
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
#include "sample/sample_database.h"
#include "storage/block_cache.h"
#include "storage/files.h"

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
    // A backup's manifest holds the new files' checksums, which cover their
    // creation counters: the kill and power-loss tests check it instead.
    if (!e.is_regular_file() || e.path().extension() == ".LOG" || e.path().filename() == "MANIFEST") continue;
    std::ifstream in(e.path(), std::ios::binary);
    fs::path name = fs::relative(e.path(), root);
    if (name.parent_path().parent_path().filename() == "DB2BACKUP") {
      name = name.parent_path().parent_path() / name.filename();
    }
    files[name.string()] = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return files;
}

// The creation counter of each header of a table file (the data file's,
// the index file's and its members' at 512-byte steps).
std::vector<std::size_t> UniqidPlaces(const std::string& name, const std::string& bytes) {
  std::size_t headers = 1;
  if (name.ends_with(".idx") && bytes.size() >= 70) {
    headers += static_cast<std::uint8_t>(bytes[68]) |
               static_cast<std::size_t>(static_cast<std::uint8_t>(bytes[69])) << 8;
  }
  std::vector<std::size_t> places;
  for (std::size_t k = 0; k < headers && 512 * k + 36 <= bytes.size(); ++k) places.push_back(512 * k + 32);
  return places;
}

std::uint32_t U32At(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i)
    v = v << 8 | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
  return v;
}

// The files with their creation counters cleared.
std::map<std::string, std::string> WithoutUniqid(std::map<std::string, std::string> files) {
  for (auto& [name, bytes] : files) {
    for (std::size_t at : UniqidPlaces(name, bytes)) bytes.replace(at, 4, 4, '\0');
  }
  return files;
}

// Converts `folder` in a child process whose engine instances cache at most
// `cacheBytes` together (the run's memory, as --memory gives it), with
// `jobs` tables side by side. Each child starts
// from the parent's state, so all of them number their new files alike
// (one job); the clock is pinned.
bool ConvertInChild(const fs::path& folder, std::size_t cacheBytes, int jobs) {
  const pid_t child = fork();
  if (child == 0) {
    isam::StopAndUnregister();
    storage::SetFileClock(&FixedTime);
    // The registry was set up by the parent.
    RunOptions options;
    options.engine = {[](int, int) -> IsamError { return 0; }, &StartIsam, &StopIsam, &SetIsamLockMode};
    options.steps = AllTableSteps();
    options.jobs = jobs;
    options.memory = cacheBytes;
    MemoryProgress progress;
    const ScopedProgressSink sink(&progress);
    const bool ok = chdir(folder.c_str()) == 0 && RunConversion(options);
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
  InitInstanceRegistry(16, 3);  // room for the instances of several jobs
  ASSERT_EQ(StartIsam(6, 250, 8), 0);
  SetIsamLockMode(5);
  std::string error;
  ASSERT_TRUE(sample::WriteSampleDatabase({"old", kRecords, 2, 5, true}, nullptr, error)) << error;

  struct Run {
    std::size_t cacheBytes;
    int jobs;
  };
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  // From no cache at all through 8 MiB and the default to a budget beyond
  // the machine (the caches then reserve what the system grants).
  const std::vector<Run> runs{{0, 1},
                              {16 * 1024, 1},
                              {8 * kMiB, 1},
                              {storage::DefaultBlockCacheLimit(), 1},
                              {1024 * kMiB, 1},
                              {64 * 1024 * kMiB, 1},
                              {storage::DefaultBlockCacheLimit(), 4},
                              {1024 * kMiB, 4},
                              {8 * kMiB, 3},
                              {16 * 1024, 3}};
  std::vector<std::map<std::string, std::string>> results;
  for (const Run& r : runs) {
    const fs::path run = dir / ("run-" + std::to_string(results.size()));
    fs::copy(dir / "old", run, fs::copy_options::recursive);
    EXPECT_TRUE(ConvertInChild(run, r.cacheBytes, r.jobs))
        << "cache of " << r.cacheBytes << " bytes, jobs " << r.jobs;
    results.push_back(Files(run));
  }
  // The conversion did take place: every table was replaced by its new
  // layout, and its old files kept beside in the backup folder.
  const std::map<std::string, std::string> old = Files(dir / "old");
  ASSERT_EQ(results[0].size(), 2 * old.size());
  EXPECT_TRUE(results[0].at("Account.idx") != old.at("Account.idx"));
  EXPECT_TRUE(results[0].at("NORTH.FAC/Patient.dat") != old.at("NORTH.FAC/Patient.dat"));
  EXPECT_TRUE(results[0].at("NORTH.FAC/DB2BACKUP/Patient.dat") == old.at("NORTH.FAC/Patient.dat"));

  // Side by side, every file still has a creation counter of its own.
  for (std::size_t k = 0; k < results.size(); ++k) {
    std::map<std::uint32_t, std::string> owners;
    for (const auto& [name, bytes] : results[k]) {
      if (!name.ends_with(".dat") && !name.ends_with(".idx")) continue;
      const std::uint32_t id = U32At(bytes, 32);
      EXPECT_NE(id, 0u) << name;
      for (std::size_t at : UniqidPlaces(name, bytes))
        EXPECT_EQ(U32At(bytes, at), id) << name << " at " << at;
      const auto [it, fresh] = owners.emplace(id, name);
      EXPECT_TRUE(fresh) << name << " and " << it->second << " share uniqid " << id << " (jobs "
                         << runs[k].jobs << ")";
    }
  }

  const std::map<std::string, std::string> first = WithoutUniqid(results[0]);
  for (std::size_t k = 1; k < results.size(); ++k) {
    SCOPED_TRACE("cache of " + std::to_string(runs[k].cacheBytes) + " bytes, jobs " +
                 std::to_string(runs[k].jobs));
    ASSERT_EQ(results[k].size(), results[0].size());
    // One job: the very same bytes; several: the same but for the counter.
    const std::map<std::string, std::string> other_files =
        runs[k].jobs == 1 ? results[k] : WithoutUniqid(results[k]);
    const std::map<std::string, std::string>& base = runs[k].jobs == 1 ? results[0] : first;
    for (const auto& [name, bytes] : base) {
      ASSERT_EQ(other_files.count(name), 1u) << name;
      const std::string& other = other_files.at(name);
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
