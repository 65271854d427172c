// CPT: the billable procedures and supplies, old 640-byte records to new
// 768-byte records, in ordinary (not huge) files made with the engine's
// default create blocks. ]RDX joins two old texts.
//
// Old record (640 bytes):
//   0 delete flag  4 16-byte office code  20 42-byte description
//   62 CPT type  64..223 ten 16-byte macros  224 16-byte procedure code
//   240 16-byte modifiers  256, 264 8-byte texts  272 21-byte first RDX part
//   293 21-byte CLIA  314 54-byte ordered-from  368 5-byte revenue code
//   373 11-byte HCPCS  384..463 ten amounts  464 last ordered
//   468 profile id  472 bar code  476..485 five 2-byte fields
//   486 sales tax level  488 associated degree  490..497 flags (493 is the
//   AWO entry type)  498 reorder amount  500 21-byte second RDX part
//   521 unit base  522 21-byte NDC  543 exam  544 comment override
//   545 55-byte service line comment  600..639 trailer
#include <array>
#include <algorithm>

#include "convert/record_map.h"
#include "convert/table_data.h"
#include "convert/tables.h"
#include "convert/text_field.h"

namespace {

using namespace table_data;

constexpr KeySegmentSpec kOldOffice[] = {{4, 16, kUpperText}, {468, 4, kSigned}};
constexpr KeySegmentSpec kOldCpt[] = {{224, 16, kUpperText}, {468, 4, kSigned}};
constexpr KeySegmentSpec kOldName[] = {{20, 42, kUpperText}};
constexpr IsamIndexSpec kOldIndexes[] = {
    Index("CPTOfficeCodeKey", 20, false, kOldOffice),
    Index("CPTKey", 24, true, kOldCpt),
    Index("CPTNameKey", 46, true, kOldName),
};
constexpr IsamFileSpec kOldCPT = FileSet(640, 6400, kOldIndexes);

constexpr KeySegmentSpec kNewOffice[] = {{169, 16, kUpperText}, {116, 4, kSigned}};
constexpr KeySegmentSpec kNewCpt[] = {{227, 16, kUpperText}, {116, 4, kSigned}};
constexpr KeySegmentSpec kNewName[] = {{185, 42, kUpperText}};
constexpr IsamIndexSpec kNewIndexes[] = {
    Index("CPTOfficeCodeKey", 20, false, kNewOffice),
    Index("CPTKey", 24, true, kNewCpt),
    Index("CPTNameKey", 46, true, kNewName),
};
constexpr IsamFileSpec kNewCPT = FileSet(768, 7680, kNewIndexes);

// "]Revenue Code" keeps its space.
constexpr FieldSpec kSchema[] = {
    Field("_DeleteFlag", kInt32, 0, 4),
    Field("_Reserved1", kInt32, 4, 4),
    Field("]Fee", kFloat8, 8, 8),
    Field("]NonCoveredCharge", kFloat8, 16, 8),
    Field("]AutoWriteOff", kFloat8, 24, 8),
    Field("]SalesTaxRate", kFloat8, 32, 8),
    Field("]Units", kFloat8, 40, 8),
    Field("]UnitPrice", kFloat8, 48, 8),
    Field("]CoveredAmount", kFloat8, 56, 8),
    Field("]PercentageIncrease", kFloat8, 64, 8),
    Field("]ExpectedReimbursement", kFloat8, 72, 8),
    Field("]NDCUnits", kFloat8, 80, 8),
    Field("_Reserved2", kFloat8, 88, 8),
    Field("_Reserved3", kFloat8, 96, 8),
    Field("]LastOrdered", kDate, 104, 4),
    Field("_Reserved4", kUInt32, 108, 4),
    Field("_Reserved5", kUInt32, 112, 4),
    Field("]ProfileID", kInt32, 116, 4),
    Field("]BarCode", kInt32, 120, 4),
    Field("_Reserved6", kInt32, 124, 4),
    Field("_Reserved7", kInt32, 128, 4),
    Field("]CurrentInventory", kUInt16, 132, 2),
    Field("]MinimumInventory", kUInt16, 134, 2),
    Field("]BillingCode", kUInt16, 136, 2),
    Field("]CoverageType", kUInt16, 138, 2),
    Field("]TimeIncrement", kUInt16, 140, 2),
    Field("]ReorderAmount", kUInt16, 142, 2),
    Field("]SalesTaxLevel", kInt16, 144, 2),
    Field("]AssociatedDegree", kInt16, 146, 2),
    Field("]CPTType", kInt16, 148, 2),
    Field("_Reserved8", kInt16, 150, 2),
    Field("_Reserved9", kInt16, 152, 2),
    Field("]FeeOverride", kFlag, 154, 1),
    Field("]Visit", kFlag, 155, 1),
    Field("]Taxable", kFlag, 156, 1),
    Field("]ExcludeFromDeductible", kFlag, 157, 1),
    Field("]AutomaticEdit", kFlag, 158, 1),
    Field("]UseCLIA", kFlag, 159, 1),
    Field("]Inactive", kFlag, 160, 1),
    Field("]Exam", kFlag, 161, 1),
    Field("]CommentOverride", kFlag, 162, 1),
    Field("_Reserved10", kFlag, 163, 1),
    Field("_Reserved11", kFlag, 164, 1),
    Field("]UnitBase", kInt8, 165, 1),
    Field("]AWOEntryType", kInt8, 166, 1),
    Field("_Reserved12", kInt8, 167, 1),
    Field("_Reserved13", kInt8, 168, 1),
    Field("]OfficeCode", kText, 169, 16),
    Field("]Description", kText, 185, 42),
    Field("]CPT", kText, 227, 16),
    Field("]Modifiers", kText, 243, 16),
    Field("]PlaceOfService", kText, 259, 4),
    Field("]TypeOfService", kText, 263, 4),
    Field("]NDC", kText, 267, 24),
    Field("]RDX", kText, 291, 45),
    Field("]CLIA", kText, 336, 21),
    Field("]OrderedFrom", kText, 357, 54),
    Field("]Revenue Code", kText, 411, 5),
    Field("]HCPCS", kText, 416, 11),
    Field("]ServiceLineComment", kText, 427, 53),
    Field("]Macro1", kText, 480, 16),
    Field("]Macro2", kText, 496, 16),
    Field("]Macro3", kText, 512, 16),
    Field("]Macro4", kText, 528, 16),
    Field("]Macro5", kText, 544, 16),
    Field("]Macro6", kText, 560, 16),
    Field("]Macro7", kText, 576, 16),
    Field("]Macro8", kText, 592, 16),
    Field("]Macro9", kText, 608, 16),
    Field("]Macro10", kText, 624, 16),
    Field("_Reserved14", kText, 640, 128),
    kEndOfSchema,
};

constexpr FieldMove kMoves[] = {
    MoveBytes(0, 0, 4),       // delete flag
    MoveBytes(8, 384, 80),    // ten amounts
    MoveBytes(104, 464, 4),   // last ordered
    MoveBytes(116, 468, 8),   // profile id, bar code
    MoveBytes(132, 476, 10),  // current/minimum inventory, billing code, coverage type, time increment
    MoveBytes(142, 498, 2),   // reorder amount
    MoveBytes(144, 486, 4),   // sales tax level, associated degree
    MoveBytes(148, 62, 2),    // CPT type
    MoveBytes(154, 490, 3),   // fee override, visit, taxable
    MoveBytes(157, 494, 4),   // exclude from deductible, automatic edit, use CLIA, inactive
    MoveBytes(161, 543, 2),   // exam, comment override
    MoveBytes(165, 521, 1),   // unit base
    MoveBytes(166, 493, 1),   // AWO entry type
    MoveText(169, 16, 4),    MoveText(185, 42, 20),  MoveText(227, 16, 224),  MoveText(243, 16, 240),
    MoveText(259, 4, 256),   MoveText(263, 4, 264),  MoveText(267, 24, 522),  MoveText(336, 21, 293),
    MoveText(357, 54, 314),  MoveText(411, 5, 368),  MoveText(416, 11, 373),  MoveText(427, 53, 545),
    MoveText(480, 16, 64),   MoveText(496, 16, 80),  MoveText(512, 16, 96),   MoveText(528, 16, 112),
    MoveText(544, 16, 128),  MoveText(560, 16, 144), MoveText(576, 16, 160),  MoveText(592, 16, 176),
    MoveText(608, 16, 192),  MoveText(624, 16, 208), MoveBytes(728, 600, 40),  // trailer
};
static_assert(MovesFit(kMoves, 640, 768));

constexpr std::size_t kRdxFirst = 272;
constexpr std::size_t kRdxSecond = 500;
constexpr std::size_t kRdx = 291;  // 45 bytes

// ]RDX: first part, one space, second part, trimmed.
void JoinRdxTexts(std::span<const std::uint8_t> oldRecord, std::span<std::uint8_t> newRecord) {
  const std::string_view first = RecordText(oldRecord, kRdxFirst);
  const std::string_view second = RecordText(oldRecord, kRdxSecond);
  std::array<char, 2 * kMaxOldRecordLength + 1> joined{};
  std::copy(first.begin(), first.end(), joined.begin());
  joined[first.size()] = ' ';
  std::copy(second.begin(), second.end(), joined.begin() + static_cast<std::ptrdiff_t>(first.size() + 1));
  const std::string_view text(joined.data(), first.size() + 1 + second.size());
  CopyToField(newRecord.subspan(kRdx, 45), TrimWhiteSpace(text));
}

}  // namespace

constexpr TableDefinition kCPTDefinition{
    .table = "CPT",
    .startMessage = "Converting CPTs...",
    .endMessage = "DONE converting CPTs...",
    .oldSet = &kOldCPT,
    .newSet = &kNewCPT,
    .newSchema = kSchema,
    .moves = CompiledMoves<kMoves>(),
    .finishRecord = JoinRdxTexts,
    .ownCreateBlocks = false,
};
