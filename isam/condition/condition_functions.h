// The built-in functions of the condition language (names, argument counts
// and result types in the reserved-word table of condition_scanner.cpp).
//
// Results where the language leaves them open:
//   dates are Julian day numbers; DAYOFWEEK 1 = Sunday .. 7 = Saturday;
//   WEEK = (DAYOFYEAR - 1) / 7 + 1; LAST_DAY = day number of the month's last
//   day; ADD_MONTHS keeps the day, cut to the month's length;
//   text positions count from 1; LOCATE answers 0 when not found;
//   STRCMP and the like answer -1, 0 or 1; MATCH/MATCHI: "*" any run, "?" one
//   character; FIELD(text, n): the n-th part of a comma-separated text;
//   RAND: a per-instance 31-bit generator, RAND(n) reseeds with n;
//   ROWID: the record's position when the caller gives it, else 0.
// A null argument gives a null result.
#pragma once

#include <cstdint>
#include <span>

#include "isam/condition/condition_expression.h"
#include "isam/condition/condition_value.h"

namespace isam::cond {

struct FunctionContext {
  TextArea& area;
  std::uint64_t& randState;
  std::uint64_t rowid = 0;
};

IsamError CallFunction(FunctionId id, std::span<const Value> args, FunctionContext& context, Value& out);

}  // namespace isam::cond
