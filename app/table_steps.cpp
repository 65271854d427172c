#include "app/table_steps.h"

#include "convert/tables.h"

// The thirteen conversions ("Account" ... "PatientCase"), in their fixed order.
std::span<const TableStep> TableConversionSteps() { return AllTableSteps(); }
