// PatientComments: free-text comments of a patient. The record layout does
// not change; every record is added exactly as read into a new set with eight
// indexes, each with its condition: index 1 holds comments with a serial id,
// indexes 2 to 8 the comments of one type each. The new set stays open for
// the PatientCase conversion.
#include "convert/patient_comments_table.h"

#include "convert/table_data.h"
#include "convert/tables.h"

namespace {

using namespace table_data;

constexpr KeySegmentSpec kSerial[] = {{4, 4, kUnsigned}};
constexpr KeySegmentSpec kId[] = {{8, 4, kSigned}, {12, 2, kUnsigned}};
constexpr KeySegmentSpec kBill[] = {{8, 4, kSigned}, {12, 2, kUnsigned}, {14, 2, kUnsigned}};
constexpr KeySegmentSpec kGuarantor[] = {{148, 4, kUnsigned}, {8, 4, kSigned}, {12, 2, kUnsigned}};
constexpr KeySegmentSpec kTyped[] = {{8, 4, kSigned}, {12, 2, kUnsigned}, {16, 1, kUnsigned}};
constexpr IsamIndexSpec kOldIndexes[] = {
    Index("PatientCommentSerialIDKey", 8, true, kSerial),
    Index("PatientCommentIDKey", 10, true, kId),
    Index("PatientCommentBillIDKey", 12, true, kBill),
    Index("PatientCommentGuarantorIDKey", 14, true, kGuarantor),
};
constexpr IsamFileSpec kOldComments = FileSet(192, 28800, kOldIndexes);
constexpr IsamIndexSpec kNewIndexes[] = {
    Index("PatientCommentSerialIDKey", 12, true, kSerial),
    Index("PatientCommentIDKey", 14, true, kId),
    Index("PatientCommentBillIDKey", 16, true, kBill),
    Index("PatientCommentGuarantorIDKey", 18, true, kGuarantor),
    Index("PatientCommentCMS1500Key", 15, true, kTyped),
    Index("PatientCommentStmtKey", 15, true, kTyped),
    Index("PatientCommentRes1Key", 15, true, kTyped),
    Index("PatientCommentRes2Key", 15, true, kTyped),
};
constexpr IsamFileSpec kNewComments = FileSet(192, 28800, kNewIndexes);

// Names without the leading "]".
constexpr FieldSpec kSchema[] = {
    Field("_DeleteFlag", kInt32, 0, 4),
    Field("SerialID", kUInt32, 4, 4),
    Field("PatientID", kInt32, 8, 4),
    Field("PatientCaseID", kUInt16, 12, 2),
    Field("BillID", kUInt16, 14, 2),
    Field("Type", kInt8, 16, 1),
    Field("Comment", kText, 17, 128),
    Field("Reserved1", kText, 145, 3),
    Field("GuarantorID", kInt32, 148, 4),
    Field("_Reserved", kText, 152, 40),
    kEndOfSchema,
};

constexpr IndexConditionSpec kConditions[] = {
    {1, "SerialID != 0"}, {2, "Type == 2"}, {3, "Type == 3"}, {4, "Type == 4"},
    {5, "Type == 5"},     {6, "Type == 6"}, {7, "Type == 7"}, {8, "Type == 8"},
};

// Per thread: the same table of two folders may convert side by side.
thread_local FileSetSlot gNewComments;

}  // namespace

FileSetSlot& NewPatientCommentsSet() { return gNewComments; }

constexpr TableDefinition kPatientCommentsDefinition{
    .table = "PatientComments",
    .startMessage = "Converting PatientComments...",
    .endMessage = "DONE converting PatientComments...",
    .oldSet = &kOldComments,
    .newSet = &kNewComments,
    .newSchema = kSchema,
    .conditions = kConditions,
    .keptOpenNewSet = &NewPatientCommentsSet,
};
