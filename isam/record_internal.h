// What the record operations (record_ops.cpp, record_find.cpp,
// record_update.cpp, and the rebuild's filling of its new indexes) share
// inside the engine: the checks of an operation's file, the current record
// and its keys, a record's keys put into or taken out of every index, and
// the record locks a lock mode takes. Everything here runs inside the call
// gate.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "isam/isam_tables.h"
#include "storage/errors.h"
#include "storage/fcb.h"

namespace isam::records {

using KeyBuffer = std::array<std::uint8_t, kMaxKeyBytes>;

bool Started();
int ReadRetries();
bool IsLockMode(int mode);
IsamEntry* EntryOf(int fileNumber);
// Sets errorCode and isamError (isamErrorFile = `fileNumber`); answers `err`.
IsamError Fail(IsamError err, int fileNumber);
// The data file of an ISAM operation: open in the ISAM table, else the file
// layer's error for the number (kErrWrongFileKind for an index).
IsamError CheckDataFile(int fileNumber, IsamEntry*& data, storage::FileControlBlock*& fcb);
// The file of a read: a data file or an index of an open set, else the file
// layer's error for the number (kErrNotOpen when the ISAM table lacks it).
IsamError CheckOpenFile(int fileNumber, IsamEntry*& entry, storage::FileControlBlock*& fcb);
// The answer of a read of `fileNumber`, with its error cells set: isamError
// for any failure, errorCode unless a lower layer set it already or the
// answer is the end of the records.
IsamError ReadAnswer(IsamError answer, int fileNumber);
// True when the held-lock list holds (file, position).
bool Kept(int fileNumber, std::uint64_t pos);
// The record lock a lock mode asks for (shared files only), on the list.
IsamError LockRecordIfAsked(storage::FileControlBlock& fcb, int fileNumber, std::uint64_t pos);
// True for a record beginning with the delete or the resource mark.
bool HasMark(const std::uint8_t* record, std::size_t length);
// Makes the record at `pos` current and builds the current key of every
// index of the set.
void SetCurrentRecord(int dataFile, IsamEntry& data, std::span<const std::uint8_t> record, std::uint64_t pos);
// The current keys a physical walk left unbuilt.
void BuildPendingKeys(int dataFile, IsamEntry& data);

enum class Direction { kForward, kBackward };

// Where a key-order read goes on after a key whose record is gone: its
// direction, and for a find of an equal key the test that ends it (`prefix`
// bytes of `bound` equal).
struct KeySearch {
  Direction direction = Direction::kForward;
  std::size_t prefix = 0;  // > 0: every key answered begins with bound's first `prefix` bytes
  const std::uint8_t* bound = nullptr;
};

// Finishes a key-order read of the index `indexFile` that found `pos` with
// `found`: reads the record (locked first when the lock mode asks), steps
// on while keys name records that lost them, and makes the record and its
// key current. `pos` 0: nothing found (errorCode tells an error from the
// end).
IsamError SettleOnKey(int indexFile, std::uint64_t pos, KeyBuffer& found, const KeySearch& search,
                      std::uint8_t* record);

enum class KeyChange { kAdd, kDelete };

// The indexes one record's keys were added to (or deleted from), in the
// order of the set's members, and the index where that stopped.
struct RecordKeys {
  std::array<std::int16_t, kMaxIndexes> indexes{};
  int count = 0;
  int failedIndex = -1;  // the index file whose change failed; -1: none
};

// Adds (or deletes) the key of `record` at `pos` in every index of the set
// `dataFile` that has one for it (BuildKey: its condition first), in member
// order; stops at the first failure and answers it, `keys` telling what was
// done until then.
IsamError ChangeRecordKeys(int dataFile, KeyChange change, std::span<const std::uint8_t> record,
                           std::uint64_t pos, KeyBuffer& key, RecordKeys& keys);
// Undoes what ChangeRecordKeys did (`keys`), in reverse order, each key built
// again from `record` without its condition. Goes on past a key that cannot
// be put back, so that as much as possible is; answers the first such error
// (kErrUndoFailed for a key that cannot be built), kErrNone when all went back.
IsamError UndoRecordKeys(KeyChange change, const RecordKeys& keys, std::span<const std::uint8_t> record,
                         std::uint64_t pos, KeyBuffer& key);

}  // namespace isam::records
