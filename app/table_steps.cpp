#include "app/table_steps.h"

// The thirteen conversions ("Account" ... "PatientCase") are added here, in
// their fixed order, as their units land in convert/.
std::span<const TableStep> TableConversionSteps() { return {}; }
