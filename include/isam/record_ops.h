// ISAM record operations on an open file set: add a record with all its keys,
// delete the current record,
// read records in physical or key order, copy resources between data files,
// and the record-lock mode.
#pragma once

#include <cstdint>

#include "isam/errors.h"
#include "isam/resource_key.h"

// Adds the record (the data file's fixed record length) with one key per
// index. The serial number of the new record is written into `record` at the
// set's serial segment. A refused key undoes the add. Answers isamError.
IsamError AddIsamRecord(std::int16_t fileNumber, std::uint8_t* record);

// Deletes the current record of the data file (the one the last
// FirstIsamRecord / NextIsamRecord left current): its key leaves every index
// that holds one (indexes whose condition is false or whose key is null hold
// none), then the slot is marked deleted and put on the delete stack. The
// position stays current, so NextIsamRecord goes on with the record after it.
// A failed key removal or record delete puts the removed keys back and answers
// its error (isamErrorFile = the index, or the data file); 105 when putting
// them back fails. 100 when there is no current record or it is deleted
// already. Answers isamError.
IsamError DeleteIsamRecord(std::int16_t dataFileNumber);

// A data file number reads in physical order (deleted slots and resource
// records skipped); an index number reads in key order. Answer isamError:
// 0 with the record in `record`, 101 at the end, 100 for a next read with no
// current record.
IsamError FirstIsamRecord(std::int16_t fileNumber, std::uint8_t* record);
IsamError NextIsamRecord(std::int16_t fileNumber, std::uint8_t* record);

// The last / previous record: a data file number reads in physical order
// (backward over deleted slots and resources), an index number in key
// order. Previous answers the record before the current one: in key order
// the one of the last key below the index's current key, so that it is the
// right one whatever was added or deleted since. Answer isamError as
// FirstIsamRecord's: 101 when there is none, 100 for a previous read with
// no current record.
IsamError LastIsamRecord(std::int16_t fileNumber, std::uint8_t* record);
IsamError PreviousIsamRecord(std::int16_t fileNumber, std::uint8_t* record);

// Reads the current record of the set (the data file's, for a data file or
// any of its indexes) again, locked first in a lock mode, and builds its
// current keys anew. Answers isamError: 100 when there is none or it has
// been deleted since.
IsamError CurrentIsamRecord(std::int16_t fileNumber, std::uint8_t* record);

// Find modes of FindIsamRecord (the key-find modes of the index trees).
inline constexpr std::int16_t kFindEqual = 'E';
inline constexpr std::int16_t kFindGreaterEqual = 'G';
inline constexpr std::int16_t kFindGreater = 'H';
inline constexpr std::int16_t kFindLessEqual = 'M';
inline constexpr std::int16_t kFindLess = 'N';

// Finds the record of the first key of index `indexFileNumber` that is equal
// to, at least, above, at most or below `key` (the mode; for at most and
// below the last such key) and makes it current, as a read in key order
// does; locks it first in a lock mode. `key` holds the segments' bytes one
// after the other as a record holds them (TransformTargetKey's form);
// `segments` > 0 compares only the first `segments` segments (a partial
// key: the bytes behind them are not read), 0 the whole key. An index with
// duplicates compares without its suffix: equal finds the first record with
// that key, greater the first above all of them. Answers isamError: 0 with
// the record in `record`, 101 when no key answers, kErrBadFindMode for
// another mode or a negative count, kErrNullBuffer, kErrWrongFileKind for a
// data file.
IsamError FindIsamRecord(std::int16_t indexFileNumber, const std::uint8_t* key, std::int16_t segments,
                         std::int16_t mode, std::uint8_t* record);

// Rewrites the current record of the data file in place with `record`: the
// keys that change are moved in every index (each index's condition judged
// for the new record), the others stay; the serial number the record holds
// is kept (written into `record` at the set's serial segment). A key that an
// index without duplicates holds already answers 2 (kErrKeyExists,
// isamErrorFile = that index) and changes nothing. On a shared file the
// record's lock is taken for the update unless held. Answers isamError:
// 100 when there is no current record or it was deleted, 553 for a record
// beginning with a delete or resource mark, 105 when a failure could not be
// undone.
IsamError UpdateIsamRecord(std::int16_t dataFileNumber, std::uint8_t* record);

// Releases the lock of the current record of the set (a data file or one of
// its indexes) that a lock mode took; nothing when it holds none. Answers
// isamError: 100 when there is no current record.
IsamError UnlockIsamRecord(std::int16_t fileNumber);

// Finds a resource of the data file. `target` begins with the resource type
// and number (two little-endian 32-bit values, StoreResourceKey; a name at 8
// for kResourceByName); `mode` is one search of isam/resource_key.h, plus
// kResourceLock to keep the resource locked. Returns the resource's position
// and fills `buffer` (kErrResourceBufferShort in errorCode when it was too
// short: the first bytes are there), or 0 with errorCode set
// (kErrResourceNotFound, kErrBadResourceKey, kErrBadResourceMode, ...).
// `dataLength`, when given, receives the length of the resource's image.
std::uint64_t GetResource(std::int16_t fileNumber, const std::uint8_t* target, std::uint8_t* buffer,
                          std::int32_t bufferLength, std::uint16_t mode, std::uint32_t* dataLength = nullptr);

// Releases the lock of the resource at `position` that GetResource took with
// mode bit 0x01 (the locks SetIsamLockMode releases go with it too);
// nothing when it holds none. Answers errorCode.
IsamError ReleaseResourceLock(std::int16_t fileNumber, std::uint64_t position);

// Adds a resource image (type, number, optional name, content) of `length`
// bytes. Number 0xFFFFFFFF asks for the next free number, written back into
// the image. Answers errorCode.
IsamError AddResource(std::int16_t fileNumber, std::uint8_t* image, std::int32_t length);

// Replaces the image of the resource with the image's type and number
// (`length` bytes; it grows in place or moves where it must), and removes
// the resource with the key's type and number. Type 11 is the engine's
// (912, the type in systemCode). Answer errorCode: 408 when there is none,
// 409 for a length not above 0.
IsamError UpdateIsamResource(std::int16_t fileNumber, const std::uint8_t* image, std::int32_t length);
IsamError DeleteIsamResource(std::int16_t fileNumber, const std::uint8_t* key);

// Record-lock mode: 0 free, 1 release, 2/3/4/11/12/13 lock modes, 5 suspend,
// 6/7/8/14 resume, 128 query (answers the negated mode). Answers isamError.
IsamError SetIsamLockMode(std::int16_t mode);

// Turns a target key for a lookup in index `indexFileNumber` into the form
// the index stores: `key` holds the segments' bytes one after the other as a
// record holds them (the index's whole key length); each segment is
// transformed by its mode, and an index with duplicates gets the suffix
// filled with `position` (0 or all ones for the low and high bound of a
// range). An instance started with user-profile bit 0x0001 takes target keys
// as they are: the key is left unchanged (the converter's start sets that
// bit). Answers isamError: kErrNullBuffer (no key), kErrIndexOutOfRange,
// kErrWrongFileKind, kErrNotOpen and the errors of the key assembly.
IsamError TransformTargetKey(std::int16_t indexFileNumber, std::uint8_t* key, std::uint64_t position);
