// The conversion's throughput beside two yardsticks, on the same records:
//  - ours: the table conversion of old tables made by the sample generator
//    (the Account table, 3 indexes with one conditional; the Patient table,
//    9 indexes with one conditional; a whole data folder of thirteen tables);
//  - SQLite: the same new records inserted into a table with a column per
//    indexed field and a blob for the record, with the same indexes (same
//    fields in the same order, unique where ours are, partial where ours are
//    conditional), in one transaction with journal_mode=MEMORY (the file
//    starts empty, so nothing is journalled), synchronous=OFF, and a page
//    cache as large as our block cache. It is loaded twice: with
//    the indexes maintained during the load, and with the indexes created
//    after it; the faster of the two is the yardstick (ours/sqlite);
//  - the I/O floor: the old data files read and as many bytes as the
//    converted data and index files hold written, with plain sequential
//    read/write of 1 MiB blocks, the best of several runs.
// Beside them, checks/conv: the time of the conversion's checks (the old
// sets against their own indexes, the new sets verified), run alone on the
// same files, over the time of the rest of the conversion; and fsync_s: the
// part of our conversion's time spent in fsync/fdatasync (neither SQLite nor
// the floor flushes to the disk).
//
// Each conversion and each SQLite load runs in a child process of its own, so
// that its peak resident memory (ru_maxrss of the child) is its own; the time
// is the wall time of the child. The page cache is warm: every iteration
// copies the old tables into a fresh work folder first (not timed), and the
// file system's dirty pages are written out before each timed step, so that
// no step pays for the write-back of an earlier one.
//
// Every case is repeated (three times unless --benchmark_repetitions says
// otherwise) and reported as median and minimum over the repetitions. All
// the figures are times or ratios of times, so that the minimum of a time is
// its best run; bench/run turns the results into the README's table.
//
// The old tables are generated once per record count into
// DB2_BENCH_DATA_DIR/old-<N> (or $DB2_BENCH_DATA/old-<N>) and reused.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "convert/run.h"
#include "convert/tables.h"
#include "isam/isam.h"
#include "platform/le.h"
#include "sample/sample_database.h"
#include "storage/block_cache.h"

namespace fs = std::filesystem;

// ---- time spent flushing ---------------------------------------------------

// The benchmark's own fsync and fdatasync stand in front of the C library's
// for everything linked into this program (the engine included): each call
// goes to the kernel as before and its time is added up, per process.
namespace {
std::atomic<std::int64_t> g_syncNanos{0};
std::atomic<std::int64_t> g_syncCalls{0};

int TimedSync(long call, int fd) {
  const auto start = std::chrono::steady_clock::now();
  const int rc = static_cast<int>(syscall(call, fd));
  const auto spent = std::chrono::steady_clock::now() - start;
  g_syncNanos += std::chrono::duration_cast<std::chrono::nanoseconds>(spent).count();
  ++g_syncCalls;
  return rc;
}
}  // namespace

extern "C" int fsync(int fd) { return TimedSync(SYS_fsync, fd); }
extern "C" int fdatasync(int fd) { return TimedSync(SYS_fdatasync, fd); }

namespace {

// ---- processes and files ---------------------------------------------------

struct ChildResult {
  bool ok = false;
  double seconds = 0;
  double peakMiB = 0;
  double syncSeconds = 0;  // in fsync/fdatasync
  std::int64_t syncCalls = 0;
};

// What a child reports to its parent through a pipe when its work is done.
struct ChildReport {
  std::int64_t syncNanos = 0;
  std::int64_t syncCalls = 0;
};

// Runs `work` in a child process with `dir` as its current directory.
ChildResult RunChild(const fs::path& dir, const std::function<bool()>& work) {
  std::fflush(nullptr);
  int report[2];
  if (pipe(report) != 0) return {};
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) {
    close(report[0]);
    close(report[1]);
    return {};
  }
  if (pid == 0) {
    close(report[0]);
    g_syncNanos = 0;
    g_syncCalls = 0;
    const bool ok = chdir(dir.c_str()) == 0 && work();
    const ChildReport r{g_syncNanos.load(), g_syncCalls.load()};
    const bool sent = write(report[1], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
    _exit(ok && sent ? 0 : 1);
  }
  close(report[1]);
  ChildReport sent;
  const bool received = read(report[0], &sent, sizeof sent) == static_cast<ssize_t>(sizeof sent);
  close(report[0]);
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return {};
  const auto stop = std::chrono::steady_clock::now();
  ChildResult r;
  r.ok = received && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  r.seconds = std::chrono::duration<double>(stop - start).count();
  r.peakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux
  r.syncSeconds = static_cast<double>(sent.syncNanos) * 1e-9;
  r.syncCalls = sent.syncCalls;
  return r;
}

// Writes out the dirty pages of the file system that holds `dir` (not timed),
// so that the next timed step starts without an earlier step's write-back.
void SettleWrites(const fs::path& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  syncfs(fd);
  close(fd);
}

bool StartEngine() {
  if (InitInstanceRegistry(0, 3) != 0 || StartIsam(6, 250, 8) != 0) return false;
  SetIsamLockMode(5);
  return true;
}

fs::path DataRoot() {
  if (const char* env = std::getenv("DB2_BENCH_DATA"); env != nullptr && *env != '\0') return env;
  return DB2_BENCH_DATA_DIR;
}

// The old tables at `records` per table, generated when missing.
fs::path OldTables(int records) {
  const fs::path dir = DataRoot() / ("old-" + std::to_string(records));
  if (fs::exists(dir / "complete")) return dir;
  fs::remove_all(dir);
  fs::create_directories(dir.parent_path());
  std::fprintf(stderr, "Generating the old tables at %d records per table in %s...\n", records, dir.c_str());
  const ChildResult r = RunChild(dir.parent_path(), [&] {
    sample::Options options;
    options.folder = dir.string();
    options.records = records;
    std::string error;
    const bool ok = StartEngine() && sample::WriteSampleDatabase(options, nullptr, error);
    StopIsam();
    if (!ok) std::fprintf(stderr, "%s\n", error.c_str());
    return ok;
  });
  if (!r.ok) return {};
  std::FILE* marker = std::fopen((dir / "complete").c_str(), "w");
  if (marker == nullptr) return {};
  std::fclose(marker);
  return dir;
}

bool IsTableFile(const fs::path& p) { return p.extension() == ".dat" || p.extension() == ".idx"; }

// A fresh work folder holding copies of the old files of `tables` (all when
// empty); the copy also warms the page cache.
fs::path MakeWorkFolder(const fs::path& old, const std::vector<std::string>& tables) {
  const fs::path work = DataRoot() / "work";
  fs::remove_all(work);
  fs::create_directories(work);
  for (const auto& entry : fs::directory_iterator(old)) {
    if (!IsTableFile(entry.path())) continue;
    bool wanted = tables.empty();
    for (const std::string& t : tables) wanted |= entry.path().stem() == t;
    if (wanted) fs::copy_file(entry.path(), work / entry.path().filename());
  }
  return work;
}

std::uint64_t SizeOfFiles(const fs::path& dir, std::string_view prefix) {
  std::uint64_t total = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (IsTableFile(entry.path()) && entry.path().filename().string().starts_with(prefix)) {
      total += entry.file_size();
    }
  }
  return total;
}

// ---- the I/O floor ---------------------------------------------------------

// Seconds to read `inputs` and write `bytes` to a new file in `dir`.
double IoFloor(const std::vector<fs::path>& inputs, std::uint64_t bytes, const fs::path& dir) {
  constexpr std::size_t kBlock = 1 << 20;
  std::vector<std::uint8_t> block(kBlock, 0x5A);
  const fs::path out = dir / "floor.out";
  const auto start = std::chrono::steady_clock::now();
  for (const fs::path& in : inputs) {
    const int fd = open(in.c_str(), O_RDONLY);
    if (fd < 0) return 0;
    while (read(fd, block.data(), kBlock) > 0) {
    }
    close(fd);
  }
  const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return 0;
  for (std::uint64_t left = bytes; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kBlock));
    if (write(fd, block.data(), n) != static_cast<ssize_t>(n)) break;
    left -= n;
  }
  close(fd);
  const auto stop = std::chrono::steady_clock::now();
  fs::remove(out);
  return std::chrono::duration<double>(stop - start).count();
}

// The floor is short and sensitive to whatever else the machine does: the
// best of several runs, each after the dirty pages are written out.
constexpr int kFloorRuns = 5;

double BestIoFloor(const std::vector<fs::path>& inputs, std::uint64_t bytes, const fs::path& dir) {
  double best = 0;
  for (int run = 0; run < kFloorRuns; ++run) {
    SettleWrites(dir);
    const double seconds = IoFloor(inputs, bytes, dir);
    if (seconds <= 0) return 0;
    best = run == 0 ? seconds : std::min(best, seconds);
  }
  SettleWrites(dir);
  return best;
}

// ---- the SQLite side -------------------------------------------------------

// The offset of schema field `name` (without its "]" or "_" mark), or -1.
int FieldOffset(const FieldSpec* schema, std::string_view name) {
  for (int i = 0; schema[i].fieldName != nullptr && schema[i].fieldName[0] != '\0'; ++i) {
    std::string_view n = schema[i].fieldName;
    if (!n.empty() && (n[0] == ']' || n[0] == '_')) n.remove_prefix(1);
    if (n == name) return static_cast<int>(schema[i].fieldOffset);
  }
  return -1;
}

// The conditions of the conditional indexes, written out for the partial
// indexes: true when the record gets a key in index k (counted from 1).
struct Condition {
  int index = 0;
  std::function<bool(const std::uint8_t*)> test;
};

std::vector<Condition> ConditionsOf(const TableDefinition& d) {
  const std::string_view t = d.table;
  const FieldSpec* s = d.newSchema;
  std::vector<Condition> list;
  if (t.starts_with("Account") && d.newSet->indexCount >= 3) {
    const int bill = FieldOffset(s, "BillID");
    list.push_back({3, [bill](const std::uint8_t* r) { return le::Load16(r + bill) == 0; }});
  } else if (t == "Patient") {
    const int inactive = FieldOffset(s, "Inactive");
    const int balance = FieldOffset(s, "Balance");
    list.push_back({8, [inactive, balance](const std::uint8_t* r) {
                      double b = 0;
                      const std::uint64_t bits = le::Load64(r + balance);
                      std::memcpy(&b, &bits, sizeof b);
                      return !(r[inactive] != 0 && b == 0.0);
                    }});
  } else if (t == "Doctor") {
    const int inactive = FieldOffset(s, "Inactive");
    list.push_back({3, [inactive](const std::uint8_t* r) { return r[inactive] == 0; }});
  } else if (t == "PatientComments") {
    const int serial = FieldOffset(s, "SerialID");
    const int type = FieldOffset(s, "Type");
    list.push_back({1, [serial](const std::uint8_t* r) { return le::Load32(r + serial) != 0; }});
    for (int k = 2; k <= 8; ++k) {
      list.push_back(
          {k, [type, k](const std::uint8_t* r) { return static_cast<std::int8_t>(r[type]) == k; }});
    }
  }
  return list;
}

struct Column {
  KeySegmentSpec segment;
};

bool Exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return true;
  std::fprintf(stderr, "SQLite: %s: %s\n", sql.c_str(), message != nullptr ? message : "?");
  sqlite3_free(message);
  return false;
}

// When SQLite's indexes are made: maintained by every insertion, or created
// over the loaded table (a sort instead of a tree insertion per key).
enum class SqliteIndexes { kDuringLoad, kAfterLoad };

// One of a table's indexes in SQL: its columns, the column of its condition
// (empty when it has none) and the statement that creates it.
struct SqlIndex {
  bool unique = false;
  std::string columns;
  std::string condition;
  std::string create;
};

// Creates `index` over the loaded table `name`. During the load a record
// whose key a unique index already holds is left out (INSERT OR IGNORE, as
// the conversion refuses it); after the load such records are in the table,
// and the index cannot be created until they are deleted, all but the first
// of each key. Only the tables that hold such records pay for that.
bool CreateIndexAfterLoad(sqlite3* db, const std::string& name, const SqlIndex& index) {
  if (sqlite3_exec(db, index.create.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) return true;
  if (!index.unique || sqlite3_errcode(db) != SQLITE_CONSTRAINT) return Exec(db, index.create);
  const std::string where = index.condition.empty() ? "" : " WHERE " + index.condition;
  const std::string alsoWhere = index.condition.empty() ? "" : " AND " + index.condition;
  return Exec(db, "DELETE FROM " + name + " WHERE rowid NOT IN (SELECT min(rowid) FROM " + name + where +
                      " GROUP BY " + index.columns + ")" + alsoWhere) &&
         Exec(db, index.create);
}

// Loads the new records of table `d` (read from its old set in the current
// folder and built as the conversion builds them) into `db`.
bool LoadTable(sqlite3* db, const TableDefinition& d, SqliteIndexes when) {
  const IsamFileSpec& set = *d.newSet;
  std::vector<Column> columns;
  std::vector<std::vector<int>> indexColumns(static_cast<std::size_t>(set.indexCount));
  for (int k = 0; k < set.indexCount; ++k) {
    const IsamIndexSpec& index = set.indexes[k];
    for (int s = 0; s < index.segmentCount; ++s) {
      const KeySegmentSpec& seg = index.segments[s];
      std::size_t c = 0;
      while (c < columns.size() &&
             !(columns[c].segment.offset == seg.offset && columns[c].segment.length == seg.length &&
               columns[c].segment.mode == seg.mode)) {
        ++c;
      }
      if (c == columns.size()) columns.push_back({seg});
      indexColumns[static_cast<std::size_t>(k)].push_back(static_cast<int>(c));
    }
  }
  const std::vector<Condition> conditions = ConditionsOf(d);
  const std::string name = std::string("t_") + d.table;
  std::string create = "CREATE TABLE " + name + "(";
  std::string insert = "INSERT OR IGNORE INTO " + name + " VALUES(";
  for (std::size_t c = 0; c < columns.size(); ++c) {
    create += "k" + std::to_string(c) + (columns[c].segment.mode == 2 ? " TEXT, " : " INTEGER, ");
    insert += "?,";
  }
  for (const Condition& cond : conditions) {
    create += "c" + std::to_string(cond.index) + " INTEGER, ";
    insert += "?,";
  }
  create += "record BLOB)";
  insert += "?)";
  if (!Exec(db, create)) return false;
  std::vector<SqlIndex> indexes;
  for (int k = 0; k < set.indexCount; ++k) {
    SqlIndex index;
    index.unique = set.indexes[k].duplicates == 0;
    for (std::size_t i = 0; i < indexColumns[static_cast<std::size_t>(k)].size(); ++i) {
      index.columns += (i == 0 ? "k" : ", k") + std::to_string(indexColumns[static_cast<std::size_t>(k)][i]);
    }
    for (const Condition& cond : conditions) {
      if (cond.index == k + 1) index.condition = "c" + std::to_string(cond.index);
    }
    index.create = std::string(index.unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") + name + "_" +
                   std::to_string(k + 1) + " ON " + name + "(" + index.columns + ")";
    if (!index.condition.empty()) index.create += " WHERE " + index.condition;
    indexes.push_back(std::move(index));
  }
  if (when == SqliteIndexes::kDuringLoad) {
    for (const SqlIndex& index : indexes) {
      if (!Exec(db, index.create)) return false;
    }
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, insert.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return false;

  IsamFileSpec old = *d.oldSet;
  std::array<char, 64> file{};
  std::snprintf(file.data(), file.size(), "%s", d.table);
  old.fileName = file.data();
  old.fileNumber = -1;
  if (OpenIFile(&old) != 0) {
    sqlite3_finalize(stmt);
    return false;
  }
  std::vector<std::uint8_t> oldRecord(old.recordLength);
  std::vector<std::uint8_t> newRecord(set.recordLength);
  bool ok = true;
  IsamError read = FirstIsamRecord(old.openFileNumber, oldRecord.data());
  while (ok && read == 0) {
    const std::uint8_t* r = oldRecord.data();
    if (!AddsRecordsAsRead(d)) {
      std::fill(newRecord.begin(), newRecord.end(), std::uint8_t{0});
      BuildNewRecord(d, oldRecord, newRecord);
      r = newRecord.data();
    }
    int p = 1;
    for (const Column& c : columns) {
      const std::uint8_t* f = r + c.segment.offset;
      const int len = c.segment.length;
      if (c.segment.mode == 2) {
        const void* nul = std::memchr(f, 0, static_cast<std::size_t>(len));
        const int n = nul != nullptr ? static_cast<int>(static_cast<const std::uint8_t*>(nul) - f) : len;
        sqlite3_bind_text(stmt, p++, reinterpret_cast<const char*>(f), n, SQLITE_STATIC);
      } else {
        std::int64_t v = len == 1 ? f[0] : len == 2 ? le::Load16(f) : le::Load32(f);
        if (c.segment.mode == 8) {
          v = len == 1   ? static_cast<std::int8_t>(v)
              : len == 2 ? static_cast<std::int16_t>(v)
                         : static_cast<std::int32_t>(v);
        }
        sqlite3_bind_int64(stmt, p++, v);
      }
    }
    for (const Condition& cond : conditions) sqlite3_bind_int(stmt, p++, cond.test(r) ? 1 : 0);
    sqlite3_bind_blob(stmt, p, r, static_cast<int>(set.recordLength), SQLITE_STATIC);
    ok = sqlite3_step(stmt) == SQLITE_DONE;
    sqlite3_reset(stmt);
    read = NextIsamRecord(old.openFileNumber, oldRecord.data());
  }
  sqlite3_finalize(stmt);
  CloseIsamFiles(&old);
  if (!ok || read != kErrNoMoreRecords) return false;
  if (when == SqliteIndexes::kAfterLoad) {
    for (const SqlIndex& index : indexes) {
      if (!CreateIndexAfterLoad(db, name, index)) return false;
    }
  }
  return true;
}

bool LoadIntoSqlite(const std::vector<const TableDefinition*>& tables, SqliteIndexes when) {
  if (!StartEngine()) return false;
  // The same memory for SQLite's page cache as for our block cache (a
  // negative cache_size counts KiB).
  const std::string cacheSize = "PRAGMA cache_size=-" + std::to_string(storage::BlockCacheLimit() / 1024);
  // A journal in memory costs nothing for pages added to an empty file, and
  // lets a failed statement (a unique index over duplicates) be undone;
  // journal_mode=OFF would leave that index half made.
  sqlite3* db = nullptr;
  bool ok = sqlite3_open("bench.sqlite", &db) == SQLITE_OK && Exec(db, "PRAGMA journal_mode=MEMORY") &&
            Exec(db, "PRAGMA synchronous=OFF") && Exec(db, cacheSize) && Exec(db, "BEGIN");
  for (const TableDefinition* d : tables) ok = ok && LoadTable(db, *d, when);
  ok = ok && Exec(db, "COMMIT");
  sqlite3_close(db);
  StopIsam();
  return ok;
}

// ---- the benchmark ---------------------------------------------------------

// kFolderSideBySide: the whole folder as the program runs it, its tables
// side by side with the default number of jobs (one per core).
enum class Case { kAccount, kPatient, kFolder, kFolderSideBySide };

void BM_Conversion(benchmark::State& state, Case which) {
  const int records = static_cast<int>(state.range(0));
  const fs::path old = OldTables(records);
  if (old.empty()) {
    state.SkipWithError("the old tables could not be generated");
    return;
  }
  std::vector<std::string> names;
  std::vector<const TableDefinition*> tables;
  const bool folder = which == Case::kFolder || which == Case::kFolderSideBySide;
  if (folder) {
    for (const TableDefinition* d : AllTableDefinitions()) tables.push_back(d);
  } else {
    const char* table = which == Case::kAccount ? "Account" : "Patient";
    names.push_back(table);
    tables.push_back(FindTableDefinition(table));
  }
  const double converted = static_cast<double>(records) * static_cast<double>(tables.size());
  std::vector<fs::path> oldData;
  for (const TableDefinition* d : tables) oldData.push_back(std::string(d->table) + ".dat");

  const auto loadSqlite = [&](const fs::path& work, SqliteIndexes when) {
    SettleWrites(work);
    const ChildResult r = RunChild(work, [&] { return LoadIntoSqlite(tables, when); });
    fs::remove(work / "bench.sqlite");
    return r;
  };

  ChildResult ours, during, after, checks;
  double floorSeconds = 0;
  std::uint64_t newBytes = 0;
  for (auto _ : state) {
    const fs::path work = MakeWorkFolder(old, names);
    during = loadSqlite(work, SqliteIndexes::kDuringLoad);
    after = loadSqlite(work, SqliteIndexes::kAfterLoad);
    SettleWrites(work);
    ours = RunChild(work, [&] {
      if (which == Case::kFolderSideBySide) {
        RunOptions options;
        options.engine = {&InitInstanceRegistry, &StartIsam, &StopIsam, &SetIsamLockMode};
        options.steps = AllTableSteps();
        options.jobs = DefaultConversionJobs();
        return RunConversion(options);
      }
      if (!StartEngine()) return false;
      bool ok = false;
      if (which == Case::kFolder) {
        ok = ConvertDataFolder(AllTableSteps());
      } else {
        TableRun run;
        ok = ConvertTable(which == Case::kAccount ? kAccountDefinition : kPatientDefinition, run);
      }
      StopIsam();
      return ok;
    });
    // The conversion's own checks alone, on the same files: each old set
    // against its own indexes and each new set verified. Inside the
    // conversion they run in an instance of their own, as here.
    SettleWrites(work);
    checks = RunChild(work, [&] {
      if (!StartEngine()) return false;
      bool sound = true;
      for (const TableDefinition* d : tables) {
        const std::string oldName = (old / d->table).string();
        IsamFileSpec spec = *d->oldSet;
        spec.fileName = oldName.c_str();
        spec.fileNumber = -1;
        std::vector<isam::OldIndexMismatch> mismatches;
        isam::FindOldIndexMismatches(spec, mismatches);
        const std::string newName = (folder ? "" : "_") + std::string(d->table);
        isam::VerifyReport report;
        isam::VerifyFileSet(newName.c_str(), report);
        sound = sound && report.Sound();
      }
      StopIsam();
      return sound;
    });
    // After a folder's conversion its files are the converted ones.
    newBytes = SizeOfFiles(work, folder ? "" : "_");
    // The floor reads the generated old files, in the cache since the copy.
    std::vector<fs::path> inputs;
    for (const fs::path& p : oldData) inputs.push_back(old / p);
    floorSeconds = BestIoFloor(inputs, newBytes, work);
    if (!ours.ok || !during.ok || !after.ok || !checks.ok || floorSeconds <= 0) {
      state.SkipWithError(!ours.ok                  ? "the conversion failed"
                          : !during.ok || !after.ok ? "the SQLite load failed"
                          : !checks.ok              ? "the checks of the converted files failed"
                                                    : "the I/O floor failed");
      // The failed case's folder (with the conversion's log) is kept for a look.
      const fs::path kept = DataRoot() / "failed";
      std::error_code error;
      fs::remove_all(kept, error);
      fs::rename(work, kept, error);
      if (!error) std::fprintf(stderr, "The work folder of the failed run is kept in %s\n", kept.c_str());
      break;
    }
    state.SetIterationTime(ours.seconds);
  }
  fs::remove_all(DataRoot() / "work");
  if (!ours.ok) return;
  // One iteration per repetition: every counter is that run's figure, and
  // the repetitions' median and minimum are computed from them. Times only
  // (and ratios of times), so that a minimum is a best run.
  const double sqlite = std::min(during.seconds, after.seconds);  // the yardstick
  state.counters["records"] = converted;
  state.counters["ours_s"] = ours.seconds;
  state.counters["fsync_s"] = ours.syncSeconds;
  state.counters["fsyncs"] = static_cast<double>(ours.syncCalls);
  state.counters["sqlite_during_s"] = during.seconds;
  state.counters["sqlite_after_s"] = after.seconds;
  state.counters["sqlite_s"] = sqlite;
  state.counters["floor_s"] = floorSeconds;
  state.counters["ours/sqlite"] = sqlite / ours.seconds;       // throughput ratio: >= 1 is faster
  state.counters["ours/floor"] = ours.seconds / floorSeconds;  // time ratio: the floor is 1
  state.counters["us/rec"] = ours.seconds * 1e6 / converted;
  state.counters["peak_MiB"] = ours.peakMiB;
  state.counters["sqlite_MiB"] = std::max(during.peakMiB, after.peakMiB);
  state.counters["new_MiB"] = static_cast<double>(newBytes) / (1024.0 * 1024.0);
  // The checks' time beside the rest of the conversion's (which includes them).
  state.counters["checks/conv"] = checks.seconds / std::max(ours.seconds - checks.seconds, 1e-9);
}

double Minimum(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
double Maximum(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

void Sizes(benchmark::internal::Benchmark* b) {
  b->Arg(100000)->Arg(1000000)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
  b->ComputeStatistics("min", Minimum)->ComputeStatistics("max", Maximum);
}

BENCHMARK_CAPTURE(BM_Conversion, Account, Case::kAccount)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Conversion, Patient, Case::kPatient)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Conversion, Folder, Case::kFolder)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Conversion, FolderSideBySide, Case::kFolderSideBySide)->Apply(Sizes);

// A figure from one run is not a figure: unless the command line says
// otherwise, every case runs three times and the console shows the
// repetitions' statistics (a --benchmark_out file still holds every run).
bool HasFlag(const std::vector<char*>& args, std::string_view flag) {
  return std::any_of(args.begin() + 1, args.end(),
                     [flag](const char* a) { return std::string_view(a).starts_with(flag); });
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  static char repetitions[] = "--benchmark_repetitions=3";
  static char aggregates[] = "--benchmark_display_aggregates_only=true";
  if (!HasFlag(args, "--benchmark_repetitions")) args.push_back(repetitions);
  if (!HasFlag(args, "--benchmark_display_aggregates_only") &&
      !HasFlag(args, "--benchmark_report_aggregates_only")) {
    args.push_back(aggregates);
  }
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
