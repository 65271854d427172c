#include "convert/tables.h"

namespace {

constexpr TableStep kSteps[] = {
    {"Account", ConvertAccount, true},
    {"AccountArchive", ConvertAccountArchive, true},
    {"Appointment", ConvertAppointment, true},
    {"AppointmentArchive", ConvertAppointmentArchive, true},
    {"Bill", ConvertBill, true},
    {"BillArchive", ConvertBillArchive, true},
    {"Condition", ConvertCondition, true},
    {"CPT", ConvertCPT, true},
    {"Doctor", ConvertDoctor, true},
    {"EHR", ConvertEHR, true},
    {"Patient", ConvertPatient, true},
    {"PatientComments", ConvertPatientComments, true, true},  // closed by PatientCase
    {"PatientCase", ConvertPatientCase, true},
};

constexpr const TableDefinition* kDefinitions[] = {
    &kAccountDefinition,     &kAccountArchiveDefinition, &kAppointmentDefinition,
    &kAppointmentArchiveDefinition, &kBillDefinition,    &kBillArchiveDefinition,
    &kConditionDefinition,   &kCPTDefinition,            &kDoctorDefinition,
    &kEHRDefinition,         &kPatientDefinition,        &kPatientCommentsDefinition,
    &kPatientCaseDefinition,
};

}  // namespace

std::span<const TableStep> AllTableSteps() { return kSteps; }

std::span<const TableDefinition* const> AllTableDefinitions() { return kDefinitions; }

const TableDefinition* FindTableDefinition(std::string_view table) {
  for (const TableDefinition* d : kDefinitions) {
    if (table == d->table) return d;
  }
  return nullptr;
}
