#include "isam/isam_tables.h"

#include <new>

namespace isam {
namespace {

// Tables for code that runs before any instance selected its own (tests of
// this layer set up their own with InitIsamTables and SetCurrentTables).
IsamTables fallbackTables;

SegmentList EmptySegments() {
  SegmentList list{};
  // Offset -1 ends a list; a zeroed spec would instead read as a segment at offset 0.
  for (auto& s : list) s = KeySegmentSpec{-1, 0, 0};
  return list;
}

MemberList EmptyMembers() {
  MemberList list{};
  list.fill(-1);
  return list;
}

}  // namespace

namespace detail {
constinit thread_local IsamTables* currentTables = nullptr;
}  // namespace detail

IsamTables& FallbackTables() { return fallbackTables; }

void SetCurrentTables(IsamTables* tables) { detail::currentTables = tables; }

IsamError InitIsamTables(IsamTables& tables, int fileNumbers) {
  // Emptying first makes the resize below create every entry afresh instead of keeping old ones.
  ReleaseIsamTables(tables);
  if (fileNumbers < 0) fileNumbers = 0;
  try {
    tables.entries.resize(static_cast<std::size_t>(fileNumbers));
    tables.segments.assign(static_cast<std::size_t>(fileNumbers), EmptySegments());
    tables.members.assign(static_cast<std::size_t>(fileNumbers), EmptyMembers());
    tables.currentKey.assign(kMaxKeyBytes, 0);
  } catch (const std::bad_alloc&) {
    // Drops whatever was already allocated, so a failed start leaves empty tables with initialised
    // false.
    ReleaseIsamTables(tables);
    return kErrNoTableMemory;
  }
  tables.lockMode = 0;
  tables.lockFlag0200 = false;
  tables.initialised = true;
  return kErrNone;
}

void ReleaseIsamTables(IsamTables& tables) {
  tables.entries = {};
  tables.segments = {};
  tables.members = {};
  tables.currentKey = {};
  tables.heldLocks = {};
  tables.updateScratch = {};
  tables.deleteScratch = {};
  tables.lockMode = 0;
  tables.lockFlag0200 = false;
  tables.initialised = false;
}

IsamError GrowIsamTables(IsamTables& tables, int fileNumbers) {
  if (fileNumbers > kMaxFileNumbers) return kErrBadFileNumber;
  if (fileNumbers <= static_cast<int>(tables.entries.size())) return kErrNone;
  try {
    tables.entries.resize(static_cast<std::size_t>(fileNumbers));
    // The fill value reaches only added slots: growing from 32 to 64 leaves lists 0 to 31
    // untouched.
    tables.segments.resize(static_cast<std::size_t>(fileNumbers), EmptySegments());
    tables.members.resize(static_cast<std::size_t>(fileNumbers), EmptyMembers());
  } catch (const std::bad_alloc&) {
    return kErrBadFileNumber;
  }
  return kErrNone;
}

void ClearIsamEntry(IsamTables& tables, int fileNumber) {
  if (fileNumber < 0 || fileNumber >= static_cast<int>(tables.entries.size())) return;
  const auto n = static_cast<std::size_t>(fileNumber);
  tables.entries[n] = IsamEntry{};
  tables.segments[n] = EmptySegments();
  tables.members[n] = EmptyMembers();
  // A file number given back holds no locks: its handle released them.
  std::erase_if(tables.heldLocks,
                [fileNumber](const IsamTables::HeldLock& l) { return l.fileNumber == fileNumber; });
}

}  // namespace isam
