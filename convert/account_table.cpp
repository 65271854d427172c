// Account and AccountArchive: the financial transactions (charges, payments,
// adjustments), old 384-byte records to new 640-byte records. Card
// transactions (old byte 314 not 0) move their texts into card fields of
// their own and have their comment split into the card account and the
// approval code.
//
// Old record (384 bytes):
//   0 delete flag  4 serial  8 patient id  12 date  16 to-date
//   20 last statement date  24 u16 case id  26 entry type  27 (byte)
//   28/44/60 16-byte texts (office code, procedure code, modifiers; card:
//   merchant id, account id, account type)  76, 80 4-byte texts
//   84/95/106/117 11-byte ICD texts  128 ESPDT  129 emergency  130 COB
//   131 29-byte text (check number; card: transaction id)
//   160 nine 8-byte amounts  232 nine 4-byte ids  268 billing code
//   270 condition  272 bill id  274 35-byte comment  309 3-byte COB data
//   312 EFT  313 MEA02  314 card flag  315 copy request  316..335 not read
//   336, 340 anesthesia start/stop  344..383 trailer (356 date posted)
#include <string_view>

#include "convert/record_map.h"
#include "convert/table_data.h"
#include "convert/tables.h"
#include "convert/text_field.h"

namespace {

using namespace table_data;

constexpr KeySegmentSpec kOldPatId[] = {
    {8, 4, kSigned}, {24, 2, kUnsigned}, {12, 4, kUnsigned}, {4, 4, kSerial}};
constexpr KeySegmentSpec kOldDate[] = {{12, 4, kUnsigned}, {8, 4, kSigned}, {24, 2, kUnsigned}};
constexpr KeySegmentSpec kOldUnbilled[] = {{8, 4, kSigned}, {24, 2, kUnsigned}, {12, 4, kUnsigned}};
constexpr IsamIndexSpec kOldIndexes[] = {
    Index("AccountPatIDKey", 14, false, kOldPatId),
    Index("AccountDateKey", 14, true, kOldDate),
    Index("AccountUnBilledByID", 14, true, kOldUnbilled),
};
constexpr IsamFileSpec kOldAccount = FileSet(384, 57600, kOldIndexes);
constexpr IsamFileSpec kOldAccountArchive = FileSet(384, 57600, std::span(kOldIndexes, 2));

constexpr KeySegmentSpec kNewPatId[] = {
    {8, 4, kSigned}, {12, 2, kUnsigned}, {16, 4, kUnsigned}, {4, 4, kSerial}};
constexpr KeySegmentSpec kNewDate[] = {{16, 4, kUnsigned}, {8, 4, kSigned}, {12, 2, kUnsigned}};
constexpr KeySegmentSpec kNewUnbilled[] = {
    {8, 4, kSigned}, {12, 2, kUnsigned}, {16, 4, kUnsigned}, {4, 4, kUnsigned}};
constexpr IsamIndexSpec kNewIndexes[] = {
    Index("AccountPatIDKey", 14, false, kNewPatId),
    Index("AccountDateKey", 18, true, kNewDate),
    Index("AccountUnBilledByID", 14, false, kNewUnbilled),
};
constexpr IsamFileSpec kNewAccount = FileSet(640, 30464, kNewIndexes);

constexpr FieldSpec kSchema[] = {
    Field("_DeleteFlag", kInt32, 0, 4),
    Field("]SerialID", kUInt32, 4, 4),
    Field("]PatientID", kInt32, 8, 4),
    Field("]PatientCaseID", kUInt16, 12, 2),
    Field("_Reserved1", kUInt16, 14, 2),
    Field("]Date", kDate, 16, 4),
    Field("]ToDate", kDate, 20, 4),
    Field("]AnesthesiaStartTime", kTime, 24, 4),
    Field("]AnesthesiaStopTime", kTime, 28, 4),
    Field("]LastStatementDate", kDate, 32, 4),
    Field("_Reserved2", kDate, 36, 4),
    Field("]Units", kFloat8, 40, 8),
    Field("]Amount", kFloat8, 48, 8),
    Field("]SalesTax", kFloat8, 56, 8),
    Field("]DeductibleApplied", kFloat8, 64, 8),
    Field("]CoPayApplied", kFloat8, 72, 8),
    Field("]PatientOwes", kFloat8, 80, 8),
    Field("]PatientPaid", kFloat8, 88, 8),
    Field("]PayerPaid", kFloat8, 96, 8),
    Field("]BalanceForward", kFloat8, 104, 8),
    Field("_Reserved3", kFloat8, 112, 8),
    Field("]GuarantorID", kInt32, 120, 4),
    Field("]PayerID", kInt32, 124, 4),
    Field("]DoctorID", kInt32, 128, 4),
    Field("]OfficeID", kInt32, 132, 4),
    Field("]FacilityID", kInt32, 136, 4),
    Field("]ReferralID", kInt32, 140, 4),
    Field("]LinkedTo", kInt32, 144, 4),
    Field("]AuthorizationLink", kInt32, 148, 4),
    Field("]OrderedBy", kInt32, 152, 4),
    Field("_Reserved4", kInt32, 156, 4),
    Field("_Reserved5", kInt32, 160, 4),
    Field("]BillingCode", kUInt16, 164, 2),
    Field("]Condition", kUInt16, 166, 2),
    Field("BillID", kUInt16, 168, 2),
    Field("]EntryType", kUInt8, 170, 1),
    Field("_Unused", kUInt8, 171, 1),
    Field("]OfficeCode", kText, 172, 16),
    Field("]CPT Code", kText, 188, 16),
    Field("]Modifiers", kText, 204, 16),
    Field("]PlaceOfService", kText, 220, 4),
    Field("]TypeOfService", kText, 224, 4),
    Field("]ICD1", kText, 228, 11),
    Field("]ICD2", kText, 239, 11),
    Field("]ICD3", kText, 250, 11),
    Field("]ICD4", kText, 261, 11),
    Field("]ICD5", kText, 272, 11),
    Field("]ICD6", kText, 283, 11),
    Field("]ICD7", kText, 294, 11),
    Field("]ICD8", kText, 305, 11),
    Field("]ICD9", kText, 316, 11),
    Field("]ICD10", kText, 327, 11),
    Field("]ICD11", kText, 338, 11),
    Field("]ICD12", kText, 349, 11),
    Field("]CheckNumber", kText, 360, 41),
    Field("]Comments", kText, 401, 71),
    Field("]ESPDT", kInt8, 472, 1),
    Field("]Emergency", kFlag, 473, 1),
    Field("]COB", kFlag, 474, 1),
    Field("]COBData", kText, 475, 3),
    Field("]EFT", kFlag, 478, 1),
    Field("]MEA02", kInt8, 479, 1),
    Field("]PatientCopyRequest", kFlag, 480, 1),
    Field("]CCMerchantID", kText, 481, 21),
    Field("]CCAccountID", kText, 502, 21),
    Field("]CCAccountType", kText, 523, 16),
    Field("]CCTransactionID", kText, 539, 21),
    Field("]CCApprovalCode", kText, 560, 11),
    Field("]CCAccount", kText, 571, 17),
    Field("]CCApproved", kFlag, 588, 1),
    Field("_Reserved6", kText, 589, 23),
    Field("]DatePosted", kDate, 612, 4),
    Field("_Reserved7", kText, 616, 24),
    kEndOfSchema,
};

// Fields that do not depend on the card flag.
constexpr FieldMove kCommonMoves[] = {
    MoveBytes(0, 0, 12),      // delete flag, serial id, patient id
    MoveBytes(12, 24, 2),     // case id
    MoveBytes(16, 12, 8),     // date, to-date
    MoveBytes(24, 336, 8),    // anesthesia start and stop
    MoveBytes(32, 20, 4),     // last statement date
    MoveBytes(40, 160, 72),   // nine amounts
    MoveBytes(120, 232, 36),  // nine ids
    MoveBytes(164, 268, 6),   // billing code, condition, bill id
    MoveBytes(170, 26, 2),    // entry type, unused byte
    MoveText(220, 4, 76),    MoveText(224, 4, 80),   MoveText(228, 11, 84),  MoveText(239, 11, 95),
    MoveText(250, 11, 106),  MoveText(261, 11, 117), MoveText(401, 71, 274),  // comments
    MoveBytes(472, 128, 3),                                                   // ESPDT, emergency, COB
    MoveText(475, 3, 309),   MoveBytes(478, 312, 2),                          // EFT, MEA02
    MoveBytes(480, 315, 1),  MoveBytes(588, 314, 1),                          // card flag
    MoveBytes(600, 344, 40),                                                  // trailer
};
constexpr FieldMove kOrdinaryMoves[] = {
    MoveText(172, 16, 28),
    MoveText(188, 16, 44),
    MoveText(204, 16, 60),
    MoveText(360, 41, 131),
};
constexpr FieldMove kCardMoves[] = {
    MoveText(481, 21, 28),
    MoveText(502, 21, 44),
    MoveText(523, 16, 60),
    MoveText(539, 21, 131),
};
static_assert(MovesFit(kCommonMoves, 384, 640) && MovesFit(kOrdinaryMoves, 384, 640) &&
              MovesFit(kCardMoves, 384, 640));

constexpr std::size_t kCardFlag = 314;
constexpr std::size_t kComment = 274;
constexpr std::size_t kApprovalCode = 560;  // 11 bytes
constexpr std::size_t kCardAccount = 571;   // 17 bytes

// The card comment: the text up to and including its first space (all of it
// without a space) is the card account; everything after the first colon
// behind that space, colons included, is the approval code.
void SplitCardComment(std::string_view comment, std::string_view& account, std::string_view& approval) {
  const std::size_t space = comment.find(' ');
  if (space == std::string_view::npos) {
    account = comment;
    approval = {};
    return;
  }
  account = comment.substr(0, space + 1);
  const std::size_t colon = comment.find(':', space + 1);
  approval = colon == std::string_view::npos ? std::string_view{} : comment.substr(colon + 1);
}

constexpr IndexConditionSpec kConditions[] = {{3, "BillID == 0"}};

// The fields that depend on the card flag.
void MoveTransactionTexts(std::span<const std::uint8_t> oldRecord, std::span<std::uint8_t> newRecord) {
  if (oldRecord[kCardFlag] == 0) {
    RunMoves<kOrdinaryMoves>(oldRecord, newRecord);
    return;
  }
  RunMoves<kCardMoves>(oldRecord, newRecord);
  std::string_view account;
  std::string_view approval;
  SplitCardComment(RecordText(oldRecord, kComment), account, approval);
  CopyToField(newRecord.subspan(kApprovalCode, 11), approval);
  CopyToField(newRecord.subspan(kCardAccount, 17), account);
}

}  // namespace

constexpr TableDefinition kAccountDefinition{
    .table = "Account",
    .startMessage = "Converting accounts...",
    .endMessage = "DONE converting accounts...",
    .oldSet = &kOldAccount,
    .newSet = &kNewAccount,
    .newSchema = kSchema,
    .moves = CompiledMoves<kCommonMoves>(),
    .finishRecord = MoveTransactionTexts,
    .conditions = kConditions,
    .transactionTypes = true,
};

constexpr TableDefinition kAccountArchiveDefinition{
    .table = "AccountArchive",
    .startMessage = "Converting account archive...",
    .endMessage = "DONE converting account archive...",
    .oldSet = &kOldAccountArchive,
    .newSet = &kNewAccount,
    .newSchema = kSchema,
    .moves = CompiledMoves<kCommonMoves>(),
    .finishRecord = MoveTransactionTexts,
    .conditions = kConditions,
    .archive = true,
    .transactionTypes = true,
};
