#include "convert/tables.h"

namespace {

constexpr TableStep kSteps[] = {
    {"Account", ConvertAccount},
    {"AccountArchive", ConvertAccountArchive},
    {"Appointment", ConvertAppointment},
    {"AppointmentArchive", ConvertAppointmentArchive},
    {"Bill", ConvertBill},
    {"BillArchive", ConvertBillArchive},
    {"Condition", ConvertCondition},
    {"CPT", ConvertCPT},
    {"Doctor", ConvertDoctor},
    {"EHR", ConvertEHR},
    {"Patient", ConvertPatient},
    {"PatientComments", ConvertPatientComments},
    {"PatientCase", ConvertPatientCase},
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
