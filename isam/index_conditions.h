// Conditional indexes: a condition text per index of a file set, kept in the
// data file's resource "FC!CIDX", compiled when the data file is opened and
// after every change, and tested when a key is built for a record (a false
// condition: the record gets no key in that index).
//
// The "FC!CIDX" resource (type 0, number 5) and its body: see
// index_conditions.cpp, which draws the bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "isam/conditions.h"
#include "storage/errors.h"

// SetIndexCondition and HasIndexConditionOf: isam/conditions.h.

namespace isam {

inline constexpr std::uint32_t kConditionResourceType = 0;
inline constexpr std::uint32_t kConditionResourceNumber = 5;
inline constexpr std::string_view kConditionResourceName = "FC!CIDX";
inline constexpr std::size_t kConditionImageHeader = 16;  // type, number, name in 8 zero-filled bytes

enum class ConditionKind : std::uint32_t { kExpression = 0, kCallback = 1 };

// One entry of the body with its text slot (textLength bytes: the text, its
// zero, and after an in-place replacement further zero bytes).
struct ConditionEntry {
  std::uint16_t indexNumber = 0;  // within the set, 0-based
  std::uint32_t kind = 0;
  std::vector<std::uint8_t> slot;

  std::string_view Text() const;  // up to the first zero
};

// The body: C index conditions, then D entries of a second group carried
// along unchanged.
struct ConditionBody {
  std::vector<ConditionEntry> conditions;  // C
  std::vector<ConditionEntry> second;      // D
};

// Reads a body; 595 when its counts, entries and texts do not fit its bytes.
IsamError DecodeConditionBody(std::span<const std::uint8_t> body, ConditionBody& out);
// Writes a body; kErrConditionBodyBad when a text slot or a count exceeds 16 bits.
IsamError EncodeConditionBody(const ConditionBody& body, std::vector<std::uint8_t>& out);

// What a change does to the stored resource.
enum class ConditionEdit { kNothing, kWrite, kDelete };

// Applies one SetIndexCondition change to the body (none: no resource yet):
// replace in place, splice a longer text, append, or remove. 83 out of memory.
IsamError EditConditionBody(std::optional<ConditionBody>& body, int indexNumber, std::string_view text,
                            ConditionEdit& edit);

// Loads and compiles the data file's conditions (replacing the previous set)
// and sets the condition flag of each index of the set that has an entry.
// Called by the open of a data file, after its indexes are set up and its
// schema is loaded. A file without "FC!CIDX" has none: 0. Errors:
// kErrConditionBodyBad (damaged body: nothing loaded, a status-log line),
// kErrConditionNoSchema, kErrConditionCompile (a text does not compile),
// kErrDefinitionResourceMemory; after the last three the flags of the indexes
// with entries stay set without a compiled set, so that their key builds fail
// (kErrConditionEvaluation) instead of skipping the condition.
IsamError LoadIndexConditions(int dataFileNumber);

enum class ConditionAnswer { kNoCondition, kTrue, kFalse };

// Frees the compiled conditions of a data file being closed, the ones kept
// in memory for its indexes too.
void ForgetIndexConditions(int dataFileNumber);

// The test of an index's in-memory condition (flag 0x20), as
// TestIndexCondition does for a stored one.
IsamError TestMemoryCondition(int indexFileNumber, std::span<const std::uint8_t> record,
                              ConditionAnswer& answer, std::uint64_t position = 0);

// Whether the data file's loaded conditions include one for that index.
bool HasIndexCondition(int dataFileNumber, int indexNumber);

// The test inside key assembly: kTrue (the key is built), kFalse (no key in
// this index) or an error: kErrConditionEvaluation when there is no compiled condition for the
// index (despite its flag) or the evaluation fails (division by zero, a field
// beyond the record...); the caller then undoes the add. `position` is what
// ROWID() gives. The record is never changed.
IsamError TestIndexCondition(int dataFileNumber, int indexNumber, std::span<const std::uint8_t> record,
                             ConditionAnswer& answer, std::uint64_t position = 0);

// The parser's code of the last failed compile in this instance (1 syntax, 2
// out of memory, 4 parser stack overflow) and the evaluation error behind the
// last kErrConditionEvaluation.
int LastConditionParserCode();
IsamError LastConditionEvaluationError();

// Frees all the condition layer keeps for an engine instance: compiled sets
// and the evaluation work area (StopIsam).
void ReleaseConditionState(const void* instance);

}  // namespace isam
