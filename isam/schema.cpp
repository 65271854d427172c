// The record schema images in "FC!DEF", the field list rebuilt from them, the
// walk that places fields in a record, and PutRecordSchema.
//
// Slot 1, field types (integers little-endian):
//
//   offset  size   content
//   0       1      byte-order flavour of the writer: 2
//   1       1      alignment: 8
//   2       1      field delimiter byte: the previous schema's, else 0
//   3       1      pad byte: the previous schema's, else 0x20
//   4       4      length of this image: 16 + 4 * n
//   8       4      n, the number of fields
//   12      4      n again
//   16      4 * n  per field:
//                    +0  2  length (the given one, else the type's default
//                           width; 0 for variable-width types)
//                    +2  1  type code (low 8 bits; a code 0 is written as 146)
//                    +3  1  0
//
// Slot 2, field names, one entry per field in field order:
//
//   +0  1  L = length of the name + 2 (the byte counts itself and the zero)
//   +1  L - 2  the name
//   +L-1  1  0
//
// A field without a name is the single byte 1; when no field has a name the
// slot is written empty (0 bytes).
#include "isam/schema.h"

#include <algorithm>
#include <new>
#include <vector>

#include "isam/file_sets.h"
#include "isam/gate.h"
#include "isam/instance.h"
#include "isam/isam_definition.h"
#include "platform/le.h"
#include "storage/files.h"
#include "storage/status_log.h"

namespace isam {
namespace {

// Field lists are turned into the two stored schema images and back, and the place of each field
// in a given record is worked out from the types image. PutRecordSchema builds both images before
// it writes either, then replaces the in-memory types image; loading fills the same copy from slot
// 1, while names are read from their slot on each request. The placing functions share a
// per-thread memo of the last fixed-width answer, which LocateFields alone fills. Whatever changes
// an in-memory schema must call NoteSchemaChange afterwards, since results kept under the old
// generation number would otherwise still count as current.
constexpr std::size_t kNamesEntryOverhead = 2;

// A null and an empty name count alike: both are stored as the single byte 1 and come back from
// FieldList::Decode as a null name.
bool HasName(const FieldSpec& field) { return field.fieldName != nullptr && field.fieldName[0] != '\0'; }

// Only A to Z are folded, whatever the locale; bytes outside ASCII must match exactly.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

// Null means the number is outside 0..kMaxFileNumbers - 1 or, without `grow`, that no slot exists
// yet; readers take the latter as a file without a schema. Only loading and storing a schema pass
// `grow`.
std::vector<std::uint8_t>* SchemaSlotOf(EngineInstance& inst, int dataFileNumber, bool grow) {
  if (dataFileNumber < 0 || dataFileNumber >= kMaxFileNumbers) return nullptr;
  const auto index = static_cast<std::size_t>(dataFileNumber);
  if (index >= inst.schemas.size()) {
    if (!grow) return nullptr;
    inst.schemas.resize(index + 1);
  }
  return &inst.schemas[index];
}

}  // namespace

// The image is built in a local vector and moved out at the end, so a field refused by
// StoredFieldWidth leaves the caller's image as it was. Five fields give 16 + 4 * 5 = 36 bytes,
// with 36 stored at offset 4 and 5 at offsets 8 and 12.
IsamError BuildSchemaTypesImage(std::span<const FieldSpec> fields, std::uint8_t delimiter,
                                std::uint8_t padByte, std::vector<std::uint8_t>& image) {
  const std::size_t size = kSchemaTypesHeaderSize + kSchemaTypesEntrySize * fields.size();
  if (size > 0xFFFFFFFFU) return kErrDefinitionSlotTooBig;
  std::vector<std::uint8_t> built(size, 0);
  built[0] = kSchemaFlavour;
  built[1] = static_cast<std::uint8_t>(kSchemaAlignment);
  built[2] = delimiter;
  built[3] = padByte;
  le::Store32(&built[4], static_cast<std::uint32_t>(size));
  le::Store32(&built[8], static_cast<std::uint32_t>(fields.size()));
  le::Store32(&built[12], static_cast<std::uint32_t>(fields.size()));
  std::uint8_t* entry = &built[kSchemaTypesHeaderSize];
  for (const FieldSpec& field : fields) {
    std::uint16_t width = 0;
    if (const IsamError err = StoredFieldWidth(field.fieldType, field.fieldLength, width)) return err;
    le::Store16(entry, width);
    entry[2] = StoredTypeCode(field.fieldType);
    entry[3] = 0;
    entry += kSchemaTypesEntrySize;
  }
  image = std::move(built);
  return kErrNone;
}

// Works in two passes: the first checks the name lengths and adds up the size, the second writes,
// so an overlong name leaves the image empty rather than half built. The fields "Id", a nameless
// one and "Name" take 4 + 1 + 6 = 11 bytes.
IsamError BuildSchemaNamesImage(std::span<const FieldSpec> fields, std::vector<std::uint8_t>& image) {
  image.clear();
  const bool anyName = std::any_of(fields.begin(), fields.end(), HasName);
  if (!anyName) return kErrNone;
  std::size_t size = 0;
  for (const FieldSpec& field : fields) {
    if (!HasName(field)) {
      size += 1;
      continue;
    }
    const std::size_t length = std::string_view(field.fieldName).size();
    if (length > kMaxFieldNameLength) return kErrDefinitionSlotTooBig;
    size += length + kNamesEntryOverhead;
  }
  image.reserve(size);
  for (const FieldSpec& field : fields) {
    if (!HasName(field)) {
      image.push_back(1);
      continue;
    }
    const std::size_t length = std::string_view(field.fieldName).size();
    image.push_back(static_cast<std::uint8_t>(length + kNamesEntryOverhead));
    image.insert(image.end(), field.fieldName, field.fieldName + length);
    image.push_back(0);
  }
  return kErrNone;
}

// This is the gate for the accessors below, which check nothing themselves. The header is filled
// only after all checks pass. Bytes after the last entry are accepted, since the stored length is
// compared with the count and not with the size of the span.
IsamError DecodeSchemaHeader(std::span<const std::uint8_t> typesImage, SchemaHeader& header) {
  if (typesImage.size() < kSchemaTypesHeaderSize) return kErrBadSchemaImage;
  const std::uint32_t length = le::Load32(&typesImage[4]);
  const std::uint32_t count = le::Load32(&typesImage[8]);
  if (le::Load32(&typesImage[12]) != count) return kErrBadSchemaImage;
  // Dividing the available bytes avoids multiplying a count that has not been checked yet: 36
  // bytes allow (36 - 16) / 4 = 5 fields. The size test above keeps the subtraction from wrapping.
  if (count > (typesImage.size() - kSchemaTypesHeaderSize) / kSchemaTypesEntrySize) return kErrBadSchemaImage;
  if (length != kSchemaTypesHeaderSize + kSchemaTypesEntrySize * std::size_t{count})
    return kErrBadSchemaImage;
  header.flavour = typesImage[0];
  header.alignment = typesImage[1];
  header.delimiter = typesImage[2];
  header.padByte = typesImage[3];
  header.fieldCount = count;
  return kErrNone;
}

// The image must have passed DecodeSchemaHeader and `i` must be below its field count. Field 2 has
// its entry at 16 + 4 * 2 = 24, so its length is at 24 and its type code at 26.
std::uint8_t SchemaFieldType(std::span<const std::uint8_t> typesImage, std::size_t i) {
  return typesImage[kSchemaTypesHeaderSize + kSchemaTypesEntrySize * i + 2];
}

std::uint16_t SchemaFieldLength(std::span<const std::uint8_t> typesImage, std::size_t i) {
  return le::Load16(&typesImage[kSchemaTypesHeaderSize + kSchemaTypesEntrySize * i]);
}

// Everything is gathered in a local list, so `out` changes only on success. Field names are
// pointers into the list's own copy of the names image; that copy must be filled before the
// pointers are taken and must keep its buffer when the list is moved.
IsamError FieldList::Decode(std::span<const std::uint8_t> typesImage,
                            std::span<const std::uint8_t> namesImage, FieldList& out) {
  SchemaHeader header;
  if (const IsamError err = DecodeSchemaHeader(typesImage, header)) return err;
  const std::size_t count = header.fieldCount;

  // Name entries first: all of them must be whole before anything is kept.
  std::vector<std::int64_t> nameAt(count, -1);  // offset of the name in the names image
  if (!namesImage.empty()) {
    std::size_t pos = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (pos >= namesImage.size()) return kErrBadSchemaImage;
      const std::size_t entry = namesImage[pos];
      // Comparing with the bytes that remain keeps the terminator test below inside the image. An
      // entry counts its own length byte, so 0 cannot occur in a valid one.
      if (entry == 0 || entry > namesImage.size() - pos) return kErrBadSchemaImage;
      if (entry > 1) {
        if (namesImage[pos + entry - 1] != 0) return kErrBadSchemaImage;
        nameAt[i] = static_cast<std::int64_t>(pos + 1);
      }
      pos += entry;
    }
  }

  FieldList list;
  list.header_ = header;
  list.names_.assign(namesImage.begin(), namesImage.end());
  // The extra entry is the sentinel, whose offset is the end of the last field.
  list.entries_.resize(count + 1);
  std::uint32_t offset = 0;
  for (std::size_t i = 0; i < count; ++i) {
    FieldSpec& field = list.entries_[i];
    field.fieldType = SchemaFieldType(typesImage, i);
    field.fieldLength = SchemaFieldLength(typesImage, i);
    // These offsets come from the stored lengths alone. After a variable-width field they do not
    // tell where a field lies in an actual record; LocateFields does that from the record's bytes.
    offset = AlignFieldOffset(offset, field.fieldType, header.alignment);
    field.fieldOffset = offset;
    offset += field.fieldLength;
    field.fieldName = nameAt[i] >= 0 ? list.names_.data() + nameAt[i] : nullptr;
  }
  FieldSpec& sentinel = list.entries_[count];
  sentinel.fieldOffset = offset;
  std::fill(std::begin(sentinel.reserved), std::end(sentinel.reserved), std::uint8_t{0xFF});
  out = std::move(list);
  return kErrNone;
}

// The first match in field order wins when names differ only in case or repeat; nameless fields
// are passed over, and -1 means no match.
int FieldList::FindField(std::string_view name) const {
  const std::span<const FieldSpec> all = fields();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].fieldName != nullptr && EqualIgnoringCase(all[i].fieldName, name)) return static_cast<int>(i);
  }
  return -1;
}

namespace {

// The places of a schema without variable-width fields depend on its image
// and the record's length alone, and a conversion asks for them with the same
// two for every record (once per condition and schema key segment). The last
// such answer is kept per thread and given out again while the image bytes
// and the record length are the same; the image is compared by content, so a
// schema replaced in the same memory is walked afresh.
struct FixedPlacement {
  std::vector<std::uint8_t> image;
  std::size_t recordSize = 0;
  std::vector<FieldLocation> locations;
  bool valid = false;
  // Kept apart from `locations` because LocateFields copies its output into `locations`, and the
  // source of that copy must not be the vector being assigned.
  std::vector<FieldLocation> scratch;  // a walk of LocateField
};

// The sizes are compared before the bytes, which is cheap and also keeps std::equal within the
// kept image.
bool Matches(const FixedPlacement& memo, std::span<const std::uint8_t> typesImage, std::size_t recordSize) {
  return memo.valid && memo.recordSize == recordSize && memo.image.size() == typesImage.size() &&
         std::equal(typesImage.begin(), typesImage.end(), memo.image.begin());
}

thread_local FixedPlacement tFixedPlacement;

// These are the kinds whose extent LocateFields reads from the record itself. A new kind of that
// sort must be added here as well, or the memo would give one record's places to another record of
// the same length.
bool IsVariableWidth(FieldValueKind kind) {
  return kind == FieldValueKind::kDelimitedText || kind == FieldValueKind::kText1 ||
         kind == FieldValueKind::kText2 || kind == FieldValueKind::kText4;
}

}  // namespace

// The kept places are viewed only when `scratch` has exactly one entry per field, so that `places`
// has the length the caller asked for. On a miss LocateFields writes into `scratch` and, for a
// fixed-width schema, fills the memo for the next call. After an error the contents of `places`
// mean nothing.
IsamError FieldPlaces(std::span<const std::uint8_t> typesImage, std::span<const std::uint8_t> record,
                      std::span<FieldLocation> scratch, std::span<const FieldLocation>& places) {
  const FixedPlacement& memo = tFixedPlacement;
  if (Matches(memo, typesImage, record.size()) && memo.locations.size() == scratch.size()) {
    places = std::span<const FieldLocation>(memo.locations);
    return kErrNone;
  }
  places = scratch;
  return LocateFields(typesImage, record, scratch);
}

// Walks the fields in order, since each one starts where the one before it ended, rounded up for
// its type. Fields that begin at or past the end of the record keep a default FieldLocation and
// are no error. `out` may be longer than the field list; its further entries are left alone.
IsamError LocateFields(std::span<const std::uint8_t> typesImage, std::span<const std::uint8_t> record,
                       std::span<FieldLocation> out) {
  FixedPlacement& memo = tFixedPlacement;
  if (Matches(memo, typesImage, record.size())) {
    if (out.size() < memo.locations.size()) return kErrBadSchemaImage;
    std::copy(memo.locations.begin(), memo.locations.end(), out.begin());
    return kErrNone;
  }
  SchemaHeader header;
  if (const IsamError err = DecodeSchemaHeader(typesImage, header)) return err;
  if (out.size() < header.fieldCount) return kErrBadSchemaImage;
  const std::uint64_t size = record.size();
  std::uint64_t offset = 0;
  bool fixed = true;
  for (std::size_t i = 0; i < header.fieldCount; ++i) {
    const std::uint8_t type = SchemaFieldType(typesImage, i);
    const std::uint16_t stored = SchemaFieldLength(typesImage, i);
    FieldLocation& at = out[i];
    at = FieldLocation{};
    // AlignFieldOffset works on 32 bits, so an offset near the top of that range is left as it is
    // instead of being narrowed or wrapped by the rounding.
    if (offset <= 0xFFFF0000U) {
      offset = AlignFieldOffset(static_cast<std::uint32_t>(offset), type, header.alignment);
    }
    std::uint64_t prefix = 0;
    std::uint64_t length = stored;
    std::uint64_t data = stored;
    const FieldValueKind kind = FieldTypeOf(type).value;
    fixed = fixed && !IsVariableWidth(kind);
    if (offset < size) {
      const std::uint8_t* p = record.data() + offset;
      const std::uint64_t rest = size - offset;
      switch (kind) {
        // The delimiter belongs to the field but not to its data: for "ab" and a delimiter the
        // data length is 2 and the field length 3. Without a delimiter the field takes the rest of
        // the record and is marked truncated.
        case FieldValueKind::kDelimitedText: {
          const std::uint8_t* stop = std::find(p, p + rest, header.delimiter);
          const bool found = stop != p + rest;
          data = static_cast<std::uint64_t>(stop - p);
          length = found ? data + 1 : rest;
          at.truncated = !found;
          break;
        }
        case FieldValueKind::kText1:
          prefix = 1;
          break;
        case FieldValueKind::kText2:
          prefix = 2;
          break;
        case FieldValueKind::kText4:
          prefix = 4;
          break;
        default:
          break;
      }
      if (prefix != 0) {
        // The length prefix itself is cut off by the end of the record, so it cannot be read and
        // the field has no data.
        if (prefix > rest) {
          data = 0;
          length = rest;
          at.truncated = true;
        } else {
          // The sum is taken in 64 bits, so even the largest 4-byte prefix cannot wrap past the
          // limit test below.
          data = prefix == 1 ? p[0] : prefix == 2 ? le::Load16(p) : le::Load32(p);
          length = prefix + data;
        }
      }
      if (length > rest) {
        length = rest;
        at.truncated = true;
      }
      // Cuts the data to what the clipped field has left after its prefix. A 2-byte prefix saying
      // 10 with 6 bytes left in the record gives length 12, cut to 6, and data 10, cut to 4. The
      // std::min keeps the subtraction from wrapping when the field is shorter than its prefix.
      if (data > length - std::min(length, prefix)) data = length - std::min(length, prefix);
      at.present = true;
      at.offset = static_cast<std::uint32_t>(offset);
      at.length = static_cast<std::uint32_t>(length);
      at.dataOffset = static_cast<std::uint32_t>(offset + std::min(prefix, length));
      at.dataLength = static_cast<std::uint32_t>(data);
    }
    // The clipped length is added, so a truncated field ends exactly at the record's end and every
    // later field is absent. An absent field still adds its stored width, which keeps the offset
    // past the end.
    offset += length;
  }
  // Made invalid before the vectors are touched, so an allocation failure halfway cannot leave a
  // new image paired with old places. A schema with a variable-width field also ends here with no
  // memo.
  memo.valid = false;
  if (fixed) {
    try {
      memo.image.assign(typesImage.begin(), typesImage.end());
      memo.locations.assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(header.fieldCount));
      memo.recordSize = record.size();
      memo.valid = true;
    } catch (const std::bad_alloc&) {
      // Without the memo the next call walks the image again.
    }
  }
  return kErrNone;
}

bool FixedFieldPlace(std::span<const std::uint8_t> typesImage, std::size_t i, std::uint32_t& offset,
                     std::uint16_t& width) {
  SchemaHeader header;
  if (DecodeSchemaHeader(typesImage, header) != kErrNone || i >= header.fieldCount) return false;
  // The walk of LocateFields over the stored widths: while every field up to
  // `i` has a fixed width, a record either holds all of the fields before
  // `i` (and field `i` starts here) or ends before field `i` starts.
  std::uint64_t at = 0;
  // Needs no bound, because `i` was checked against the field count and the loop breaks there. The
  // width test comes before the break, so field `i` itself must be of fixed width too; its own
  // length is not added.
  for (std::size_t j = 0;; ++j) {
    const std::uint8_t type = SchemaFieldType(typesImage, j);
    if (IsVariableWidth(FieldTypeOf(type).value)) return false;
    if (at <= 0xFFFF0000U) at = AlignFieldOffset(static_cast<std::uint32_t>(at), type, header.alignment);
    if (j == i) break;
    at += SchemaFieldLength(typesImage, j);
  }
  // Above this limit the walk no longer aligns, so no offset is given. The two outputs are written
  // only on success.
  if (at > 0xFFFF0000U) return false;
  offset = static_cast<std::uint32_t>(at);
  width = SchemaFieldLength(typesImage, i);
  return true;
}

// The relaxed increment makes the number itself atomic but gives no ordering for the schema bytes;
// it only marks earlier results as outdated.
void NoteSchemaChange() { schemaGeneration.fetch_add(1, std::memory_order_relaxed); }

// The span views the slot itself and is good only until this file's schema is loaded again,
// replaced or dropped. No instance, no slot and an empty slot all give an empty span.
std::span<const std::uint8_t> LoadedSchema(int dataFileNumber) {
  EngineInstance* inst = CurrentInstance();
  if (inst == nullptr) return {};
  const std::vector<std::uint8_t>* slot = SchemaSlotOf(*inst, dataFileNumber, false);
  return slot ? std::span<const std::uint8_t>(*slot) : std::span<const std::uint8_t>();
}

// The old schema is cleared before anything is read, so a failure leaves the file with no schema
// rather than a stale one. The image is checked before it is stored, which is why later readers
// can use the slot's entries directly.
IsamError LoadRecordSchemaInside(int dataFileNumber) {
  EngineInstance* inst = CurrentInstance();
  if (inst == nullptr) return kErrNoInstance;
  std::vector<std::uint8_t>* slot = SchemaSlotOf(*inst, dataFileNumber, true);
  if (slot == nullptr) return kErrBadFileNumber;
  slot->clear();
  NoteSchemaChange();
  std::vector<std::uint8_t> image;
  // Saved so that the normal case of a file without a schema can put back the code the failed
  // lookup may have set.
  const IsamError before = inst->core.errorCode;
  const IsamError err =
      ReadDefinitionSlotInside(static_cast<std::int16_t>(dataFileNumber), kSchemaTypesSlot, image);
  if (err == kErrResourceNotFound) {
    inst->core.errorCode = before;  // no "FC!DEF": no schema, and no error
    return kErrNone;
  }
  if (err != kErrNone) return err;
  if (image.empty()) return kErrNone;
  SchemaHeader header;
  if (DecodeSchemaHeader(image, header) != kErrNone) {
    std::string fileName;
    if (const storage::FileControlBlock* fcb = storage::GetControlBlock(dataFileNumber)) fileName = fcb->name;
    storage::LogStatusFile("Corrupt record schema (FC!DEF slot 1)", kErrBadSchemaImage, fileName);
    return kErrBadSchemaImage;
  }
  *slot = std::move(image);
  // Counted a second time because the first count covers only the clearing; anything worked out
  // from the empty slot in between must lapse as well.
  NoteSchemaChange();
  return kErrNone;
}

// Shrinking after the clear asks for the memory back, which clearing alone does not do. Spans
// taken from LoadedSchema for this file end here.
void ForgetRecordSchema(int dataFileNumber) {
  EngineInstance* inst = CurrentInstance();
  if (inst == nullptr) return;
  if (std::vector<std::uint8_t>* slot = SchemaSlotOf(*inst, dataFileNumber, false)) {
    slot->clear();
    slot->shrink_to_fit();
    NoteSchemaChange();
  }
}

// A missing definition gives an empty image and no error, which FieldList::Decode reads as a list
// of nameless fields. Other errors are passed on.
IsamError ReadFieldNamesInside(int dataFileNumber, std::vector<std::uint8_t>& namesImage) {
  namesImage.clear();
  EngineInstance* inst = CurrentInstance();
  if (inst == nullptr) return kErrNoInstance;
  const IsamError before = inst->core.errorCode;
  const IsamError err =
      ReadDefinitionSlotInside(static_cast<std::int16_t>(dataFileNumber), kSchemaNamesSlot, namesImage);
  if (err == kErrResourceNotFound) {
    inst->core.errorCode = before;
    namesImage.clear();
    return kErrNone;
  }
  return err;
}

// On a memo miss the whole record is walked, because the place of field `i` depends on the fields
// before it. With a fixed-width schema that walk fills the memo, so the next call for any field is
// answered from it.
IsamError LocateField(std::span<const std::uint8_t> typesImage, std::span<const std::uint8_t> record,
                      std::size_t i, FieldLocation& out) {
  FixedPlacement& memo = tFixedPlacement;
  if (Matches(memo, typesImage, record.size())) {
    if (i >= memo.locations.size()) return kErrBadSchemaImage;
    out = memo.locations[i];
    return kErrNone;
  }
  SchemaHeader header;
  if (const IsamError err = DecodeSchemaHeader(typesImage, header)) return err;
  if (i >= header.fieldCount) return kErrBadSchemaImage;
  try {
    // The buffer only grows, so repeated calls on variable-width schemas do not allocate each
    // time; the span below cuts it to the current field count.
    if (memo.scratch.size() < header.fieldCount) memo.scratch.resize(header.fieldCount);
  } catch (const std::bad_alloc&) {
    return kErrBadSchemaImage;
  }
  const std::span<FieldLocation> at(memo.scratch.data(), header.fieldCount);
  if (const IsamError err = LocateFields(typesImage, record, at)) return err;
  out = at[i];
  return kErrNone;
}

// The types come from memory and the names from the file. A file with no loaded schema is answered
// with kErrBadSchemaImage, not with an empty list.
IsamError ReadFieldListInside(int dataFileNumber, FieldList& out) {
  const std::span<const std::uint8_t> types = LoadedSchema(dataFileNumber);
  if (types.empty()) return kErrBadSchemaImage;
  std::vector<std::uint8_t> names;
  if (const IsamError err = ReadFieldNamesInside(dataFileNumber, names)) return err;
  return FieldList::Decode(types, names, out);
}

namespace {

IsamError PutRecordSchemaInside(int fileNumber, const FieldSpec* fields, int count) {
  // A null field pointer is accepted only together with a count of 0.
  if (count < 0 || (count > 0 && fields == nullptr)) return kErrSpecMissing;
  const storage::FileControlBlock* fcb = storage::GetControlBlock(fileNumber);
  if (fcb == nullptr) return storage::Core().errorCode != 0 ? storage::Core().errorCode : kErrNotOpen;
  if (fcb->IsIndex()) return kErrWrongFileKind;
  if (fcb->readOnly || fcb->shared) return kErrNeedsFileAlone;

  std::uint8_t delimiter = kDefaultDelimiter;
  std::uint8_t padByte = kDefaultPadByte;
  SchemaHeader previous;
  // A new field list keeps the delimiter and pad byte of the schema in force. With none loaded the
  // empty span fails the header check and the defaults stand.
  if (DecodeSchemaHeader(LoadedSchema(fileNumber), previous) == kErrNone) {
    delimiter = previous.delimiter;
    padByte = previous.padByte;
  }
  const std::span<const FieldSpec> list(fields, static_cast<std::size_t>(count));
  std::vector<std::uint8_t> types;
  std::vector<std::uint8_t> names;
  // Both images are built before the first write, so an unusable type or an overlong name leaves
  // the file and the in-memory schema unchanged.
  if (const IsamError err = BuildSchemaTypesImage(list, delimiter, padByte, types)) return err;
  if (const IsamError err = BuildSchemaNamesImage(list, names)) return err;

  const auto file = static_cast<std::int16_t>(fileNumber);
  // The in-memory copy is replaced only after this write succeeds, so a failed write leaves
  // readers with the previous schema.
  if (const IsamError err = WriteDefinitionSlotInside(file, kSchemaTypesSlot, types)) return err;
  EngineInstance* inst = CurrentInstance();
  if (std::vector<std::uint8_t>* slot = SchemaSlotOf(*inst, fileNumber, true)) {
    *slot = types;
    NoteSchemaChange();
  }
  return WriteDefinitionSlotInside(file, kSchemaNamesSlot, names);
}

}  // namespace
}  // namespace isam

IsamError PutRecordSchema(int fileNumber, const FieldSpec* fields, int count) {
  return isam::GatedCall(isam::fn::kPutRecordSchema,
                         [&] { return isam::PutRecordSchemaInside(fileNumber, fields, count); });
}

namespace isam {

IsamError LoadRecordSchema(int dataFileNumber) {
  return GatedCall(fn::kLoadRecordSchema,
                   [&] { return storage::SetError(LoadRecordSchemaInside(dataFileNumber)); });
}

// Cleared before the gate, so the caller never finds old bytes in the image, even when the call
// itself is turned away.
IsamError ReadFieldNames(int dataFileNumber, std::vector<std::uint8_t>& namesImage) {
  namesImage.clear();
  return GatedCall(fn::kReadFieldNames,
                   [&] { return storage::SetError(ReadFieldNamesInside(dataFileNumber, namesImage)); });
}

// Hands out a copy, which stays good when the loaded schema is later replaced or dropped. An open
// file without a schema gives an empty image and no error, unlike ReadFieldList, which reports
// kErrBadSchemaImage.
IsamError ReadSchemaImage(int dataFileNumber, std::vector<std::uint8_t>& typesImage) {
  typesImage.clear();
  return GatedCall(fn::kReadSchemaImage, [&]() -> IsamError {
    if (storage::GetControlBlock(dataFileNumber) == nullptr) return storage::Core().errorCode;
    const std::span<const std::uint8_t> loaded = LoadedSchema(dataFileNumber);
    typesImage.assign(loaded.begin(), loaded.end());
    return kErrNone;
  });
}

IsamError ReadFieldList(int dataFileNumber, FieldList& out) {
  return GatedCall(fn::kReadFieldList,
                   [&] { return storage::SetError(ReadFieldListInside(dataFileNumber, out)); });
}

}  // namespace isam
