// The rebuild of a file set after a crash: a set whose program was killed or
// whose computer lost power is left with its update marker set (its next
// open answers kErrNotClosed), or, when it was shared, with a record that
// lacks some of its keys or a count off by one. The rebuild trusts the data
// file alone:
//
//   1. it reads the set's definition from the data file ("FC!DEF"; the
//      schema and the index conditions come with the data file's open),
//   2. walks every slot of the data file up to the end of the file (records,
//      deleted slots, resources), also behind a logical end the header
//      never recorded,
//   3. writes a copy of the data file with its header worked out again (live
//      count, logical and physical end, serial counter, delete stack,
//      resource anchor) and the delete stack and the resource chain linked
//      again where the walk found them broken,
//   4. builds a new index file with every index of the definition, each
//      record's keys with the conditions judged,
//   5. verifies the new set, and only then puts it in place of the old one
//      (rebuild_journal.h): the old files stay as NAME.dat.bak and
//      NAME.idx.bak.
//
// Damage the rebuild cannot repair (a definition it cannot read, a resource
// slot whose length does not fit the file, a record cut off by the file's
// end, a header that does not open) is named with its file and byte
// position, and nothing is replaced.
//
// Records stay at their positions, with their bytes. A record whose add never
// completed and that cannot have all its keys (its unique key is another
// record's, or its condition cannot be judged) is left out of the new set, as
// a deleted slot, and named in the report; the old files keep it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "isam/verify.h"
#include "isam/errors.h"

namespace isam {

struct RebuildReport {
  // What could not be repaired (the set was left as it was), or, with
  // kErrRebuildUnsound, what the verification of the new set found.
  std::vector<VerifyFinding> damage;
  // What the rebuild repaired or left out, with its place in the old files.
  std::vector<VerifyFinding> notes;
  std::uint64_t records = 0;       // live records of the new set
  std::uint64_t deletedSlots = 0;  // on the new delete stack
  std::uint64_t resources = 0;
  std::uint64_t keys = 0;  // index entries of the new set
  std::uint64_t leftOut = 0;
  // An interrupted rebuild's replacement was found and finished; nothing
  // else was done.
  bool finishedInterrupted = false;
  // An interrupted rebuild's new files were found before its replacement
  // began and were removed first.
  bool removedUnfinished = false;
  std::string backupData, backupIndex;  // the old files' names, once replaced
};

// Names of the rebuild's own files beside NAME.dat: the new set while it is
// built, the journal of the replacement, and the journal while it is written.
std::string RebuildNewSetName(const std::string& name);       // NAME.new (NAME.new.dat, NAME.new.idx)
std::string RebuildJournalName(const std::string& name);      // NAME.rebuild
std::string RebuildJournalTempName(const std::string& name);  // NAME.rebuild.tmp

// Rebuilds the file set `name` (NAME.dat, NAME.idx; NAME may hold a folder).
// The set must not be open anywhere (its files are claimed for the whole
// rebuild); the work runs in an engine instance of its own on a thread of
// its own, so the calling thread's engine, if started, is not touched (the
// instance registry must be set up and have a slot free). A journal left by
// an interrupted rebuild is finished first, and then nothing more is done;
// new files left by one cut off before its journal are removed first.
// Answers 0 (rebuilt and replaced, or an interrupted one finished),
// kErrRebuildDamage (damage named in `report.damage`, nothing changed),
// kErrRebuildSetInUse (another program has a file of the set open),
// kErrRebuildUnsound (the new set failed its verification: nothing
// replaced, the new files removed), kErrRebuildJournal (the replacement could
// not be carried out: the journal stays for the next run), or the error of a
// step that failed (the engine start, an I/O error). Status-log lines tell the
// start, the findings and the end.
IsamError RebuildFileSet(const char* name, RebuildReport& report);

}  // namespace isam
