// Error numbers of the ISAM layer that the storage table does not carry.
#pragma once

#include "storage/errors.h"

namespace isam {

inline constexpr IsamError kErrIndexOutOfRange = 80;       // key build: file number out of range
inline constexpr IsamError kErrConditionNeedsSchema = 199;  // condition without a record schema
inline constexpr IsamError kErrSchemaFieldRange = 433;     // schema segment: field number beyond the schema
inline constexpr IsamError kErrSegmentBeyondRecord = 445;  // segment reaches past the record
inline constexpr IsamError kErrBadSegmentMode = 446;       // segment mode not built
inline constexpr IsamError kErrPrefixedSegmentShort = 528; // mode 11 segment below 3 bytes
inline constexpr IsamError kErrConditionEvaluation = 598;  // index condition could not be evaluated

}  // namespace isam
