// Bill and BillArchive: one record per bill of a patient case, old 384-byte
// records to new 512-byte records; fields are only moved and copied.
//
// Old record (384 bytes):
//   0 delete flag  4 patient id  8 u16 case  10 u16 bill number
//   12 doctor id  16 office id  20..43 six dates (date, from, to, last
//   tracer, last copy, last statement)  44, 48 links  52 condition
//   54 total visits  56 first visit  58 settled  59 ECS flag
//   60 destination  61 4-byte type of bill  65 79-byte remarks
//   144..231 eleven 8-byte amounts  232 3-byte text  235 31-byte text
//   266 original form  268 31-byte text  299, 310 11-byte texts
//   (321..343 not read)  344..383 trailer
#include "convert/record_map.h"
#include "convert/table_data.h"
#include "convert/tables.h"

namespace {

using namespace table_data;

constexpr KeySegmentSpec kOldPatient[] = {{4, 4, kSigned}, {8, 2, kUnsigned}, {10, 2, kUnsigned}};
constexpr KeySegmentSpec kOldDate[] = {{20, 4, kSigned}};
constexpr IsamIndexSpec kOldIndexes[] = {
    Index("BillPatientIDKey", 8, false, kOldPatient),
    Index("BillDateKey", 8, true, kOldDate),
    Index("BillClosedKey", 12, true, kOldPatient),
};
constexpr IsamFileSpec kOldBill = FileSet(384, 11264, kOldIndexes);
constexpr IsamFileSpec kOldBillArchive = FileSet(384, 11264, std::span(kOldIndexes, 2));

constexpr KeySegmentSpec kNewPatient[] = {{4, 4, kSigned}, {168, 2, kUnsigned}, {170, 2, kUnsigned}};
constexpr KeySegmentSpec kNewDate[] = {{136, 4, kSigned}};
constexpr IsamIndexSpec kNewIndexes[] = {
    Index("BillPatientIDKey", 8, false, kNewPatient),
    Index("BillDateKey", 12, true, kNewDate),
    Index("BillClosedKey", 16, true, kNewPatient),
};
constexpr IsamFileSpec kNewBill = FileSet(512, 36864, kNewIndexes);

// Reserved5 and Reserved6 have no leading underscore; two entries are named
// _Reserved1 (a floating-point field and the 240-byte area at the end).
constexpr FieldSpec kSchema[] = {
    Field("_DeleteFlag", kInt32, 0, 4),
    Field("]PatientID", kInt32, 4, 4),
    Field("]Fees", kFloat8, 8, 8),
    Field("Interest", kFloat8, 16, 8),
    Field("LateCharge", kFloat8, 24, 8),
    Field("]SalesTax", kFloat8, 32, 8),
    Field("PatientPayments", kFloat8, 40, 8),
    Field("PayerPayments", kFloat8, 48, 8),
    Field("PatientAdjustments", kFloat8, 56, 8),
    Field("PayerAdjustments", kFloat8, 64, 8),
    Field("PatientOwes", kFloat8, 72, 8),
    Field("PayerOwes", kFloat8, 80, 8),
    Field("OtherFees", kFloat8, 88, 8),
    Field("_Reserved1", kFloat8, 96, 8),
    Field("_Reserved2", kFloat8, 104, 8),
    Field("]DoctorID", kInt32, 112, 4),
    Field("]OfficeID", kInt32, 116, 4),
    Field("]AuthorizationLink", kInt32, 120, 4),
    Field("]SAuthorizationLink", kInt32, 124, 4),
    Field("_Reserved3", kInt32, 128, 4),
    Field("_Reserved4", kInt32, 132, 4),
    Field("]Date", kDate, 136, 4),
    Field("]FromDate", kDate, 140, 4),
    Field("]ToDate", kDate, 144, 4),
    Field("LastTracer", kDate, 148, 4),
    Field("LastCopy", kDate, 152, 4),
    Field("LastStatement", kDate, 156, 4),
    Field("Reserved5", kDate, 160, 4),
    Field("Reserved6", kDate, 164, 4),
    Field("]PatientCase", kUInt16, 168, 2),
    Field("]BillNumber", kUInt16, 170, 2),
    Field("]Condition", kUInt16, 172, 2),
    Field("]TotalVisits", kUInt16, 174, 2),
    Field("]FirstVisit", kUInt16, 176, 2),
    Field("]OriginalForm", kUInt16, 178, 2),
    Field("_Reserved7", kUInt16, 180, 2),
    Field("_Reserved8", kUInt16, 182, 2),
    Field("Settled", kFlag, 184, 1),
    Field("]ECSFlag", kFlag, 185, 1),
    Field("_Reserved9", kFlag, 186, 1),
    Field("_Reserved10", kFlag, 187, 1),
    Field("]Destination", kInt8, 188, 1),
    Field("TypeOfBill", kText, 189, 4),
    Field("Remarks", kText, 193, 79),
    Field("_Reserved1", kText, 272, 240),
    kEndOfSchema,
};

constexpr FieldMove kMoves[] = {
    MoveBytes(0, 0, 8),      // delete flag, patient id
    MoveBytes(8, 144, 88),   // eleven amounts
    MoveBytes(112, 12, 8),   // doctor and office ids
    MoveBytes(120, 44, 8),   // links
    MoveBytes(136, 20, 24),  // six dates
    MoveBytes(168, 8, 4),    // case, bill number
    MoveBytes(172, 52, 6),   // condition, total visits, first visit
    MoveBytes(178, 266, 2),  // original form
    MoveBytes(184, 58, 2),   // settled, ECS flag
    MoveBytes(188, 60, 1),   // destination
    MoveText(189, 4, 61), MoveText(193, 79, 65),
    // The five texts of the last _Reserved1 area keep their order.
    MoveText(272, 3, 232), MoveText(275, 31, 235), MoveText(306, 31, 268), MoveText(337, 11, 299),
    MoveText(348, 11, 310), MoveBytes(472, 344, 40),  // trailer
};
static_assert(MovesFit(kMoves, 384, 512));

}  // namespace

constexpr TableDefinition kBillDefinition{
    .table = "Bill",
    .startMessage = "Converting Bills...",
    .endMessage = "DONE converting Bills...",
    .oldSet = &kOldBill,
    .newSet = &kNewBill,
    .newSchema = kSchema,
    .moves = CompiledMoves<kMoves>(),
};

constexpr TableDefinition kBillArchiveDefinition{
    .table = "BillArchive",
    .startMessage = "Converting Bill Archive...",
    .endMessage = "DONE converting Bill Archive...",
    .oldSet = &kOldBillArchive,
    .newSet = &kNewBill,
    .newSchema = kSchema,
    .moves = CompiledMoves<kMoves>(),
    .archive = true,
};
