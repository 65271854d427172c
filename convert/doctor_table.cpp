// Doctor: one record per provider of an office, old 896-byte records to new
// 1024-byte records, in ordinary files made with the engine's default create
// blocks; index 3 lists active providers only.
//
// Old record (896 bytes):
//   0 delete flag  4 doctor id  8 office id  12 35-byte clinic
//   47 16-byte first name  63 26-byte last name  89 11-byte suffix
//   100 degree  102 36-byte address  138 21-byte city  159 3-byte state
//   162 11-byte zip  173 13-byte phone  186 5-byte extension  191 13-byte fax
//   204 31-byte e-mail  235 33-byte comments  268 19-byte taxonomy code
//   287 (byte)  288..607 ten 32-byte provider number groups (31 bytes of
//   number, one byte of kind)  608..719 (bytes)  720 16-byte text
//   736 text  832, 836 (4 bytes each)  840 (2 bytes)  842, 843 (bytes)
//   844 inactive flag  845, 846 (bytes)  847 9-byte text  856..895 trailer
#include "convert/record_map.h"
#include "convert/table_data.h"
#include "convert/tables.h"

namespace {

using namespace table_data;

constexpr KeySegmentSpec kOldId[] = {{8, 4, kSigned}, {4, 4, kSigned}};
constexpr KeySegmentSpec kOldName[] = {
    {63, 26, kUpperText}, {47, 16, kUpperText}, {8, 4, kSigned}, {4, 4, kSigned}};
constexpr IsamIndexSpec kOldIndexes[] = {
    Index("DoctorIDKey", 8, false, kOldId),
    Index("DoctorNameKey", 50, false, kOldName),
    Index("DoctorNameActiveKey", 50, false, kOldName),
};
constexpr IsamFileSpec kOldDoctor = FileSet(896, 8960, kOldIndexes);

constexpr KeySegmentSpec kNewId[] = {{8, 4, kSigned}, {4, 4, kSigned}};
constexpr KeySegmentSpec kNewName[] = {
    {79, 26, kUpperText}, {63, 16, kUpperText}, {8, 4, kSigned}, {4, 4, kSigned}};
constexpr IsamIndexSpec kNewIndexes[] = {
    Index("DoctorIDKey", 8, false, kNewId),
    Index("DoctorNameKey", 50, false, kNewName),
    Index("DoctorNameActiveKey", 50, false, kNewName),
};
constexpr IsamFileSpec kNewDoctor = FileSet(1024, 10240, kNewIndexes);

constexpr FieldSpec kSchema[] = {
    Field("_DeleteFlag", kInt32, 0, 4),   Field("]DoctorID", kInt32, 4, 4),
    Field("]OfficeID", kInt32, 8, 4),     Field("]Clinic", kText, 12, 51),
    Field("]FirstName", kText, 63, 16),   Field("]LastName", kText, 79, 26),
    Field("Suffix", kText, 105, 11),      Field("]Degree", kInt16, 116, 2),
    Field("Address", kText, 118, 36),     Field("City", kText, 154, 21),
    Field("State", kText, 175, 3),        Field("Zip", kText, 178, 11),
    Field("Phone", kText, 189, 13),       Field("Extension", kText, 202, 5),
    Field("Fax", kText, 207, 13),         Field("Email", kText, 220, 31),
    Field("Comments", kText, 251, 33),    Field("TaxonomyCode", kText, 284, 20),
    Field("_Reserved1", kText, 304, 21),  Field("MDIRetail", kText, 325, 21),
    Field("MDIMoto", kText, 346, 21),     Field("_Reserved2", kText, 367, 6),
    Field("Inactive", kFlag, 373, 1),     Field("_Reserved3", kText, 374, 18),
    Field("PIN1", kText, 392, 31),        Field("PINType1", kInt8, 423, 1),
    Field("PIN2", kText, 424, 31),        Field("PINType2", kInt8, 455, 1),
    Field("PIN3", kText, 456, 31),        Field("PINType3", kInt8, 487, 1),
    Field("PIN4", kText, 488, 31),        Field("PINType4", kInt8, 519, 1),
    Field("PIN5", kText, 520, 31),        Field("PINType5", kInt8, 551, 1),
    Field("PIN6", kText, 552, 31),        Field("PINType6", kInt8, 583, 1),
    Field("PIN7", kText, 584, 31),        Field("PINType7", kInt8, 615, 1),
    Field("PIN8", kText, 616, 31),        Field("PINType8", kInt8, 647, 1),
    Field("PIN9", kText, 648, 31),        Field("PINType9", kInt8, 679, 1),
    Field("PIN10", kText, 680, 31),       Field("PINType10", kInt8, 711, 1),
    Field("_Reserved4", kText, 712, 312), kEndOfSchema,
};

constexpr FieldMove kMoves[] = {
    MoveBytes(0, 0, 12),  // delete flag, doctor and office ids
    MoveText(12, 51, 12), MoveText(63, 16, 47), MoveText(79, 26, 63), MoveText(105, 11, 89),
    MoveBytes(116, 100, 2),  // degree
    MoveText(118, 36, 102), MoveText(154, 21, 138), MoveText(175, 3, 159), MoveText(178, 11, 162),
    MoveText(189, 13, 173), MoveText(202, 5, 186), MoveText(207, 13, 191), MoveText(220, 31, 204),  // e-mail
    // Comments takes the old comments field (235..267), not a second copy of
    // the e-mail text, which would lose every provider's comments.
    MoveText(251, 33, 235), MoveText(284, 20, 268), MoveText(304, 21, 847), MoveText(325, 21, 720),
    MoveText(346, 21, 736), MoveBytes(367, 842, 1),  // _Reserved2: 367, 368, 371, 372
    MoveBytes(368, 845, 1), MoveBytes(371, 287, 1), MoveBytes(372, 843, 1),
    MoveBytes(373, 844, 1),  // inactive flag
    MoveBytes(374, 846, 1),  // _Reserved3: 374, 376..385
    MoveBytes(376, 836, 4), MoveBytes(380, 832, 4), MoveBytes(384, 840, 2),
    MoveBytes(392, 288, 320),                           // the ten provider number groups, as bytes
    MoveBytes(712, 608, 112), MoveBytes(984, 856, 40),  // trailer
};
static_assert(MovesFit(kMoves, 896, 1024));

constexpr IndexConditionSpec kConditions[] = {{3, "!Inactive"}};

}  // namespace

constexpr TableDefinition kDoctorDefinition{
    .table = "Doctor",
    .startMessage = "Converting Doctors...",
    .endMessage = "DONE converting Doctors...",
    .oldSet = &kOldDoctor,
    .newSet = &kNewDoctor,
    .newSchema = kSchema,
    .moves = CompiledMoves<kMoves>(),
    .conditions = kConditions,
    .ownCreateBlocks = false,
};
