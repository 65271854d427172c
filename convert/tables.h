// The thirteen table conversions of a practice data folder, in the order the
// folder converts them, and the static definitions they work from: per table
// the old and the new file-set definition, the new record schema and the
// builder of a new record from an old one.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "convert/run.h"
#include "isam/isam.h"

bool ConvertAccount();
bool ConvertAccountArchive();
bool ConvertAppointment();
bool ConvertAppointmentArchive();
bool ConvertBill();
bool ConvertBillArchive();
bool ConvertCondition();
bool ConvertCPT();
bool ConvertDoctor();
bool ConvertEHR();
bool ConvertPatient();
bool ConvertPatientComments();
bool ConvertPatientCase();

// The thirteen steps in conversion order ("Account" ... "PatientCase").
std::span<const TableStep> AllTableSteps();

// The static data of one table. The file-set definitions carry no name
// (fileName null): a user copies them and names the copy.
struct TableDefinition {
  const char* table = nullptr;
  const IsamFileSpec* oldSet = nullptr;
  const IsamFileSpec* newSet = nullptr;
  const FieldSpec* newSchema = nullptr;  // ends with an entry without name
  bool ownCreateBlocks = true;           // the new set has huge files
};

// The thirteen, in conversion order.
std::span<const TableDefinition* const> AllTableDefinitions();
// The definition of table `table`, or nullptr.
const TableDefinition* FindTableDefinition(std::string_view table);

// Record builders: the new record (cleared to zero by the caller, the new
// record length) from the old one (the old record length).
void BuildAccountRecord(std::span<const std::uint8_t> oldRecord, std::span<std::uint8_t> newRecord);
void BuildAppointmentRecord(std::span<const std::uint8_t> oldRecord, std::span<std::uint8_t> newRecord);
void BuildBillRecord(std::span<const std::uint8_t> oldRecord, std::span<std::uint8_t> newRecord);
void BuildConditionRecord(std::span<const std::uint8_t> oldRecord, std::span<std::uint8_t> newRecord);
void BuildCPTRecord(std::span<const std::uint8_t> oldRecord, std::span<std::uint8_t> newRecord);
void BuildDoctorRecord(std::span<const std::uint8_t> oldRecord, std::span<std::uint8_t> newRecord);
void BuildEHRRecord(std::span<const std::uint8_t> oldRecord, std::span<std::uint8_t> newRecord);
void BuildPatientRecord(std::span<const std::uint8_t> oldRecord, std::span<std::uint8_t> newRecord);
void BuildPatientCaseRecord(std::span<const std::uint8_t> oldRecord, std::span<std::uint8_t> newRecord);
// The claim-form comment record (192 bytes, PatientComments layout) of an
// old PatientCase record; false (nothing written) when the trimmed comment is
// empty.
bool BuildCaseCommentRecord(std::span<const std::uint8_t> oldCase, std::span<std::uint8_t> comment);

// Table definitions, one per table unit.
extern const TableDefinition kAccountDefinition;
extern const TableDefinition kAccountArchiveDefinition;
extern const TableDefinition kAppointmentDefinition;
extern const TableDefinition kAppointmentArchiveDefinition;
extern const TableDefinition kBillDefinition;
extern const TableDefinition kBillArchiveDefinition;
extern const TableDefinition kConditionDefinition;
extern const TableDefinition kCPTDefinition;
extern const TableDefinition kDoctorDefinition;
extern const TableDefinition kEHRDefinition;
extern const TableDefinition kPatientDefinition;
extern const TableDefinition kPatientCommentsDefinition;
extern const TableDefinition kPatientCaseDefinition;
