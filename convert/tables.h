// The thirteen table conversions of a practice data folder, in the order the
// folder converts them. Each table unit (account_table.cpp ...) holds its
// table's definition as data: the old and the new file-set definition, the
// new record schema, the field moves and the table's messages, with code only
// where a field is more than a move (Account's card fields, CPT's joined
// texts, PatientCase's delete flag and claim-form comments).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "convert/folder_tables.h"
#include "convert/table_conversion.h"

// The thirteen, in conversion order ("Account" ... "PatientCase").
std::span<const TableDefinition* const> AllTableDefinitions();
// The definition of table `table`, or nullptr.
const TableDefinition* FindTableDefinition(std::string_view table);
// One conversion step per definition, in the same order.
std::span<const TableStep> AllTableSteps();

// The claim-form comment record (192 bytes, PatientComments layout) of an
// old PatientCase record; false (nothing written) when the trimmed comment is
// empty.
bool BuildCaseCommentRecord(std::span<const std::uint8_t> oldCase, std::span<std::uint8_t> comment);

// The definitions, one or two per table unit.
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
