// Patient: one record per patient, old 640-byte records to new 768-byte
// records; a ninth index on the cell phone, and index 8 lists only patients
// that are active or still owe money.
//
// Old record (640 bytes):
//   0 delete flag  4 patient id  8 26-byte last name  34 16-byte first name
//   50 2-byte initial  52 16-byte nickname  68 36-byte address
//   104 primary care physician  (108..122 not read)  123 (byte)
//   124 16-byte text  140 21-byte city  161 3-byte state  164 11-byte zip
//   175 bill-to override  176, 207, 238 31-byte bill-to texts
//   269, 282 13-byte phones  295 6-byte extension  301, 314, 327, 340
//   13-byte texts (cell, beeper, beeper PIN, fax)  353, 400 47-byte e-mails
//   447 31-byte spouse  478 36-byte emergency contact  514 12-byte user key
//   526 cell carrier  528 balance  536..555 birthdate, social security,
//   start date, last and previous visit  556 referral by  560 general
//   referral  564 race  568 default case  570 (2 bytes)  572 label type
//   574 marital status  576 gender  577 released from care  578 deceased
//   (579 not read)  580 inactive  581..583 phone kinds, contact preference
//   584..590 (bytes)  (591 not read)  592 ethnicity  596 language
//   600..639 trailer
#include "convert/record_map.h"
#include "convert/table_data.h"
#include "convert/tables.h"

namespace {

using namespace table_data;

constexpr KeySegmentSpec kOldId[] = {{4, 4, kSigned}};
constexpr KeySegmentSpec kOldLName[] = {{8, 26, kUpperText}, {34, 16, kUpperText}, {50, 2, kUpperText}};
constexpr KeySegmentSpec kOldDob[] = {{536, 4, kUnsigned}};
constexpr KeySegmentSpec kOldSocSec[] = {{540, 4, kUnsigned}};
constexpr KeySegmentSpec kOldUserDef[] = {{514, 10, kUpperText}};
constexpr KeySegmentSpec kOldFName[] = {{34, 16, kUpperText}, {50, 2, kUpperText}, {8, 26, kUpperText}};
constexpr KeySegmentSpec kOldIdUser[] = {{4, 4, kSigned}, {514, 10, kUpperText}};
constexpr IsamIndexSpec kOldIndexes[] = {
    Index("PatientIDKey", 4, false, kOldId),           Index("PatientLNameKey", 48, true, kOldLName),
    Index("PatientDOBKey", 8, true, kOldDob),          Index("PatientSocSecKey", 8, true, kOldSocSec),
    Index("PatientUserDefKey", 14, true, kOldUserDef), Index("PatientFNameKey", 48, true, kOldFName),
    Index("PatientIDUserKey", 14, false, kOldIdUser),  Index("PatientActiveKey", 48, true, kOldLName),
};
constexpr IsamFileSpec kOldPatient = FileSet(640, 64000, kOldIndexes);

constexpr KeySegmentSpec kNewId[] = {{4, 4, kSigned}};
constexpr KeySegmentSpec kNewLName[] = {{96, 26, kUpperText}, {122, 16, kUpperText}, {138, 2, kUpperText}};
constexpr KeySegmentSpec kNewDob[] = {{36, 4, kUnsigned}};
constexpr KeySegmentSpec kNewSocSec[] = {{40, 4, kUnsigned}};
constexpr KeySegmentSpec kNewUserDef[] = {{84, 12, kUpperText}};
constexpr KeySegmentSpec kNewFName[] = {{122, 16, kUpperText}, {138, 2, kUpperText}, {96, 26, kUpperText}};
constexpr KeySegmentSpec kNewIdUser[] = {{4, 4, kSigned}, {84, 12, kUpperText}};
constexpr KeySegmentSpec kNewCell[] = {{430, 13, kUpperText}};
constexpr IsamIndexSpec kNewIndexes[] = {
    Index("PatientIDKey", 4, false, kNewId),           Index("PatientLNameKey", 52, true, kNewLName),
    Index("PatientDOBKey", 12, true, kNewDob),         Index("PatientSocSecKey", 12, true, kNewSocSec),
    Index("PatientUserDefKey", 20, true, kNewUserDef), Index("PatientFNameKey", 52, true, kNewFName),
    Index("PatientIDUserKey", 16, false, kNewIdUser),  Index("PatientActiveKey", 52, true, kNewLName),
    Index("PatientCellKey", 21, true, kNewCell),
};
constexpr IsamFileSpec kNewPatient = FileSet(768, 11264, kNewIndexes);

// Two entries are named _Reserved4: a 2-byte field and the 117-byte area at
// the end, which ends one byte before the record does.
constexpr FieldSpec kSchema[] = {
    Field("_DeleteFlag", kInt32, 0, 4),
    Field("]PatientID", kInt32, 4, 4),
    Field("]PrimaryCarePhysician", kInt32, 8, 4),
    Field("]ReferralByPatID", kInt32, 12, 4),
    Field("]GeneralReferralKey", kInt32, 16, 4),
    Field("]Race", kInt32, 20, 4),
    Field("]Ethnicity", kInt32, 24, 4),
    Field("]PrimaryLanguage", kInt32, 28, 4),
    Field("_Reserved1", kInt32, 32, 4),
    Field("Birthdate", kDate, 36, 4),
    Field("SocialSecurity", kUInt32, 40, 4),
    Field("StartDate", kDate, 44, 4),
    Field("]LastVisit", kDate, 48, 4),
    Field("]PrevVisit", kDate, 52, 4),
    Field("_Reserved2", kUInt32, 56, 4),
    Field("_Reserved3", kUInt32, 60, 4),
    Field("Balance", kFloat8, 64, 8),
    Field("]DefaultCase", kUInt16, 72, 2),
    Field("_CellPhoneCarrier", kUInt16, 74, 2),
    Field("]MailingLabelType", kUInt16, 76, 2),
    Field("]MaritalStatus", kUInt16, 78, 2),
    Field("_Reserved4", kUInt16, 80, 2),
    Field("_Reserved5", kUInt16, 82, 2),
    Field("]UserDefinedKey", kText, 84, 12),
    Field("]LastName", kText, 96, 26),
    Field("]FirstName", kText, 122, 16),
    Field("]MiddleInitial", kText, 138, 2),
    Field("Suffix", kText, 140, 6),
    Field("Nickname", kText, 146, 16),
    Field("Address", kText, 162, 36),
    Field("Address2", kText, 198, 36),
    Field("City", kText, 234, 21),
    Field("State", kText, 255, 3),
    Field("Zip", kText, 258, 11),
    Field("BillToOverride", kFlag, 269, 1),
    Field("BillTo", kText, 270, 31),
    Field("BillToAddress", kText, 301, 31),
    Field("BillToAddress2", kText, 332, 31),
    Field("BillToCity", kText, 363, 21),
    Field("BillToState", kText, 384, 3),
    Field("BillToZip", kText, 387, 11),
    Field("HomePhone", kText, 398, 13),
    Field("WorkPhone", kText, 411, 13),
    Field("WorkPhoneExt", kText, 424, 6),
    Field("CellPhone", kText, 430, 13),
    Field("Beeper", kText, 443, 13),
    Field("BeeperPIN", kText, 456, 13),
    Field("Fax", kText, 469, 13),
    Field("Email", kText, 482, 47),
    Field("EmailWork", kText, 529, 47),
    Field("Spouse", kText, 576, 31),
    Field("EmergencyContact", kText, 607, 36),
    Field("]Gender", kInt8, 643, 1),
    Field("Deceased", kFlag, 644, 1),
    Field("ReleasedFromCare", kFlag, 645, 1),
    Field("Inactive", kFlag, 646, 1),
    Field("PrimaryPhone", kInt8, 647, 1),
    Field("SecondaryPhone", kInt8, 648, 1),
    Field("ContactPreference", kInt8, 649, 1),
    Field("_Reserved4", kText, 650, 117),
    kEndOfSchema,
};

constexpr FieldMove kMoves[] = {
    MoveBytes(0, 0, 8),      // delete flag, patient id
    MoveBytes(8, 104, 4),    // primary care physician
    MoveBytes(12, 556, 12),  // referral by, general referral, race
    MoveBytes(24, 592, 8),   // ethnicity, language
    MoveBytes(36, 536, 20),  // birthdate, social security, start date, last and previous visit
    MoveBytes(64, 528, 8),   // balance
    MoveBytes(72, 568, 2),   // default case
    MoveBytes(74, 526, 2),   // cell carrier
    MoveBytes(76, 572, 4),   // label type, marital status
    MoveBytes(80, 570, 2),   // the first _Reserved4
    MoveText(84, 12, 514),   MoveText(96, 26, 8),    MoveText(122, 16, 34),
    MoveText(138, 2, 50),    MoveText(146, 16, 52),  MoveText(162, 36, 68),
    MoveText(234, 21, 140),  MoveText(255, 3, 161),  MoveText(258, 11, 164),
    MoveBytes(269, 175, 1),  // bill-to override
    MoveText(270, 31, 176),  MoveText(301, 31, 207), MoveText(332, 31, 238),
    MoveText(398, 13, 269),  MoveText(411, 13, 282), MoveText(424, 6, 295),
    MoveText(430, 13, 301),  MoveText(443, 13, 314), MoveText(456, 13, 327),
    MoveText(469, 13, 340),  MoveText(482, 47, 353), MoveText(529, 47, 400),
    MoveText(576, 31, 447),  MoveText(607, 36, 478), MoveBytes(643, 576, 1),  // gender
    MoveBytes(644, 578, 1),                           // deceased and released from care change places
    MoveBytes(645, 577, 1),  MoveBytes(646, 580, 4),  // inactive, phone kinds, contact preference
    MoveBytes(650, 584, 7),  MoveBytes(661, 123, 1), MoveText(662, 21, 124),
    MoveBytes(728, 600, 40),  // trailer
};
static_assert(MovesFit(kMoves, 640, 768));

constexpr IndexConditionSpec kConditions[] = {{8, "(!(Inactive && (Balance == 0.0)))"}};

}  // namespace

constexpr TableDefinition kPatientDefinition{
    .table = "Patient",
    .startMessage = "Converting Patients...",
    .endMessage = "DONE converting Patients...",
    .oldSet = &kOldPatient,
    .newSet = &kNewPatient,
    .newSchema = kSchema,
    .moves = CompiledMoves<kMoves>(),
    .conditions = kConditions,
};
