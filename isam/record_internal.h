// What the record operations (record_ops.cpp, record_find.cpp,
// record_update.cpp) share inside the engine: the checks of an operation's
// file, the current record and its keys, and the record locks a lock mode
// takes. Everything here runs inside the call gate.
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

}  // namespace isam::records
