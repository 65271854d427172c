// Condition: one record per medical condition of a patient case; old and new
// records are 640 bytes, but the new layout has room for twelve diagnosis
// codes, so the descriptions and the fields behind them move.
//
// Old record (640 bytes):
//   0..79 the fields of the same name as in the new record (not 80..83)
//   84..95 referral id, lab charges  104..123 case, condition id and the
//   2-byte fields up to employment status  126..169 four 11-byte ICD texts
//   170..393 four 56-byte descriptions  394 16-byte subluxation level
//   410 3-byte accident state  413..417 five flags  600..639 trailer
//   (80..83, 96..103, 124..125, 418..599 not read)
#include "convert/record_map.h"
#include "convert/table_data.h"
#include "convert/tables.h"

namespace {

using namespace table_data;

constexpr KeySegmentSpec kIdKey[] = {{4, 4, kSigned}, {104, 2, kUnsigned}, {106, 2, kUnsigned}};
constexpr IsamIndexSpec kIndexes[] = {Index("ConditionIDKey", 8, false, kIdKey)};
constexpr IsamFileSpec kOldCondition = FileSet(640, 64000, kIndexes);
constexpr IsamFileSpec kNewCondition = FileSet(640, 64000, kIndexes);

// FirsConsulted is the field's name as the practice application knows it.
constexpr FieldSpec kSchema[] = {
    Field("_DeleteFlag", kInt32, 0, 4),
    Field("]PatientID", kInt32, 4, 4),
    Field("ConditionDate", kDate, 8, 4),
    Field("ConditionStopDate", kDate, 12, 4),
    Field("FirsConsulted", kDate, 16, 4),
    Field("FirstOccurrence", kDate, 20, 4),
    Field("PreviousSymptomsDate", kDate, 24, 4),
    Field("HospitalizedFrom", kDate, 28, 4),
    Field("HospitalizedTo", kDate, 32, 4),
    Field("DisabilityFrom", kDate, 36, 4),
    Field("DisabilityTo", kDate, 40, 4),
    Field("PartialDisabilityFrom", kDate, 44, 4),
    Field("PartialDisabilityTo", kDate, 48, 4),
    Field("ReturnToWork", kDate, 52, 4),
    Field("LastXrayDate", kDate, 56, 4),
    Field("NatureOfIllnessDate", kDate, 60, 4),
    Field("DateLastSeen", kDate, 64, 4),
    Field("AccidentTime", kDate, 68, 4),
    Field("_ReservedDate", kDate, 72, 4),
    Field("_ReservedDate2", kDate, 76, 4),
    Field("_ReservedDate3", kDate, 80, 4),
    Field("SupervisingReferralID", kInt32, 84, 4),
    Field("LabCharges", kFloat8, 88, 8),
    Field("_Reserved1", kFloat8, 96, 8),
    Field("]PatientCaseID", kUInt16, 104, 2),
    Field("]PatientConditionID", kUInt16, 106, 2),
    Field("]TotalVisits", kUInt16, 108, 2),
    Field("MedicareVisitOverride", kUInt16, 110, 2),
    Field("]PrimaryGuarantor", kInt16, 112, 2),
    Field("]SecondaryGuarantor", kInt16, 114, 2),
    Field("]TertiaryGuarantor", kInt16, 116, 2),
    Field("]NatureOfIllness", kUInt16, 118, 2),
    Field("]AccidentType", kUInt16, 120, 2),
    Field("]EmploymentStatus", kUInt16, 122, 2),
    Field("_Reserved2", kUInt16, 124, 2),
    Field("ICD1", kText, 126, 11),
    Field("ICD2", kText, 137, 11),
    Field("ICD3", kText, 148, 11),
    Field("ICD4", kText, 159, 11),
    Field("ICD5", kText, 170, 11),
    Field("ICD6", kText, 181, 11),
    Field("ICD7", kText, 192, 11),
    Field("ICD8", kText, 203, 11),
    Field("ICD9", kText, 214, 11),
    Field("ICD10", kText, 225, 11),
    Field("ICD11", kText, 236, 11),
    Field("ICD12", kText, 247, 11),
    Field("ICDDescription1", kText, 258, 56),
    Field("ICDDescription2", kText, 314, 56),
    Field("ICDDescription3", kText, 370, 56),
    Field("ICDDescription4", kText, 426, 56),
    Field("SubluxationLevel", kText, 482, 16),
    Field("AccidentState", kText, 498, 3),
    Field("AcceptAssignment", kFlag, 501, 1),
    Field("LabWorkDone", kFlag, 502, 1),
    Field("WorkRelated", kFlag, 503, 1),
    Field("PreviousSymptoms", kFlag, 504, 1),
    Field("ComplicatedCondition", kFlag, 505, 1),
    Field("_Reserved", kText, 506, 134),
    kEndOfSchema,
};

constexpr FieldMove kMoves[] = {
    MoveBytes(0, 0, 80),      // delete flag, patient id and the dates up to _ReservedDate2
    MoveBytes(84, 84, 12),    // referral id, lab charges
    MoveBytes(104, 104, 20),  // case id ... employment status
    MoveText(126, 11, 126),  MoveText(137, 11, 137), MoveText(148, 11, 148), MoveText(159, 11, 159),
    MoveText(258, 56, 170),  MoveText(314, 56, 226), MoveText(370, 56, 282), MoveText(426, 56, 338),
    MoveText(482, 16, 394),  MoveText(498, 3, 410),  MoveBytes(501, 413, 5),  // five flags
    MoveBytes(600, 600, 40),                                                  // trailer
};
static_assert(MovesFit(kMoves, 640, 640));

}  // namespace

constexpr TableDefinition kConditionDefinition{
    .table = "Condition",
    .startMessage = "Converting Conditions...",
    .endMessage = "DONE converting Conditions...",
    .oldSet = &kOldCondition,
    .newSet = &kNewCondition,
    .newSchema = kSchema,
    .moves = CompiledMoves<kMoves>(),
};
