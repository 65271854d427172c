// The table conversions a folder runs, in order.
#pragma once

#include <span>

#include "convert/folder_tables.h"

std::span<const TableStep> TableConversionSteps();
