// ISAM record operations on an open file set: add a record with all its keys,
// delete the current record,
// read records in physical or key order, copy resources between data files,
// and the record-lock mode.
#pragma once

#include <cstdint>

#include "storage/errors.h"
#include "storage/resources.h"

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

// Finds a resource of the data file. `target` begins with the resource type
// and number (two little-endian 32-bit values; a name at 8 for mode 16);
// `mode` bit 0 locks, the rest selects the search (2 = exact type and
// number). Returns the resource's position and fills `buffer` (404 in
// errorCode when it was too short), or 0 with errorCode set.
std::uint64_t GetResource(std::int16_t fileNumber, const std::uint8_t* target, std::uint8_t* buffer,
                          std::int32_t bufferLength, std::uint16_t mode);

// Releases the lock of the resource at `position` that GetResource took with
// mode bit 0x01 (the locks SetIsamLockMode releases go with it too);
// nothing when it holds none. Answers errorCode.
IsamError UnlockResource(std::int16_t fileNumber, std::uint64_t position);

// Adds a resource image (type, number, optional name, content) of `length`
// bytes. Number 0xFFFFFFFF asks for the next free number, written back into
// the image. Answers errorCode.
IsamError AddResource(std::int16_t fileNumber, std::uint8_t* image, std::int32_t length);

// Writes a resource key (u32 type, u32 number) at the start of `image`.
using storage::StoreResourceKey;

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
