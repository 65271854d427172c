// The record schema of a data file: the ordered field list (name, type code,
// length) that the condition language and the schema key segments read
// records by, and the two images in which "FC!DEF" keeps it (slot 1 the
// types, slot 2 the names; schema.cpp draws their bytes).
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "isam/field_types.h"
#include "storage/errors.h"

// One field of a record schema, in record order. The caller's array lists
// every field of the record; the converter's tables end it with an entry
// whose name is empty (not counted).
struct FieldSpec {
  const char* fieldName = nullptr;  // matched without regard to letter case by conditions
  std::uint32_t fieldOffset = 0;    // filled when a schema is read back; ignored when stored
  std::int16_t fieldType = 0;       // type code (isam/field_types.h); low 8 bits stored
  std::uint16_t fieldLength = 0;    // bytes; 0 = the type's default width
  std::uint8_t reserved[16] = {};   // not read by the engine; all ones after the last read-back field
};

// A field list with its count.
struct RecordSchema {
  const FieldSpec* fields = nullptr;
  int count = 0;
};

// Stores the schema in slots 1 and 2 of the data file's "FC!DEF" resource and
// makes it the file's in-memory schema. Answers errorCode: 0,
// kErrWrongFileKind (an index), kErrNeedsFileAlone (read-only or shared),
// kErrFieldLengthRequired (a type that needs a length has none; nothing is
// stored), kErrDefinitionSlotTooBig, kErrDefinitionResourceMemory and the
// resource errors.
IsamError PutRecordSchema(int fileNumber, const FieldSpec* fields, int count);

namespace isam {

// "FC!DEF" slots of the schema.
inline constexpr int kSchemaTypesSlot = 1;
inline constexpr int kSchemaNamesSlot = 2;

// Fixed values of a schema this engine writes.
inline constexpr std::uint8_t kSchemaFlavour = 2;
inline constexpr std::uint8_t kDefaultDelimiter = 0;
inline constexpr std::uint8_t kDefaultPadByte = 0x20;
inline constexpr std::size_t kSchemaTypesHeaderSize = 16;
inline constexpr std::size_t kSchemaTypesEntrySize = 4;
inline constexpr std::size_t kMaxFieldNameLength = 253;  // L = length + 2 must fit a byte

// Slot 1 as read from a file: the header bytes and the field entries.
struct SchemaHeader {
  std::uint8_t flavour = kSchemaFlavour;
  std::uint8_t alignment = kSchemaAlignment;
  std::uint8_t delimiter = kDefaultDelimiter;
  std::uint8_t padByte = kDefaultPadByte;
  std::uint32_t fieldCount = 0;
};

// Builds the slot 1 image (header with the given delimiter and pad byte, one
// entry per field). 432 when a type that needs a length has none.
IsamError BuildSchemaTypesImage(std::span<const FieldSpec> fields, std::uint8_t delimiter,
                                std::uint8_t padByte, std::vector<std::uint8_t>& image);

// Builds the slot 2 image; empty when no field has a name. 434 for a name
// longer than kMaxFieldNameLength.
IsamError BuildSchemaNamesImage(std::span<const FieldSpec> fields, std::vector<std::uint8_t>& image);

// Checks a slot 1 image and reads its header; kErrBadSchemaImage when the
// stored lengths and counts do not agree with the bytes.
IsamError DecodeSchemaHeader(std::span<const std::uint8_t> typesImage, SchemaHeader& header);

// Field i of a checked slot 1 image: stored type code and length.
std::uint8_t SchemaFieldType(std::span<const std::uint8_t> typesImage, std::size_t i);
std::uint16_t SchemaFieldLength(std::span<const std::uint8_t> typesImage, std::size_t i);

// The schema as a field list: FieldSpec entries rebuilt from slots 1 and 2,
// with fieldOffset placed by the alignment rule (a variable-width field takes
// its stored length there; its true extent depends on the record, see
// LocateFields). fields() has one entry per field; the entry after the last
// (sentinel()) has all ones in `reserved`. Names point into the list's own
// storage, so the list moves but does not copy.
class FieldList {
 public:
  FieldList() = default;
  FieldList(FieldList&&) noexcept = default;
  FieldList& operator=(FieldList&&) noexcept = default;
  FieldList(const FieldList&) = delete;
  FieldList& operator=(const FieldList&) = delete;

  // Rebuilds the list from a slot 1 image and a slot 2 image (which may be
  // empty: then no field has a name). kErrBadSchemaImage on a corrupt image.
  static IsamError Decode(std::span<const std::uint8_t> typesImage, std::span<const std::uint8_t> namesImage,
                          FieldList& out);

  std::span<const FieldSpec> fields() const {
    return {entries_.data(), entries_.empty() ? 0 : entries_.size() - 1};
  }
  const FieldSpec& sentinel() const { return entries_.back(); }
  const SchemaHeader& header() const { return header_; }

  // Number of the first field whose name equals `name` regardless of letter
  // case (ASCII), or -1.
  int FindField(std::string_view name) const;

 private:
  SchemaHeader header_;
  std::vector<FieldSpec> entries_;  // fields plus the sentinel
  std::vector<char> names_;         // zero-terminated names the entries point into
};

// Where a field lies in one record. A field that starts at or beyond the
// record's end has no place (present false); a field that runs past the end
// is cut to the record and marked truncated.
struct FieldLocation {
  std::uint32_t offset = 0;      // first byte of the field (length prefix included)
  std::uint32_t length = 0;      // bytes the field takes in this record
  std::uint32_t dataOffset = 0;  // first byte of the value (after a length prefix)
  std::uint32_t dataLength = 0;  // bytes of the value (without prefix or delimiter)
  bool present = false;
  bool truncated = false;
};

// Walks a record with a checked slot 1 image: fields follow one another by
// the alignment rule; fixed-width types take their stored length; code 146
// runs to the schema's delimiter byte (the delimiter belongs to the field);
// the length-prefixed texts take their prefix plus the length it states.
// `out` must hold one entry per field; answers kErrBadSchemaImage when it
// does not or the image fails its checks.
IsamError LocateFields(std::span<const std::uint8_t> typesImage, std::span<const std::uint8_t> record,
                       std::span<FieldLocation> out);
// The places LocateFields gives, without copying them where the schema's
// fields all have fixed widths and were placed already for this record
// length: `places` then views the thread's own copy (valid until the next
// call of these functions on the thread); else they are written into
// `scratch` and `places` views it.
IsamError FieldPlaces(std::span<const std::uint8_t> typesImage, std::span<const std::uint8_t> record,
                      std::span<FieldLocation> scratch, std::span<const FieldLocation>& places);
// The place of field `i` alone, as LocateFields gives it; kErrBadSchemaImage
// also when the schema has no field `i`.
IsamError LocateField(std::span<const std::uint8_t> typesImage, std::span<const std::uint8_t> record,
                      std::size_t i, FieldLocation& out);

// The place of field `i` of a slot 1 image in every record, where it and the
// fields before it all have fixed widths (the schemas LocateFields places by
// the image alone): `offset` and the stored `width`. In a record that ends
// before offset + width the field is cut to the record, in one that ends at
// or before `offset` it has no place, exactly as LocateFields finds it. False
// when the image fails its checks, has no field `i`, a field up to `i` has a
// variable width, or the offset is out of the 32-bit walk's range.
bool FixedFieldPlace(std::span<const std::uint8_t> typesImage, std::size_t i, std::uint32_t& offset,
                     std::uint16_t& width);

// A number that changes whenever an in-memory schema (of any instance) is
// loaded, replaced or dropped: what was worked out from the schemas under
// one number holds while it stays.
inline std::atomic<std::uint64_t> schemaGeneration{1};
inline std::uint64_t SchemaGeneration() { return schemaGeneration.load(std::memory_order_relaxed); }
void NoteSchemaChange();

// The in-memory schema of the open data file: its slot 1 image, loaded when
// the file is opened and replaced by PutRecordSchema; empty when the file has
// none.
std::span<const std::uint8_t> LoadedSchema(int dataFileNumber);

// Reads slot 1 of the open data file's "FC!DEF" into its in-memory schema
// (a file without "FC!DEF" or without slot 1 has none: 0). Called by the open
// of a data file; kErrBadSchemaImage for a corrupt image (nothing loaded).
IsamError LoadRecordSchema(int dataFileNumber);
IsamError LoadRecordSchemaInside(int dataFileNumber);  // inside the engine

// Drops the in-memory schema of a data file being closed.
void ForgetRecordSchema(int dataFileNumber);

// Reads slot 2 of the data file's "FC!DEF" from the file (empty when there
// are no names).
IsamError ReadFieldNames(int dataFileNumber, std::vector<std::uint8_t>& namesImage);
IsamError ReadFieldNamesInside(int dataFileNumber, std::vector<std::uint8_t>& namesImage);

// The data file's schema as a field list (in-memory slot 1, slot 2 from the
// file); 199 when the file has no schema.
IsamError ReadFieldList(int dataFileNumber, FieldList& out);
IsamError ReadFieldListInside(int dataFileNumber, FieldList& out);
// (The public forms of the three pass the call gate and answer errorCode;
// the Inside forms are for code already inside the engine.)

}  // namespace isam
