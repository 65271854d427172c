// The record schema of a data file as a program reads and writes it: the
// ordered field list (name, type code, length) stored with PutRecordSchema,
// read back as a FieldList, and the places of the fields in one record. The
// type codes are those of isam/field_types.h.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "isam/errors.h"
#include "isam/field_types.h"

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

// "FC!DEF" slots of the schema: 1 the types image, 2 the names image.
inline constexpr int kSchemaTypesSlot = 1;
inline constexpr int kSchemaNamesSlot = 2;

// Fixed values of a schema this engine writes.
inline constexpr std::uint8_t kSchemaFlavour = 2;
inline constexpr std::uint8_t kDefaultDelimiter = 0;
inline constexpr std::uint8_t kDefaultPadByte = 0x20;

// Slot 1 as read from a file: the header bytes and the field entries.
struct SchemaHeader {
  std::uint8_t flavour = kSchemaFlavour;
  std::uint8_t alignment = kSchemaAlignment;
  std::uint8_t delimiter = kDefaultDelimiter;
  std::uint8_t padByte = kDefaultPadByte;
  std::uint32_t fieldCount = 0;
};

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

// The schema of the open data file as a program reads records by it (each
// passes the call gate and answers errorCode):
//
// Reads slot 1 of the data file's "FC!DEF" into its in-memory schema again
// (the open of a data file does so too; a file without one has none: 0);
// kErrBadSchemaImage for a corrupt image (nothing loaded).
IsamError LoadRecordSchema(int dataFileNumber);
// A copy of the in-memory schema (the slot 1 image LocateFields reads);
// empty when the file has none.
IsamError ReadSchemaImage(int dataFileNumber, std::vector<std::uint8_t>& typesImage);
// Slot 2 of the data file's "FC!DEF" from the file (empty when there are no
// names).
IsamError ReadFieldNames(int dataFileNumber, std::vector<std::uint8_t>& namesImage);
// The schema as a field list (in-memory slot 1, slot 2 from the file);
// kErrBadSchemaImage (199) when the file has no schema.
IsamError ReadFieldList(int dataFileNumber, FieldList& out);

}  // namespace isam
