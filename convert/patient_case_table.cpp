// PatientCase: one record per case of a patient, old 512-byte records to new
// 768-byte records with room for eight guarantors. The claim-form comment of
// a case becomes a comment record of type 5 in the new PatientComments set,
// which this table closes at its end.
//
// Old record (512 bytes):
//   0 i16 delete flag  2 last bill id  4..39 nine ids (patient, doctor,
//   office, facility, employer, attorney, profile, billing referral,
//   pharmacy)  40..135 four 24-byte guarantor groups  136..183 six balances
//   184 comment colour  188 case id  190 41-byte HCFA comment
//   231 71-byte claim-form comment  302 41-byte text  343 36-byte occupation
//   379 26-byte description  405 (byte)  406 26-byte text  432, 436 (4 bytes)
//   440, 444 managing provider ids  448, 450 (2 bytes)  452, 456, 460
//   (4 bytes)  464 (8 bytes)  472..511 trailer (484 date posted)
#include <algorithm>

#include "convert/patient_comments_table.h"
#include "convert/progress.h"
#include "convert/record_map.h"
#include "convert/table_data.h"
#include "convert/tables.h"
#include "convert/text_field.h"
#include "platform/le.h"

namespace {

using namespace table_data;

constexpr KeySegmentSpec kOldCase[] = {{4, 4, kSigned}, {188, 2, kUnsigned}};
constexpr KeySegmentSpec kOldGuarantor[] = {{28, 4, kSigned}, {4, 4, kSigned}, {188, 2, kUnsigned}};
constexpr IsamIndexSpec kOldIndexes[] = {
    Index("PatientCaseKey", 6, false, kOldCase),
    Index("CaseGuarantorKey", 10, false, kOldGuarantor),
};
constexpr IsamFileSpec kOldCaseSet = FileSet(512, 51200, kOldIndexes);

constexpr KeySegmentSpec kNewCase[] = {{4, 4, kSigned}, {184, 2, kUnsigned}};
constexpr KeySegmentSpec kNewGuarantor[] = {{36, 4, kSigned}, {4, 4, kSigned}, {184, 2, kUnsigned}};
constexpr IsamIndexSpec kNewIndexes[] = {
    Index("PatientCaseKey", 6, false, kNewCase),
    Index("CaseGuarantorKey", 10, false, kNewGuarantor),
};
constexpr IsamFileSpec kNewCaseSet = FileSet(768, 11264, kNewIndexes);

#define DB2_GUARANTOR(n, base)                                                                               \
  Field("]Deductible" #n, kFloat8, (base), 8), Field("]DeductibleLeft" #n, kFloat8, (base) + 8, 8),          \
      Field("]GuarantorID" #n, kInt32, (base) + 16, 4), Field("]RelToGuarantor" #n, kInt16, (base) + 20, 2), \
      Field("]UseCaseDeductible" #n, kFlag, (base) + 22, 1),                                                 \
      Field("_PadGuarantor" #n, kInt8, (base) + 23, 1)

constexpr FieldSpec kSchema[] = {
    Field("_DeleteFlag", kInt32, 0, 4),
    Field("]PatientID", kInt32, 4, 4),
    Field("]DoctorID", kInt32, 8, 4),
    Field("]OfficeID", kInt32, 12, 4),
    Field("]ManagingProviderID", kInt32, 16, 4),
    Field("]ManagingProviderOID", kInt32, 20, 4),
    Field("]FacilityID", kInt32, 24, 4),
    Field("]EmployerID", kInt32, 28, 4),
    Field("]AttorneyID", kInt32, 32, 4),
    Field("]ProfileID", kInt32, 36, 4),
    Field("]BillingReferralKey", kInt32, 40, 4),
    Field("]PharmacyID", kInt32, 44, 4),
    Field("_Reserved1", kInt32, 48, 4),
    Field("_Reserved2", kInt32, 52, 4),
    Field("]CMS1500Comment", kInt32, 56, 4),
    Field("]PatientStatementComment", kInt32, 60, 4),
    Field("_Reserved3", kInt32, 64, 4),
    Field("_Reserved4", kInt32, 68, 4),
    Field("_Reserved5", kInt32, 72, 4),
    Field("]CommentColor", kUInt32, 76, 4),
    Field("_Reserved6", kUInt32, 80, 4),
    Field("_Reserved7", kUInt32, 84, 4),
    Field("_Reserved8", kUInt32, 88, 4),
    Field("_Reserved9", kUInt32, 92, 4),
    Field("_Reserved10", kUInt32, 96, 4),
    Field("_Reserved11", kUInt32, 100, 4),
    Field("_Reserved12", kUInt32, 104, 4),
    Field("_Reserved13", kUInt32, 108, 4),
    Field("]CaseBalance", kFloat8, 112, 8),
    Field("]UnbilledCharges", kFloat8, 120, 8),
    Field("]PatientCredits", kFloat8, 128, 8),
    Field("]PayerCredits", kFloat8, 136, 8),
    Field("]PatientOwes", kFloat8, 144, 8),
    Field("]PayerOwes", kFloat8, 152, 8),
    Field("_Reserved14", kFloat8, 160, 8),
    Field("_Reserved15", kFloat8, 168, 8),
    Field("_Reserved16", kFloat8, 176, 8),
    Field("]PatientCaseID", kUInt16, 184, 2),
    Field("_LastBillID", kUInt16, 186, 2),
    Field("_Reserved17", kUInt16, 188, 2),
    Field("_Reserved18", kUInt16, 190, 2),
    Field("_Reserved19", kUInt16, 192, 2),
    Field("_Reserved20", kUInt16, 194, 2),
    Field("_Reserved21", kUInt16, 196, 2),
    Field("_Reserved22", kUInt16, 198, 2),
    DB2_GUARANTOR(1, 200),
    DB2_GUARANTOR(2, 224),
    DB2_GUARANTOR(3, 248),
    DB2_GUARANTOR(4, 272),
    DB2_GUARANTOR(5, 296),
    DB2_GUARANTOR(6, 320),
    DB2_GUARANTOR(7, 344),
    DB2_GUARANTOR(8, 368),
    Field("HCFAComment", kText, 392, 41),
    Field("AddServicesComment", kText, 433, 71),
    Field("Occupation", kText, 504, 36),
    Field("CaseDescription", kText, 540, 36),
    Field("_Reserved23", kText, 576, 164),
    Field("]DatePosted", kDate, 740, 4),
    Field("_Reserved24", kText, 744, 24),
    kEndOfSchema,
};
#undef DB2_GUARANTOR

// The delete flag (old 0..1) is widened separately.
constexpr FieldMove kMoves[] = {
    MoveBytes(4, 4, 12),      // patient, doctor and office ids
    MoveBytes(16, 440, 8),    // managing provider ids
    MoveBytes(24, 16, 24),    // facility ... pharmacy ids
    MoveBytes(76, 184, 4),    // comment colour
    MoveBytes(80, 432, 8),    // _Reserved6, _Reserved7
    MoveBytes(88, 452, 12),   // _Reserved8 .. _Reserved10
    MoveBytes(112, 136, 48),  // six balances
    MoveBytes(160, 464, 8),   // _Reserved14
    MoveBytes(184, 188, 2),   // case id
    MoveBytes(186, 2, 2),     // last bill id
    MoveBytes(188, 448, 4),   // _Reserved17, _Reserved18
    MoveBytes(200, 40, 96),   // guarantor groups 1 to 4
    MoveText(392, 41, 190),  MoveText(433, 71, 302), MoveText(504, 36, 343),  MoveText(540, 36, 379),
    MoveBytes(576, 405, 1),  MoveText(577, 26, 406), MoveBytes(728, 472, 40),  // trailer, across _Reserved23,
                                                                               // ]DatePosted and _Reserved24
};
static_assert(MovesFit(kMoves, 512, 768));

constexpr std::size_t kOldClaimComment = 231;
constexpr std::uint8_t kClaimFormCommentType = 5;

// Adds the claim-form comment of the case (if any) to the new PatientComments
// set before the case itself is added.
bool AddClaimFormComment(TableRun& run, std::span<const std::uint8_t> oldRecord, std::int32_t counter) {
  std::array<std::uint8_t, kCommentRecordLength> comment{};
  if (!BuildCaseCommentRecord(oldRecord, comment)) return true;
  const std::int16_t comments = NewPatientCommentsSet().spec.openFileNumber;
  const IsamError err = AddIsamRecord(comments, comment.data());
  return err == kErrNone || ReportRefusedRecord(run, "PatientCase", "Comment of record", counter, err, true,
                                                NewFileOfError(comments));
}

bool ClosePatientComments(TableRun& run) {
  FileSetSlot& comments = NewPatientCommentsSet();
  if (!CloseNewSet(run, comments, "PatientComments")) return false;  // tried again when abandoned
  comments.spec.openFileNumber = -1;
  return true;
}

// The new PatientComments set of a failed folder is not converted: closed
// only, so that its files can be deleted with the folder's other new files.
void AbandonPatientComments() {
  FileSetSlot& comments = NewPatientCommentsSet();
  if (comments.spec.openFileNumber >= 0) CloseIsamFiles(&comments.spec);
  comments.spec.openFileNumber = -1;
}

// The delete flag widens from 16 to 32 bits, its sign kept.
void WidenDeleteFlag(std::span<const std::uint8_t> oldRecord, std::span<std::uint8_t> newRecord) {
  const auto deleteFlag = static_cast<std::int16_t>(le::Load16(oldRecord.data()));
  le::Store32(newRecord.data(), static_cast<std::uint32_t>(static_cast<std::int32_t>(deleteFlag)));
}

}  // namespace

bool BuildCaseCommentRecord(std::span<const std::uint8_t> oldCase, std::span<std::uint8_t> comment) {
  const std::string_view text = TrimWhiteSpace(RecordText(oldCase, kOldClaimComment));
  if (text.empty()) return false;
  std::fill(comment.begin(), comment.end(), std::uint8_t{0});
  std::copy_n(oldCase.begin() + 4, 4, comment.begin() + kCommentPatientId);
  std::copy_n(oldCase.begin() + 188, 2, comment.begin() + kCommentCaseId);
  comment[kCommentType] = kClaimFormCommentType;
  CopyToField(comment.subspan(kCommentText, kCommentTextSize), text);
  return true;
}

constexpr TableDefinition kPatientCaseDefinition{
    .table = "PatientCase",
    .startMessage = "Converting PatientCases...",
    .endMessage = "DONE converting PatientCases...",
    .oldSet = &kOldCaseSet,
    .newSet = &kNewCaseSet,
    .newSchema = kSchema,
    .moves = CompiledMoves<kMoves>(),
    .finishRecord = WidenDeleteFlag,
    .beforeAdd = AddClaimFormComment,
    .beforeClose = ClosePatientComments,
    .afterFailure = AbandonPatientComments,
};
