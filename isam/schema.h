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
#include "isam/record_schema.h"  // the public part: FieldSpec, FieldList, LocateFields
#include "storage/errors.h"

namespace isam {

// Sizes of the images (schema.cpp draws their bytes).
inline constexpr std::size_t kSchemaTypesHeaderSize = 16;
inline constexpr std::size_t kSchemaTypesEntrySize = 4;
inline constexpr std::size_t kMaxFieldNameLength = 253;  // L = length + 2 must fit a byte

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

// The Inside forms of the schema reads of isam/record_schema.h (which pass
// the call gate and answer errorCode), for code already inside the engine.
IsamError LoadRecordSchemaInside(int dataFileNumber);  // also called by the open of a data file
IsamError ReadFieldNamesInside(int dataFileNumber, std::vector<std::uint8_t>& namesImage);
IsamError ReadFieldListInside(int dataFileNumber, FieldList& out);

// Drops the in-memory schema of a data file being closed.
void ForgetRecordSchema(int dataFileNumber);

}  // namespace isam
