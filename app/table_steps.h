// The table conversions a folder runs, in order.
#pragma once

#include <span>

#include "convert/run.h"

std::span<const TableStep> TableConversionSteps();
