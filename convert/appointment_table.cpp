// Appointment and AppointmentArchive: the scheduler's entries, old 256-byte
// records to new 384-byte records; fields are only moved and copied.
//
// Old record (256 bytes):
//   0 delete flag  4 patient id  8 doctor id  12 office id  16 date
//   20 date scheduled  24 time  28 block end time  32 text colour
//   36 duration  38 room  40 case id  42 width  (44..45 not read)
//   46..52 flags (new patient, cancelled, rescheduled, visit, define block,
//   define reminder, arrived)  53 26-byte last name  79 16-byte first name
//   95 2-byte initial  97 13-byte phone  110 90-byte comments
//   200 arrival time  204 completion time  208 back colour  212 recall date
//   216..255 trailer
#include "convert/record_map.h"
#include "convert/table_data.h"
#include "convert/tables.h"

namespace {

using namespace table_data;

constexpr KeySegmentSpec kOldKey[] = {{16, 4, kUnsigned}, {24, 4, kUnsigned}};
constexpr KeySegmentSpec kOldPatKey[] = {
    {4, 4, kSigned}, {40, 2, kUnsigned}, {16, 4, kUnsigned}, {24, 4, kUnsigned}};
constexpr KeySegmentSpec kOldScheduled[] = {{20, 4, kUnsigned}};
constexpr KeySegmentSpec kOldFacility[] = {
    {16, 4, kUnsigned}, {12, 4, kSigned}, {8, 4, kSigned}, {24, 4, kUnsigned}};
constexpr IsamIndexSpec kOldIndexes[] = {
    Index("AppointmentKey", 12, true, kOldKey),
    Index("PatAppointmentKey", 18, true, kOldPatKey),
    Index("DateScheduledKey", 8, true, kOldScheduled),
    Index("AppointmentFacilityKey", 20, true, kOldFacility),
};
constexpr IsamFileSpec kOldAppointment = FileSet(256, 25600, kOldIndexes);
constexpr IsamFileSpec kOldAppointmentArchive = FileSet(256, 25600, std::span(kOldIndexes, 3));

constexpr KeySegmentSpec kNewKey[] = {{24, 4, kUnsigned}, {32, 4, kUnsigned}};
constexpr KeySegmentSpec kNewPatKey[] = {
    {4, 4, kSigned}, {72, 2, kUnsigned}, {24, 4, kUnsigned}, {32, 4, kUnsigned}};
// Offset 20, as the practice application's own new definition has it, so that
// the index agrees with the keys the application computes for the records it
// maintains (converted records all have the key 0 there).
constexpr KeySegmentSpec kNewScheduled[] = {{20, 4, kUnsigned}};
constexpr KeySegmentSpec kNewFacility[] = {
    {24, 4, kUnsigned}, {12, 4, kSigned}, {8, 4, kSigned}, {32, 4, kUnsigned}};
constexpr IsamIndexSpec kNewIndexes[] = {
    Index("AppointmentKey", 16, true, kNewKey),
    Index("PatAppointmentKey", 22, true, kNewPatKey),
    Index("DateScheduledKey", 12, true, kNewScheduled),
    Index("AppointmentFacilityKey", 24, true, kNewFacility),
};
constexpr IsamFileSpec kNewAppointment = FileSet(384, 38400, kNewIndexes);

// No entry is named _Reserved5: the reserved fields go from 4 to 6.
constexpr FieldSpec kSchema[] = {
    Field("_DeleteFlag", kInt32, 0, 4),
    Field("]PatientID", kInt32, 4, 4),
    Field("]DoctorID", kInt32, 8, 4),
    Field("]OfficeID", kInt32, 12, 4),
    Field("_Reserved1", kInt32, 16, 4),
    Field("_Reserved2", kInt32, 20, 4),
    Field("]Date", kDate, 24, 4),
    Field("]DateScheduled", kDate, 28, 4),
    Field("]Time", kTime, 32, 4),
    Field("]BlockEndTime", kTime, 36, 4),
    Field("]TextColor", kUInt32, 40, 4),
    Field("]BackColor", kUInt32, 44, 4),
    Field("]ArrivalTime", kUInt32, 48, 4),
    Field("]CompletionTime", kUInt32, 52, 4),
    Field("]RecallDate", kUInt32, 56, 4),
    Field("_Reserved3", kUInt32, 60, 4),
    Field("_Reserved4", kUInt32, 64, 4),
    Field("]DurationInMinutes", kUInt16, 68, 2),
    Field("]Room", kUInt16, 70, 2),
    Field("]PatientCaseID", kUInt16, 72, 2),
    Field("]Width", kUInt16, 74, 2),
    Field("InOfficeStatus", kInt16, 76, 2),
    Field("_Reserved6", kInt16, 78, 2),
    Field("]NewPatient", kFlag, 80, 1),
    Field("]Cancelled", kFlag, 81, 1),
    Field("]Rescheduled", kFlag, 82, 1),
    Field("]Visit", kFlag, 83, 1),
    Field("]DefineBlock", kFlag, 84, 1),
    Field("]DefineReminder", kFlag, 85, 1),
    Field("Arrived", kFlag, 86, 1),
    Field("_Reserved7", kFlag, 87, 1),
    Field("_Reserved8", kFlag, 88, 1),
    Field("]NewPatientLast", kText, 89, 26),
    Field("]NewPatientFirst", kText, 115, 16),
    Field("]NewPatientMI", kText, 131, 2),
    Field("]NewPatientPhone", kText, 133, 13),
    Field("Comments", kText, 146, 91),
    Field("_Reserved", kText, 237, 147),
    kEndOfSchema,
};

constexpr FieldMove kMoves[] = {
    MoveBytes(0, 0, 16),    // delete flag, patient, doctor and office ids
    MoveBytes(24, 16, 20),  // date, date scheduled, time, block end time, text colour
    MoveBytes(44, 208, 4),  // back colour
    MoveBytes(48, 200, 8),  // arrival and completion time
    MoveBytes(56, 212, 4),  // recall date
    MoveBytes(68, 36, 8),   // duration, room, case id, width
    MoveBytes(80, 46, 7),   // the seven flags
    MoveText(89, 26, 53),  MoveText(115, 16, 79),  MoveText(131, 2, 95),
    MoveText(133, 13, 97), MoveText(146, 91, 110), MoveBytes(344, 216, 40),  // trailer
};
static_assert(MovesFit(kMoves, 256, 384));

}  // namespace

constexpr TableDefinition kAppointmentDefinition{
    .table = "Appointment",
    .startMessage = "Converting Appointments...",
    .endMessage = "DONE converting Appointments...",
    .oldSet = &kOldAppointment,
    .newSet = &kNewAppointment,
    .newSchema = kSchema,
    .moves = CompiledMoves<kMoves>(),
};

constexpr TableDefinition kAppointmentArchiveDefinition{
    .table = "AppointmentArchive",
    .startMessage = "Converting Appointment Archive...",
    .endMessage = "DONE converting Appointment Archive...",
    .oldSet = &kOldAppointmentArchive,
    .newSet = &kNewAppointment,
    .newSchema = kSchema,
    .moves = CompiledMoves<kMoves>(),
    .archive = true,
};
