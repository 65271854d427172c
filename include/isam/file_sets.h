// ISAM file sets: a data file with its indexes, described by the caller's
// static definitions (IsamFileSpec, IsamIndexSpec, KeySegmentSpec), created,
// opened and closed together. A set whose data file has number d gives its
// index i (counted from 0) the number d + 1 + i.
//
// The definitions are the caller's: the engine reads them during a call and
// writes back only `openFileNumber` (and bit 0x0004 of `dataFileMode` on open
// of a variable-length data file).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "isam/errors.h"
#include "isam/file_modes.h"

// An index's key has at most this many segments.
inline constexpr int kMaxSegments = 12;

// One key segment: `length` bytes at `offset` of the record, turned into key
// bytes by `mode` (see isam/key_assembly.h).
struct KeySegmentSpec {
  std::int16_t offset = 0;
  std::uint16_t length = 0;
  std::int16_t mode = 0;
};

struct IsamIndexSpec {
  std::uint16_t keyLength = 0;   // including the duplicate suffix (4, or 8 in a huge file)
  std::uint16_t keyType = 0;     // key compression bits; 0 in the converter
  std::int16_t duplicates = 0;   // 0 unique, 1 duplicates allowed
  std::int16_t nullKeyMode = 0;  // 1: a key of emptyChar bytes only is not entered
  std::uint8_t emptyChar = 0;
  std::int16_t segmentCount = 0;  // 1 to 12
  const KeySegmentSpec* segments = nullptr;
  const char* indexName = nullptr;
  const char* indexFileName = nullptr;            // starts a new index file of exactly this name
  const std::uint16_t* collatingTable = nullptr;  // 256 entries
  const std::uint8_t* padBytes = nullptr;         // two bytes
};

struct IsamFileSpec {
  const char* fileName = nullptr;  // without extension
  std::int16_t fileNumber = -1;    // first file number wanted; -1 lets the engine choose
  std::uint16_t recordLength = 0;
  std::uint16_t dataExtendSize = 0;
  std::uint16_t dataFileMode = 0;  // bit 0x0800: do not store "FC!DEF"
  std::int16_t indexCount = 0;     // 0 to 32
  std::uint16_t indexExtendSize = 0;
  std::uint16_t indexFileMode = 0;
  const IsamIndexSpec* indexes = nullptr;
  const char* firstFieldName = nullptr;
  const char* lastFieldName = nullptr;
  std::int16_t openFileNumber = -1;  // the data file's number while open
};

// Creates every file of the set and leaves them open. Empty or null
// extensions take ".dat" / ".idx"; an extension of blanks means none.
// `createBlocks`, when given, holds one block per physical file: the data
// file first, then one per index host file. Answers isamError.
IsamError CreateIsamFiles(IsamFileSpec* spec, const char* dataExtension = nullptr,
                          const char* indexExtension = nullptr, const ExtCreateBlock* createBlocks = nullptr);

// Opens every file of the set; the caller's spec governs (the stored
// "FC!DEF" is not compared). Answers isamError.
IsamError OpenIFile(IsamFileSpec* spec, const char* dataExtension = nullptr,
                    const char* indexExtension = nullptr);

// Closes the data file and its index files; `openFileNumber` becomes -1.
IsamError CloseIsamFiles(IsamFileSpec* spec);

// The number of live records the header of the open data file counts
// (actcnt). Answers isamError: 0, kErrNullBuffer for a null `count`,
// kErrWrongFileKind for an index file, or the error of a number that names no open file.
IsamError GetLiveRecordCount(std::int16_t dataFileNumber, std::uint64_t* count);

// Follows the delete stack of the open data file and counts its slots
// (`deletedSlots` may be null). Answers isamError: 0, kErrWrongFileKind for
// an index file, kErrBeyondEnd or kErrStackNotDeleted (with a status-log line) for a stack that leaves the
// file, names a slot that is not deleted, or loops. Changes nothing.
IsamError CheckDeletedRecords(std::int16_t dataFileNumber, std::uint64_t* deletedSlots);

// What the header of an open data file or index says, as the engine holds
// it (the header fields' names in brackets).
struct IsamFileInfo {
  std::string fileName;             // the name the file was opened by
  bool isIndex = false;             // an index of a set (not its data file)
  bool hugeFile = false;            // 64-bit record positions
  std::uint32_t headerSize = 0;     // 128, 256 or 512 bytes
  std::uint32_t recordLength = 0;   // data file: bytes per record [datlen]
  std::uint64_t liveCount = 0;      // live records, or keys of an index [actcnt]
  std::uint64_t serialCounter = 0;  // [sernbr]
  std::uint64_t logicalEnd = 0;     // [numrec]
  std::uint64_t physicalEnd = 0;    // [phyrec]
  std::uint64_t deleteStack = 0;    // data file: the last deleted slot, 0 none [delstk]
  std::uint8_t updateMarker = 0;    // not 0: changed and not closed since [updmrk]
};

// Fills `info` for the open file `fileNumber`. Answers errorCode: 0,
// kErrNullBuffer, or the error of a number that names no open file.
IsamError GetIsamFileInfo(std::int16_t fileNumber, IsamFileInfo* info);

namespace isam {

// The definition resource "FC!DEF" (type 0, number 1) of a data file and its
// 32 slots: 0 = file-set definition, 1 = schema field types, 2 = field names.
inline constexpr int kDefinitionSlots = 32;
inline constexpr int kSlotFileSet = 0;
inline constexpr int kSlotFieldTypes = 1;
inline constexpr int kSlotFieldNames = 2;

// Writes slot `slot` of the data file's "FC!DEF" (creating the resource when
// it is missing). Answers errorCode: 0, kErrDefinitionSlotTooBig (slot above
// 65535 bytes), kErrDefinitionResourceMemory, or
// a resource error.
IsamError WriteDefinitionSlot(std::int16_t dataFileNumber, int slot, std::span<const std::uint8_t> data);

// Reads slot `slot` into `out` (resized to the slot's used length; empty
// when the slot or the resource is absent). Answers 0, kErrResourceNotFound
// when the file has no "FC!DEF", or an error for a damaged image.
IsamError ReadDefinitionSlot(std::int16_t dataFileNumber, int slot, std::vector<std::uint8_t>& out);

// The file name stored in the file-set definition (slot 0) of the open data
// file's "FC!DEF". Answers 0, kErrResourceNotFound when the file has no
// "FC!DEF" or the slot is empty, or kErrBadDefinitionImage for a damaged
// image; `name` is empty unless 0.
IsamError ReadStoredFileSetName(std::int16_t dataFileNumber, std::string& name);

// A file-set definition read back from the data file's "FC!DEF" (slot 0): an
// IsamFileSpec whose pointers lead into this object's own copies. It cannot
// be copied or moved (its IsamFileSpec points into it).
struct StoredFileSet {
  StoredFileSet() = default;
  StoredFileSet(const StoredFileSet&) = delete;
  StoredFileSet& operator=(const StoredFileSet&) = delete;

  IsamFileSpec spec;
  std::int16_t storedDataFileNumber = -1;  // openFileNumber at create
  std::vector<IsamIndexSpec> indexes;
  std::vector<std::vector<KeySegmentSpec>> segments;
  std::string fileName, firstFieldName, lastFieldName;
  std::vector<std::string> indexNames, indexFileNames;  // empty when not given
  std::vector<std::vector<std::uint16_t>> collatingTables;
  std::vector<std::array<std::uint8_t, 2>> padBytes;
  std::string dataExtension, indexExtension;
};

// Reads the file-set definition stored in the open data file into `out`
// (which is cleared first). Answers 0, kErrResourceNotFound when the file has
// no "FC!DEF" or slot 0 is empty, kErrBadDefinitionImage for a damaged
// image, or another error of the resource read.
IsamError ReadStoredFileSet(std::int16_t dataFileNumber, StoredFileSet& out);

// The set a file name means (for the tools' NAME argument): a trailing
// ".dat" or ".idx", in any letter case, is dropped; "NAME" stays as it is.
std::string FileSetNameOf(const std::string& argument);

}  // namespace isam
