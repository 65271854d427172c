// Conditional indexes: a condition text per index of a file set (the
// condition language: docs/interface.md), kept in the data file's resource
// "FC!CIDX" and judged whenever a record's keys are built: a record whose
// condition is false gets no key in that index.
#pragma once

#include <cstdint>

#include "isam/errors.h"

// Attaches `text` as the condition of the open index `indexFileNumber`; an
// empty or null text removes the index's condition. Keys already in the index
// are left as they are. Answers isamError: 0, kErrWrongFileKind,
// kErrNeedsFileAlone (data file read-only or shared), kErrNoTableMemory,
// kErrConditionBodyBad, kErrConditionNoSchema, kErrConditionCompile (the text
// does not compile; nothing is stored), kErrIndexNotInSet (the index belongs
// to no file set), and the resource errors.
//
// An index file whose extended mode has bit 0x20 keeps its conditions in
// memory only: the compiled condition stays with the open index until it is
// removed or the set is closed, "FC!CIDX" is neither read nor written, and
// the data file may be shared or read-only.
IsamError SetIndexCondition(std::int16_t indexFileNumber, const char* text);

namespace isam {
// Whether index `indexNumber` (0-based, within its set) of the open data
// file has a condition (stored or kept in memory). Answers errorCode: 0,
// kErrNullBuffer, kErrWrongFileKind for an index file number, or the error of
// a number that names no open file.
IsamError HasIndexConditionOf(std::int16_t dataFileNumber, int indexNumber, bool* has);
}  // namespace isam
