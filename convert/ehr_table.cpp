// EHR: the electronic health record history, old 384-byte records to new
// 512-byte records. The heading keeps its offsets, the raw data block grows
// from 320 to 448 bytes, the 40-byte trailer moves to the end.
//
// Old record (384 bytes):
//   0 delete flag  4 patient id  8 doctor id  12 office id  16 date
//   20 case id  22 data type  24..343 raw data  344..383 trailer
#include "convert/record_map.h"
#include "convert/table_data.h"
#include "convert/tables.h"

namespace {

using namespace table_data;

constexpr KeySegmentSpec kDateKey[] = {{16, 4, kUnsigned}};
constexpr KeySegmentSpec kIdKey[] = {{4, 4, kSigned}, {20, 2, kUnsigned}, {16, 4, kUnsigned}};
constexpr IsamIndexSpec kOldIndexes[] = {
    Index("EHRDateKey", 8, true, kDateKey),
    Index("EHRIDKey", 14, true, kIdKey),
};
constexpr IsamFileSpec kOldEHR = FileSet(384, 38400, kOldIndexes);
constexpr IsamIndexSpec kNewIndexes[] = {
    Index("EHRDateKey", 12, true, kDateKey),
    Index("EHRIDKey", 18, true, kIdKey),
};
constexpr IsamFileSpec kNewEHR = FileSet(512, 51200, kNewIndexes);

constexpr FieldSpec kSchema[] = {
    Field("_DeleteFlag", kInt32, 0, 4), Field("]PatientID", kInt32, 4, 4),
    Field("]DoctorID", kInt32, 8, 4),   Field("]OfficeID", kInt32, 12, 4),
    Field("]Date", kDate, 16, 4),       Field("]PatientCaseID", kUInt16, 20, 2),
    Field("]DataType", kUInt16, 22, 2), Field("]Data", kText, 24, 448),
    Field("_Reserved", kText, 472, 40), kEndOfSchema,
};

constexpr FieldMove kMoves[] = {
    MoveBytes(0, 0, 344),     // heading and the whole data block, zero bytes included
    MoveBytes(472, 344, 40),  // trailer
};
static_assert(MovesFit(kMoves, 384, 512));

}  // namespace

constexpr TableDefinition kEHRDefinition{
    .table = "EHR",
    .startMessage = "Converting EHR History files...",
    .endMessage = "DONE converting EHR History...",
    .oldSet = &kOldEHR,
    .newSet = &kNewEHR,
    .newSchema = kSchema,
    .moves = CompiledMoves<kMoves>(),
};
