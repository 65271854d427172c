// The ISAM layer's per-instance state: one ISAM-table entry per file number
// (data file or index of an open set), the key segment table (12 segments per
// file number, a shorter list ends with offset -1), the member lists of the
// data files (index file numbers, -1 terminated) and the current key buffer.
// The call gate selects the current tables with SetCurrentTables; StartIsam
// calls InitIsamTables and StopIsam ReleaseIsamTables.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "isam/file_sets.h"
#include "isam/key_assembly.h"

namespace isam {

inline constexpr int kMaxIndexes = 32;
inline constexpr int kMaxFileNumbers = 1024;
inline constexpr int kFileNumberGrowth = 32;
// Longest key the trees take plus the longest duplicate suffix.
inline constexpr int kMaxKeyBytes = 1024 + 8;

enum class EntryState : std::uint8_t { kFree, kCreating, kOpening, kOpen };
enum class EntryKind : std::uint8_t { kNone, kDataFile, kIndex };

struct IsamEntry {
  EntryState state = EntryState::kFree;
  EntryKind kind = EntryKind::kNone;

  // Data file.
  std::string firstFieldName;
  std::string lastFieldName;
  std::uint64_t currentPosition = 0;  // 0 = no current record
  // A physical walk keeps a copy of the current record and leaves its index
  // keys unbuilt until a read in key order asks for them (a walk in file
  // order never does).
  std::vector<std::uint8_t> pendingRecord;
  bool keysPending = false;
  std::int16_t serialOffset = -1;  // the set's serial-number segment, -1 = none
  std::uint16_t serialLength = 0;
  std::uint16_t recordLength = 0;
  bool huge = false;

  // Index.
  std::int16_t dataFileNumber = -1;
  std::int16_t indexNumber = -1;  // within the set, 0-based
  std::uint16_t keyType = 0;
  std::uint16_t keyLength = 0;
  std::int16_t duplicates = 0;
  std::int16_t nullKeyMode = 0;
  bool hasCondition = false;        // flag 0x10: a condition stored in "FC!CIDX"
  bool hasMemoryCondition = false;  // flag 0x20: a condition kept in memory only
  bool variableKey = false;         // the key depends on a variable-length part
  bool isHost = false;              // the index starts its own index file
  std::uint8_t emptyChar = 0;
  std::string indexName;
  std::vector<std::uint16_t> collatingTable;  // empty or 256 entries
  std::array<std::uint8_t, 2> padBytes{};
  bool hasPadBytes = false;
  std::vector<std::uint8_t> currentKey;  // keyLength bytes; valid when currentKeyLength > 0
  int currentKeyLength = 0;
  // The index's key plan (isam_key_build.cpp), worked out at its first key
  // under the instance and schema generation it records; SetUpIndex drops it
  // with the rest of the index's set-up.
  KeyPlan keyPlan;
  std::uint64_t keyPlanGeneration = 0;  // 0: none
  const void* keyPlanInstance = nullptr;
};

using SegmentList = std::array<KeySegmentSpec, kMaxSegments>;
using MemberList = std::array<std::int16_t, kMaxIndexes + 1>;

struct IsamTables {
  std::vector<IsamEntry> entries;        // by file number
  std::vector<SegmentList> segments;     // by file number
  std::vector<MemberList> members;       // by file number (data files)
  std::vector<std::uint8_t> currentKey;  // the key found last by a key-order read
  std::int16_t lockMode = 0;
  bool lockFlag0200 = false;  // companion flag of SetIsamLockMode
  struct HeldLock {
    std::int16_t fileNumber;
    std::uint64_t position;
  };
  std::vector<HeldLock> heldLocks;  // record locks taken by the ISAM operations
  // The bytes an update and a delete work in, grown once to the largest set
  // met (no allocation per record): the update's old record and the old and
  // new keys of every index, the delete's record as stored.
  struct UpdateScratch {
    std::vector<std::uint8_t> old;
    std::vector<std::uint8_t> oldKeys;
    std::vector<std::uint8_t> newKeys;
  };
  UpdateScratch updateScratch;
  std::vector<std::uint8_t> deleteScratch;
  bool initialised = false;
};

namespace detail {
// The calling thread's tables (each thread inside the engine has its own);
// read inline, as every ISAM operation and key asks for them.
extern constinit thread_local IsamTables* currentTables;
}  // namespace detail

// The tables of code that runs before any instance selected its own.
IsamTables& FallbackTables();
inline IsamTables& Tables() {
  IsamTables* current = detail::currentTables;
  return current != nullptr ? *current : FallbackTables();
}
void SetCurrentTables(IsamTables* tables);

// Sets up the tables for `fileNumbers` numbers (all free, member lists
// cleared). Answers 0 or kErrNoTableMemory.
IsamError InitIsamTables(IsamTables& tables, int fileNumbers);
void ReleaseIsamTables(IsamTables& tables);

// Grows the tables to hold `fileNumbers` numbers (at most 1024). Answers 0
// or kErrBadFileNumber.
IsamError GrowIsamTables(IsamTables& tables, int fileNumbers);

// The held-lock list (record_ops.cpp): KeepLock notes a lock the handle of
// `fileNumber` holds on a shared file, so that it is released with the record
// locks; ReleaseLock releases one noted lock (nothing when it is not noted).
void KeepLock(int fileNumber, std::uint64_t pos);
IsamError ReleaseLock(int fileNumber, std::uint64_t pos);

// Returns the entry to its free state (its segment list and member list too)
// and forgets the locks held under its number.
void ClearIsamEntry(IsamTables& tables, int fileNumber);

}  // namespace isam
