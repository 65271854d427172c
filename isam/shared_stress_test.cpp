// Several processes on one file set opened shared (mode 0x0003): K child
// processes (forked; on Windows the test program started again) add, delete and read records with seeded
// random interleavings for a bounded time; then the parent checks the whole set against what the children say
// they left behind.
//
//   every record a child added and did not delete is in the data file, with
//   its bytes, and in every index at its position; no index holds anything
//   else; the data file's and every member's active count is right; the
//   engine's verification finds nothing; no child saw an unexpected error;
//   nothing hung (a watchdog kills the children and fails).
//
// Short form by default (a few seconds per set). The long form takes its
// length from the environment:
//   DB2_STRESS_SECONDS  seconds of work per set (default 2)
//   DB2_STRESS_SEED     base seed (default: from the clock, printed)
//   DB2_STRESS_PROCS    number of children (default 4, at least 2)
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "index/index.h"
#include "isam/file_sets.h"
#include "isam/isam_tables.h"
#include "isam/isam_test_env.h"
#include "isam/record_ops.h"
#include "isam/verify.h"
#include "platform/le.h"
#include "storage/engine_core.h"
#include "storage/files.h"
#include "storage/header.h"
#include "storage/records.h"
#include "storage/resources.h"

namespace isam {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// 64-byte records: 0 'R', 4 sequence number of the child, 8 child number,
// 12 group (a small random number, many records share one), 16 version (how
// often the record was updated), 20..63 bytes derived from (child,
// sequence, group, version) so that a torn or foreign record shows.
//
// Besides its own records (groups below 37), each child adds records to a
// pool (groups from 100) that every child finds by key, updates (a new
// group and version: keys move in two indexes) and deletes, each under the
// record's lock (lock mode 2); and each child keeps a resource of its own
// that it updates and deletes, and reads the others' with the lock bit.
constexpr std::uint16_t kLength = 64;

// Index 0 unique (child, sequence), index 1 duplicates (group), index 2
// unique (sequence descending, child), index 3 unique (group, child,
// sequence): one index file, whose host header is index 0's member header,
// and three further members with headers of their own.
const KeySegmentSpec kChildSeq[] = {{8, 4, 1}, {4, 4, 1}};
const KeySegmentSpec kGroup[] = {{12, 4, 1}};
const KeySegmentSpec kSeqDown[] = {{4, 4, 1 | 0x10}, {8, 4, 1}};
const KeySegmentSpec kGroupChildSeq[] = {{12, 4, 1}, {8, 4, 1}, {4, 4, 1}};
constexpr int kIndexCount = 4;

long EnvNumber(const char* name, long fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return std::strtol(v, nullptr, 10);
}

void FillRecord(std::uint8_t* r, std::uint32_t child, std::uint32_t seq, std::uint32_t group,
                std::uint32_t version = 0) {
  std::memset(r, 0, kLength);
  r[0] = 'R';
  le::Store32(r + 4, seq);
  le::Store32(r + 8, child);
  le::Store32(r + 12, group);
  le::Store32(r + 16, version);
  for (std::uint32_t i = 20; i < kLength; ++i)
    r[i] = static_cast<std::uint8_t>(0x21 + (child * 31 + seq * 7 + group * 5 + version * 3 + i) % 90);
}

constexpr std::uint32_t kPoolGroup = 100;  // pool groups: 100 .. 110
constexpr std::uint32_t kResourceType = 7000;

// A child's resource image: type, number (the child), u32 length, then
// bytes derived from the child and the length.
Bytes ResourceImage(std::uint32_t child, std::uint32_t length) {
  Bytes image(length, 0);
  storage::StoreResourceKey(image.data(), kResourceType, child);
  le::Store32(image.data() + 8, length);
  for (std::uint32_t i = 12; i < length; ++i)
    image[i] = static_cast<std::uint8_t>((child * 7 + length + i) % 251);
  return image;
}

// A record as some child wrote it: its bytes agree with its own fields.
bool WellFormed(const std::uint8_t* r) {
  std::uint8_t expect[kLength];
  FillRecord(expect, le::Load32(r + 8), le::Load32(r + 4), le::Load32(r + 12), le::Load32(r + 16));
  return std::memcmp(expect, r, kLength) == 0;
}

void StoreBE32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

struct Live {
  std::uint32_t group = 0;
  std::uint64_t position = 0;
};

struct StressSet {
  IsamIndexSpec indexes[kIndexCount];
  IsamFileSpec spec;
  storage::ExtCreateBlock blocks[2];
  bool huge = false;

  explicit StressSet(bool hugeFiles) : huge(hugeFiles) {
    const std::uint16_t suffix = huge ? 8 : 4;
    indexes[0] = {8, 0, 0, 0, 0, 2, kChildSeq, "ChildSeq", nullptr, nullptr, nullptr};
    indexes[1] = {
        static_cast<std::uint16_t>(4 + suffix), 0, 1, 0, 0, 1, kGroup, "Group", nullptr, nullptr, nullptr};
    indexes[2] = {8, 0, 0, 0, 0, 2, kSeqDown, "SeqDown", nullptr, nullptr, nullptr};
    indexes[3] = {12, 0, 0, 0, 0, 3, kGroupChildSeq, "GroupChildSeq", nullptr, nullptr, nullptr};
    spec.fileName = "Stress";
    spec.recordLength = kLength;
    spec.dataExtendSize = 4096;
    spec.dataFileMode = 3;
    spec.indexCount = kIndexCount;
    spec.indexExtendSize = 8192;
    spec.indexFileMode = 3;
    spec.indexes = indexes;
    for (storage::ExtCreateBlock& b : blocks) {
      b.xmode = huge ? storage::kXmodeHuge : 0;
      b.extensionSize = 0x4000;
    }
  }
};

// What one child does, until `until`. Answers "" or the first unexpected
// thing it saw; `live` is what it leaves behind.
// What a child did to the pool: records it added there (sequence and
// position), and the pool records (child, sequence) it updated or deleted.
struct PoolLog {
  std::map<std::uint32_t, std::uint64_t> added;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> updated;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> deleted;
};

std::string ChildWork(StressSet& set, std::uint32_t child, std::uint32_t seed, Clock::time_point until,
                      std::map<std::uint32_t, Live>& live, PoolLog& pool, std::uint64_t& ops) {
  char text[200];
  std::int16_t d = set.spec.openFileNumber;
  std::mt19937 rng(seed);
  std::uint32_t nextSeq = 1;
  std::vector<std::uint32_t> seqs;  // the live sequence numbers, for picking one
  Bytes r(kLength);
  Bytes got(kLength);
  std::uint8_t key[16];
  std::uint8_t keyOut[1100];
  auto find = [&](std::uint32_t seq) {
    StoreBE32(key, child);
    StoreBE32(key + 4, seq);
    return idx::FindKey(d + 1, key, idx::FindMode::kEqual, keyOut);
  };
  while (Clock::now() < until) {
    ++ops;
    const auto dice = static_cast<unsigned>(rng() % 100);
    if (dice >= 84 && dice < 91) {
      // The pool: find a record by its group (index 1), then read it again,
      // update it or delete it, all under its lock.
      if (const IsamError e = SetIsamLockMode(2); e != 0) return "lock mode 2 answered " + std::to_string(e);
      if (rng() % 4 == 0) {
        const std::uint32_t seq = nextSeq++;
        FillRecord(r.data(), child, seq, kPoolGroup + static_cast<std::uint32_t>(rng() % 11));
        if (const IsamError e = AddIsamRecord(d, r.data()); e != 0) {
          std::snprintf(text, sizeof text, "pool add of %u/%u answered %d", child, seq, e);
          return text;
        }
        pool.added[seq] = find(seq);
      } else {
        std::uint8_t groupKey[4];
        StoreBE32(groupKey, kPoolGroup + static_cast<std::uint32_t>(rng() % 11));
        const IsamError e =
            FindIsamRecord(static_cast<std::int16_t>(d + 2), groupKey, 0, kFindGreaterEqual, got.data());
        if (e == 0) {
          const std::uint32_t owner = le::Load32(got.data() + 8);
          const std::uint32_t seq = le::Load32(got.data() + 4);
          const std::uint32_t group = le::Load32(got.data() + 12);
          const std::uint32_t version = le::Load32(got.data() + 16);
          if (!WellFormed(got.data()) || group < kPoolGroup) {
            std::snprintf(text, sizeof text, "a pool find read a record that is no pool record (%u/%u)",
                          owner, seq);
            return text;
          }
          const unsigned what = static_cast<unsigned>(rng() % 3);
          if (what == 0) {
            FillRecord(r.data(), owner, seq, kPoolGroup + static_cast<std::uint32_t>(rng() % 11),
                       version + 1);
            if (const IsamError u = UpdateIsamRecord(d, r.data()); u != 0) {
              std::snprintf(text, sizeof text, "update of pool record %u/%u answered %d (file %d)", owner,
                            seq, u, IsamErrorFile());
              return text;
            }
            pool.updated.push_back({owner, seq});
          } else if (what == 1) {
            if (const IsamError x = DeleteIsamRecord(d); x != 0) {
              std::snprintf(text, sizeof text, "delete of pool record %u/%u answered %d", owner, seq, x);
              return text;
            }
            pool.deleted.push_back({owner, seq});
          } else {
            Bytes again(kLength);
            if (const IsamError c = CurrentIsamRecord(d, again.data()); c != 0 || again != got) {
              std::snprintf(text, sizeof text, "pool record %u/%u read again under its lock answered %d",
                            owner, seq, c);
              return text;
            }
          }
        } else if (e != kErrNoMoreRecords) {
          std::snprintf(text, sizeof text, "a pool find answered %d", e);
          return text;
        }
      }
      if (const IsamError e = SetIsamLockMode(0); e != 0) return "lock mode 0 answered " + std::to_string(e);
      continue;
    }
    if (dice >= 91 && dice < 93) {
      // The resources: this child's own, added, updated or deleted; another
      // child's read with the lock bit and released again.
      Bytes rkey(8);
      Bytes buffer(4000);
      storage::StoreResourceKey(rkey.data(), kResourceType, child);
      const std::uint64_t mine = GetResource(d, rkey.data(), buffer.data(), 4000, 2);
      const auto length = static_cast<std::uint32_t>(12 + rng() % 3000);
      Bytes image = ResourceImage(child, length);
      IsamError e = 0;
      if (mine == 0) {
        e = AddResource(d, image.data(), static_cast<std::int32_t>(length));
      } else if (le::Load32(buffer.data() + 8) < 12 ||
                 !std::equal(buffer.begin(), buffer.begin() + le::Load32(buffer.data() + 8),
                             ResourceImage(child, le::Load32(buffer.data() + 8)).begin())) {
        return "the child's resource holds other bytes";
      } else if (rng() % 4 == 0) {
        e = DeleteIsamResource(d, rkey.data());
      } else {
        e = UpdateIsamResource(d, image.data(), static_cast<std::int32_t>(length));
      }
      if (e != 0) return "a resource change answered " + std::to_string(e);
      storage::StoreResourceKey(rkey.data(), kResourceType, 1 + static_cast<std::uint32_t>(rng() % 8));
      const std::uint64_t other = GetResource(d, rkey.data(), buffer.data(), 4000, 2 | 1);
      if (other != 0) {
        const std::uint32_t n = le::Load32(buffer.data() + 8);
        if (n < 12 || n > 4000 ||
            !std::equal(buffer.begin(), buffer.begin() + n,
                        ResourceImage(le::Load32(buffer.data() + 4), n).begin()))
          return "another child's resource holds other bytes";
        if (const IsamError u = ReleaseResourceLock(d, other); u != 0)
          return "ReleaseResourceLock answered " + std::to_string(u);
      }
      continue;
    }
    if (dice < 45 || seqs.empty()) {
      // Add. Bursts of adds make splits (and root splits) meet.
      const int burst = 1 + static_cast<int>(rng() % 8);
      for (int b = 0; b < burst; ++b) {
        const std::uint32_t seq = nextSeq++;
        const auto group = static_cast<std::uint32_t>(rng() % 37);
        FillRecord(r.data(), child, seq, group);
        const IsamError e = AddIsamRecord(d, r.data());
        if (e != 0) {
          std::snprintf(text, sizeof text, "add of %u/%u answered %d (file %d)", child, seq, e,
                        IsamErrorFile());
          return text;
        }
        const std::uint64_t pos = find(seq);
        if (pos == 0) {
          std::snprintf(text, sizeof text, "record %u/%u just added is not found (errorCode %d)", child, seq,
                        storage::Core().errorCode);
          return text;
        }
        live[seq] = Live{group, pos};
        seqs.push_back(seq);
      }
    } else if (dice < 68) {
      // Delete one of ours, found by its key.
      const std::size_t i = rng() % seqs.size();
      const std::uint32_t seq = seqs[i];
      const std::uint64_t pos = find(seq);
      if (pos != live[seq].position) {
        std::snprintf(text, sizeof text, "record %u/%u found at %llu, added at %llu", child, seq,
                      static_cast<unsigned long long>(pos),
                      static_cast<unsigned long long>(live[seq].position));
        return text;
      }
      Tables().entries[static_cast<std::size_t>(d)].currentPosition = pos;
      const IsamError e = DeleteIsamRecord(d);
      if (e != 0) {
        std::snprintf(text, sizeof text, "delete of %u/%u answered %d (file %d)", child, seq, e,
                      IsamErrorFile());
        return text;
      }
      live.erase(seq);
      seqs[i] = seqs.back();
      seqs.pop_back();
    } else if (dice < 82) {
      // Read one of ours by its key: found where it was added, with its bytes.
      const std::uint32_t seq = seqs[rng() % seqs.size()];
      const std::uint64_t pos = find(seq);
      if (pos != live[seq].position) {
        std::snprintf(text, sizeof text, "record %u/%u found at %llu (errorCode %d), added at %llu", child,
                      seq, static_cast<unsigned long long>(pos), storage::Core().errorCode,
                      static_cast<unsigned long long>(live[seq].position));
        return text;
      }
      if (const IsamError e = storage::ReadRecord(d, pos, got.data()); e != 0) {
        std::snprintf(text, sizeof text, "read of %u/%u answered %d", child, seq, e);
        return text;
      }
      FillRecord(r.data(), child, seq, live[seq].group);
      if (got != r) {
        std::snprintf(text, sizeof text, "record %u/%u at %llu holds other bytes", child, seq,
                      static_cast<unsigned long long>(pos));
        return text;
      }
    } else if (dice < 84) {
      // Close and open again while the others work: the open reads headers
      // that other processes are writing.
      if (const IsamError e = CloseIsamFiles(&set.spec); e != 0) {
        std::snprintf(text, sizeof text, "close answered %d", e);
        return text;
      }
      if (const IsamError e = OpenIFile(&set.spec); e != 0) {
        std::snprintf(text, sizeof text, "open answered %d (file %d)", e, IsamErrorFile());
        return text;
      }
      d = set.spec.openFileNumber;
    } else {
      // A short walk through everybody's records, in the order of one index
      // or physically: whatever is read is a whole record of some child.
      const std::int16_t file = static_cast<std::int16_t>(d + static_cast<int>(rng() % (kIndexCount + 1)));
      IsamError e = FirstIsamRecord(file, got.data());
      for (int n = 0; e == 0 && n < 20; ++n) {
        if (!WellFormed(got.data())) {
          std::snprintf(text, sizeof text, "a walk of file %d read a record that no child wrote", file);
          return text;
        }
        e = NextIsamRecord(file, got.data());
      }
      if (e != 0 && e != kErrNoMoreRecords) {
        std::snprintf(text, sizeof text, "a walk of file %d answered %d", file, e);
        return text;
      }
    }
  }
  return "";
}

std::string ResultName(std::uint32_t child) { return "result." + std::to_string(child); }

// In the child: open, wait for the start, work, close, write the result
// file (an error line or the live records), and end without running the
// parent's test machinery.
// `waitForStart` answers once all may start (false: no start signal).
template <typename WaitForStart>
[[noreturn]] void RunChild(StressSet& set, std::uint32_t child, std::uint32_t seed, WaitForStart waitForStart,
                           double seconds) {
  std::string failure;
  std::map<std::uint32_t, Live> live;
  PoolLog pool;
  std::uint64_t ops = 0;
  IsamError e = OpenIFile(&set.spec);
  if (!waitForStart()) failure = "no start signal";
  if (e != 0) {
    failure = "open answered " + std::to_string(e);
  } else if (failure.empty()) {
    const auto until = Clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    failure = ChildWork(set, child, seed, until, live, pool, ops);
    e = CloseIsamFiles(&set.spec);
    if (failure.empty() && e != 0) failure = "close answered " + std::to_string(e);
  }
  std::ofstream out(ResultName(child), std::ios::trunc);
  if (!failure.empty()) {
    out << "FAIL " << failure << "\n";
  } else {
    out << "OK " << ops << "\n";
    for (const auto& [seq, l] : live) out << "L " << seq << ' ' << l.group << ' ' << l.position << "\n";
    for (const auto& [seq, pos] : pool.added) out << "P " << seq << ' ' << pos << "\n";
    for (const auto& [owner, seq] : pool.updated) out << "U " << owner << ' ' << seq << "\n";
    for (const auto& [owner, seq] : pool.deleted) out << "D " << owner << ' ' << seq << "\n";
  }
  out.close();
  _exit(failure.empty() && out ? 0 : 1);
}

std::uint64_t ActiveCount(std::int16_t file) {
  const storage::FileControlBlock* fcb = storage::GetControlBlock(file);
  if (fcb == nullptr) return ~0ull;
  std::uint64_t n = fcb->header.actcnt();
  if (fcb->header.HasExtHeader()) n |= static_cast<std::uint64_t>(fcb->header.actcnt2()) << 32;
  return n;
}

#ifdef _WIN32
// On Windows a child is this test program started again on this test alone,
// told by the environment which child it is; it works in the parent's
// folder and starts once the file "go" is there.
constexpr char kChildVariable[] = "DB2_STRESS_CHILD";

[[noreturn]] void RunAsChild(bool huge, const std::filesystem::path& ownDir) {
  const auto child = static_cast<std::uint32_t>(EnvNumber(kChildVariable, 0));
  const auto seed = static_cast<std::uint32_t>(EnvNumber("DB2_STRESS_CHILD_SEED", 0));
  const double seconds = static_cast<double>(EnvNumber("DB2_STRESS_SECONDS", 2));
  const char* folder = std::getenv("DB2_STRESS_CHILD_DIR");
  std::error_code ec;
  std::filesystem::current_path(folder != nullptr ? folder : "", ec);
  std::filesystem::remove_all(ownDir, ec);
  StressSet set(huge);
  const auto until = Clock::now() + std::chrono::seconds(60);
  RunChild(
      set, child, seed,
      [until] {
        while (GetFileAttributesA("go") == INVALID_FILE_ATTRIBUTES) {
          if (Clock::now() > until) return false;
          Sleep(1);
        }
        return true;
      },
      seconds);
}

// Starts the children, lets them start together once all had time to open,
// and waits for them (a watchdog ends them with TerminateProcess); `status`
// gets each one's exit code.
void StartAndWaitForChildren(int children, std::uint32_t seed, double seconds,
                             const std::filesystem::path& dir, std::vector<int>& status) {
  wchar_t self[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(test->test_suite_name()) + "." + test->name();
  std::vector<PROCESS_INFORMATION> started;
  for (int c = 0; c < children; ++c) {
    SetEnvironmentVariableA(kChildVariable, std::to_string(c + 1).c_str());
    SetEnvironmentVariableA("DB2_STRESS_CHILD_SEED",
                            std::to_string(seed * 131u + static_cast<std::uint32_t>(c)).c_str());
    SetEnvironmentVariableA("DB2_STRESS_CHILD_DIR", dir.string().c_str());
    std::wstring command =
        L"\"" + std::wstring(self) + L"\" --gtest_filter=" + std::wstring(filter.begin(), filter.end());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION p{};
    const bool ok = CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                   &startup, &p) != 0;
    if (ok) started.push_back(p);
  }
  SetEnvironmentVariableA(kChildVariable, nullptr);
  ASSERT_EQ(started.size(), static_cast<std::size_t>(children));
  // Every child opens first; then all start together.
  Sleep(200);
  std::ofstream("go") << "g";
  const DWORD limit = static_cast<DWORD>(seconds * 1000) + 60000;
  const auto deadline = Clock::now() + std::chrono::milliseconds(limit);
  bool hung = false;
  for (const PROCESS_INFORMATION& p : started) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (WaitForSingleObject(p.hProcess, static_cast<DWORD>(std::max<long long>(0, left))) != WAIT_OBJECT_0) {
      hung = true;
    }
  }
  for (const PROCESS_INFORMATION& p : started) {
    DWORD code = 1;
    if (WaitForSingleObject(p.hProcess, 0) != WAIT_OBJECT_0) {
      TerminateProcess(p.hProcess, 9);
      WaitForSingleObject(p.hProcess, INFINITE);
    }
    GetExitCodeProcess(p.hProcess, &code);
    status.push_back(static_cast<int>(code));
    CloseHandle(p.hProcess);
    CloseHandle(p.hThread);
  }
  ASSERT_FALSE(hung) << "a child did not finish in time (seed " << seed << ")";
}
#endif

class SharedStressTest : public testing::EngineTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SharedStressTest, ChildrenAddDeleteAndReadOneSharedSet) {
#ifdef _WIN32
  if (std::getenv(kChildVariable) != nullptr) RunAsChild(GetParam(), dir_);
#endif
  const double seconds = static_cast<double>(EnvNumber("DB2_STRESS_SECONDS", 2));
  const int children = static_cast<int>(std::max(2L, EnvNumber("DB2_STRESS_PROCS", 4)));
  const auto seed = static_cast<std::uint32_t>(
      EnvNumber("DB2_STRESS_SEED",
                static_cast<long>(std::chrono::system_clock::now().time_since_epoch().count() % 1000000)));
  std::printf("stress: %s files, %d children, %.0f s, seed %u\n", GetParam() ? "huge" : "4-byte", children,
              seconds, seed);
  RecordProperty("seed", static_cast<int>(seed));

  StressSet set(GetParam());
  ASSERT_EQ(CreateIsamFiles(&set.spec, nullptr, nullptr, set.blocks), 0);
  ASSERT_EQ(CloseIsamFiles(&set.spec), 0);

#ifdef _WIN32
  std::vector<int> status;
  StartAndWaitForChildren(children, seed, seconds, dir_, status);
  if (::testing::Test::HasFatalFailure()) return;
#else
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  std::vector<pid_t> pids;
  for (int c = 0; c < children; ++c) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(pipeFds[1]);
      const int startFd = pipeFds[0];
      RunChild(
          set, static_cast<std::uint32_t>(c + 1), seed * 131u + static_cast<std::uint32_t>(c),
          [startFd] {
            char go = 0;
            return read(startFd, &go, 1) == 1;
          },
          seconds);
    }
    pids.push_back(pid);
  }
  close(pipeFds[0]);
  // Every child opens first; then all start together.
  usleep(200 * 1000);
  const std::string go(static_cast<std::size_t>(children), 'g');
  ASSERT_EQ(write(pipeFds[1], go.data(), go.size()), static_cast<ssize_t>(go.size()));
  close(pipeFds[1]);

  // Watchdog: every child must be done well within its time. A lock wait of
  // the engine is bounded too (3000 tries), but far longer than this.
  const auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000) + 60000);
  std::vector<int> status(pids.size(), -1);
  std::size_t running = pids.size();
  bool hung = false;
  while (running > 0) {
    for (std::size_t i = 0; i < pids.size(); ++i) {
      if (status[i] != -1) continue;
      int st = 0;
      if (waitpid(pids[i], &st, WNOHANG) == pids[i]) {
        status[i] = st;
        --running;
      }
    }
    if (running == 0) break;
    if (Clock::now() > deadline) {
      hung = true;
      for (std::size_t i = 0; i < pids.size(); ++i) {
        if (status[i] == -1) kill(pids[i], SIGKILL);
      }
      for (std::size_t i = 0; i < pids.size(); ++i) {
        if (status[i] == -1) waitpid(pids[i], &status[i], 0);
      }
      break;
    }
    usleep(20 * 1000);
  }
  ASSERT_FALSE(hung) << "a child did not finish in time (seed " << seed << ")";
#endif

  // What the children left behind.
  std::map<std::pair<std::uint32_t, std::uint32_t>, Live> model;
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> updates;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> poolDeleted;
  std::uint64_t ops = 0;
  bool childFailed = false;
  for (int c = 1; c <= children; ++c) {
    std::ifstream in(ResultName(static_cast<std::uint32_t>(c)));
    std::string word;
    in >> word;
    if (word != "OK") {
      std::string rest;
      std::getline(in, rest);
      ADD_FAILURE() << "child " << c << " (seed " << seed << "): " << word << rest << " exit status "
                    << status[static_cast<std::size_t>(c - 1)];
      childFailed = true;
      continue;
    }
    std::uint64_t n = 0;
    in >> n;
    ops += n;
    std::string kind;
    while (in >> kind) {
      std::uint32_t a = 0, b = 0;
      Live l;
      if (kind == "L" && in >> a >> l.group >> l.position) {
        model[{static_cast<std::uint32_t>(c), a}] = l;
      } else if (kind == "P" && in >> a >> l.position) {
        l.group = kPoolGroup;  // any pool group: updates move it
        model[{static_cast<std::uint32_t>(c), a}] = l;
      } else if (kind == "U" && in >> a >> b) {
        ++updates[{a, b}];
      } else if (kind == "D" && in >> a >> b) {
        poolDeleted.push_back({a, b});
      }
    }
  }
  for (const auto& k : poolDeleted) {
    ASSERT_EQ(model.erase(k), 1u) << "pool record " << k.first << "/" << k.second
                                  << " deleted twice or never added";
  }
  ASSERT_FALSE(childFailed);
  std::printf("stress: %llu operations, %zu records left\n", static_cast<unsigned long long>(ops),
              model.size());

  // The set, opened alone now: the data file holds exactly the model.
  set.spec.dataFileMode = 2;
  set.spec.indexFileMode = 2;
  ASSERT_EQ(OpenIFile(&set.spec), 0);
  const std::int16_t d = set.spec.openFileNumber;
  std::set<std::uint64_t> positions;
  for (const auto& [k, l] : model) positions.insert(l.position);
  ASSERT_EQ(positions.size(), model.size()) << "two live records at one position";
  Bytes r(kLength);
  Bytes expect(kLength);
  std::size_t walked = 0;
  std::size_t findings = 0;
  for (IsamError e = FirstIsamRecord(d, r.data()); e == 0; e = NextIsamRecord(d, r.data())) {
    ++walked;
    const auto it = model.find({le::Load32(r.data() + 8), le::Load32(r.data() + 4)});
    const std::uint64_t pos = Tables().entries[static_cast<std::size_t>(d)].currentPosition;
    if (it == model.end() || it->second.position != pos) {
      if (++findings < 10) ADD_FAILURE() << "data file: a record no child left at " << pos;
      continue;
    }
    if (it->second.group >= kPoolGroup) {
      // A pool record: whole, in a pool group, updated as often as the
      // children say.
      const auto u = updates.find(it->first);
      const std::uint32_t version = u == updates.end() ? 0 : u->second;
      if ((!WellFormed(r.data()) || le::Load32(r.data() + 12) < kPoolGroup ||
           le::Load32(r.data() + 16) != version) &&
          ++findings < 10)
        ADD_FAILURE() << "data file: pool record at " << pos << " with other bytes or version";
      continue;
    }
    FillRecord(expect.data(), it->first.first, it->first.second, it->second.group);
    if (r != expect && ++findings < 10) ADD_FAILURE() << "data file: other bytes at " << pos;
  }
  EXPECT_EQ(walked, model.size()) << "live records in the data file";
  EXPECT_EQ(ActiveCount(d), model.size()) << "actcnt of the data file";

  // Every index: exactly one entry per live record, at its position, and
  // the member's actcnt.
  std::uint8_t key[1100];
  for (int i = 0; i < kIndexCount; ++i) {
    const std::int16_t f = static_cast<std::int16_t>(d + 1 + i);
    std::multiset<std::uint64_t> entries;
    for (std::uint64_t pos = idx::FirstKey(f, key); pos != 0; pos = idx::NextKey(f, key)) {
      entries.insert(pos);
      ASSERT_LE(entries.size(), 4 * model.size() + 100) << "index " << i << " does not end";
    }
    EXPECT_EQ(storage::Core().errorCode, 0) << "index " << i;
    std::size_t missing = 0;
    for (const std::uint64_t p : positions) {
      if (entries.count(p) != 1) ++missing;
    }
    std::size_t extra = 0;
    for (const std::uint64_t p : entries) {
      if (positions.count(p) == 0) ++extra;
    }
    EXPECT_EQ(missing, 0u) << "index " << i << ": live records without exactly one key";
    EXPECT_EQ(extra, 0u) << "index " << i << ": keys of no live record";
    EXPECT_EQ(entries.size(), model.size()) << "index " << i << " entries";
    EXPECT_EQ(ActiveCount(f), model.size()) << "actcnt of index " << i;
  }
  ASSERT_EQ(CloseIsamFiles(&set.spec), 0);

  VerifyReport report;
  VerifyFileSet("Stress", report);
  for (const VerifyFinding& f : report.findings) ADD_FAILURE() << DescribeFinding(f);
  EXPECT_TRUE(report.Sound()) << report.findingCount << " findings (seed " << seed << ")";
  EXPECT_EQ(report.records, model.size());
}

INSTANTIATE_TEST_SUITE_P(Files, SharedStressTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "Huge" : "FourByte";
                         });

}  // namespace
}  // namespace isam
