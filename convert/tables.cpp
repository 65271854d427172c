#include "convert/tables.h"

#include <array>
#include <utility>

namespace {

// The one list of the tables: a folder converts them in this order.
constexpr const TableDefinition* kDefinitions[] = {
    &kAccountDefinition,     &kAccountArchiveDefinition,
    &kAppointmentDefinition, &kAppointmentArchiveDefinition,
    &kBillDefinition,        &kBillArchiveDefinition,
    &kConditionDefinition,   &kCPTDefinition,
    &kDoctorDefinition,      &kEHRDefinition,
    &kPatientDefinition,     &kPatientCommentsDefinition,
    &kPatientCaseDefinition,
};
constexpr std::size_t kTableCount = std::size(kDefinitions);

// A step is a plain function: one instance per position in the list
// converts the table at that position.
template <std::size_t I>
bool ConvertTableAt(TableRun& run) {
  return ConvertTable(*kDefinitions[I], run);
}

template <std::size_t... I>
std::array<TableStep, kTableCount> MakeSteps(std::index_sequence<I...>) {
  // A table that leaves its new set open for the next one shares the next
  // one's thread when tables convert side by side.
  return {TableStep{kDefinitions[I]->table, &ConvertTableAt<I>, true,
                    kDefinitions[I]->keptOpenNewSet != nullptr}...};
}

}  // namespace

std::span<const TableDefinition* const> AllTableDefinitions() { return kDefinitions; }

const TableDefinition* FindTableDefinition(std::string_view table) {
  for (const TableDefinition* d : kDefinitions) {
    if (table == d->table) return d;
  }
  return nullptr;
}

std::span<const TableStep> AllTableSteps() {
  static const std::array<TableStep, kTableCount> steps = MakeSteps(std::make_index_sequence<kTableCount>());
  return steps;
}
