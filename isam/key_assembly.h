// Key assembly: the key value an index stores for one record, built from the
// record's bytes segment by segment so that a plain unsigned byte comparison
// of keys orders numbers, dates and texts correctly.
//
// Segment modes (mode AND 0x10F selects the transformation):
//   0, 7   bytes as they are             1, 3   byte order reversed
//   2      a..z made upper case          6      packed-decimal sign fix-up
//   8      signed integer (reversed, top bit inverted)
//   9      floating point (reversed; sign bit set, or all bytes inverted)
//   11     2-byte length-prefixed text moved to the front, zero-filled
//   12-15  schema segment: `offset` is a field number of the record schema,
//          the field's type chooses the transformation (13, 15: upper case
//          for the types that would take their bytes as they are)
//   0x100  zero-filled, first byte 68    0x101  the record's serial bytes, reversed
// Modifier bits, applied after the transformation in this order: 0x40 (trailing
// pad/zero bytes moved to the front, then the segment reversed), 0x20 (through
// the collating table), 0x10 (inverted: descending). Bit 0x80 is refused
// (kErrSegmentMode0080); modes 4 and 5 (variable-length records) and 10 are
// not supported (kErrBadSegmentMode).
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "isam/file_sets.h"

namespace isam {

struct KeyAssemblyInput {
  std::span<const KeySegmentSpec> segments;  // a segment with offset -1 ends the list
  std::int16_t nullKeyMode = 0;
  std::uint8_t emptyChar = 0;
  bool duplicates = false;
  bool huge = false;                              // 8-byte duplicate suffix instead of 4
  std::span<const std::uint16_t> collatingTable;  // empty, or 256 entries
  std::uint8_t padByte = 0x20;                    // the schema's pad byte, else a blank
  std::int16_t serialOffset = -1;                 // the set's serial segment (mode 0x101)
  std::uint16_t serialLength = 0;
  std::span<const std::uint8_t> schemaTypes;  // the data file's schema (field types image), for modes 12..15
};

// The set-up check of one segment mode: kErrSegmentMode0200 (bit 0x0200),
// kErrSegmentMode0080 (bit 0x0080), kErrBadSegmentMode (a mode this engine
// does not build), else 0.
IsamError CheckSegmentMode(std::int16_t mode);

// Builds the key of `record` (stored at `position`) into `key`. On success
// `keyLength` is the sum of the segment lengths, or 0 when the record gets no
// key (null key); the duplicate suffix follows the segments when
// `duplicates`. Errors: kErrSegmentBeyondRecord, kErrBadSegmentMode,
// kErrPrefixedSegmentShort (mode 11 shorter than 3), kErrSegmentMode0080,
// kErrConditionNeedsSchema (schema segment without a schema),
// kErrSchemaFieldRange (field number beyond the schema), kErrKeyLengthMismatch
// (key buffer too small for the segments).
IsamError AssembleKey(const KeyAssemblyInput& input, std::span<const std::uint8_t> record,
                      std::uint64_t position, std::span<std::uint8_t> key, int& keyLength);

// A key plan: what AssembleKey works out for every key of an index, worked
// out once for its KeyAssemblyInput. Each segment's source (record bytes at a
// fixed offset, the zero-filled constant, or a schema field placed by the
// schema alone) and its effective mode; the key's options; the collating
// table's low bytes. Inputs it cannot settle ahead (a serial segment, a
// schema field behind a variable-width one, any segment AssembleKey would
// refuse) leave it unplanned: their keys are all AssembleKey's.
enum class KeyPlanSource : std::uint8_t {
  kRecord,       // `length` bytes at `from`
  kZeroFilled,   // mode 0x100: zeros, first byte 68
  kSchemaField,  // a field of `fieldWidth` bytes at `from`, as much as the record holds
};
// The transformation of a planned segment: the usual integer modes and the
// upper-case text (mode 2) without modifiers directly, anything else through
// the mode's full transformation.
enum class KeyPlanStep : std::uint8_t { kAsIs, kReverse, kSigned, kUpper, kTransform };
// Record bytes of 2, 4 or 8 bytes taken as they are (kCopy) or turned around
// with the first key byte's top bit inverted by `flip` (kSwap) in one move;
// record bytes made upper case on their way into the key (kUpper); kSteps:
// the source's copy, then the step.
enum class KeyPlanMove : std::uint8_t { kCopy2, kCopy4, kCopy8, kSwap2, kSwap4, kSwap8, kUpper, kSteps };

struct KeyPlanSegment {
  std::uint32_t from = 0;
  std::uint16_t length = 0;
  std::uint16_t fieldWidth = 0;
  std::uint16_t mode = 0;  // the effective mode (a schema segment's from its field type)
  KeyPlanSource source = KeyPlanSource::kRecord;
  KeyPlanStep step = KeyPlanStep::kTransform;
  KeyPlanMove move = KeyPlanMove::kSteps;
  std::uint8_t flip = 0;  // 0x80 for a signed kSwap
};

struct KeyPlan {
  bool planned = false;
  std::uint8_t count = 0;
  bool nullKeys = false;  // null-key mode 1
  std::uint8_t emptyChar = 0;
  bool duplicates = false;
  bool huge = false;
  bool collate = false;  // a collating table of 256 entries
  std::uint8_t padByte = 0x20;
  std::uint32_t used = 0;          // key bytes of the segments
  std::uint32_t keyNeeded = 0;     // and of the duplicate suffix: the key buffer's least size
  std::uint32_t recordNeeded = 0;  // record bytes the record segments reach
  std::array<KeyPlanSegment, kMaxSegments> segments{};
  std::array<std::uint8_t, 256> collatingTable{};
};

// Works out the plan of `input` (`plan.planned` false when its keys are left
// to AssembleKey). Reports nothing: an input AssembleKey refuses is simply
// not planned, and AssembleKey gives its error when a key is built.
void PlanKey(const KeyAssemblyInput& input, KeyPlan& plan);

// Builds the key of `record` as AssembleKey does for the input `plan` was
// made from, bytes and keyLength alike, and answers true; or answers false
// having written nothing (an unplanned input, a record the record segments
// do not fit, a key buffer too small): the caller then runs AssembleKey,
// which gives the answer and its error.
bool AssemblePlannedKey(const KeyPlan& plan, std::span<const std::uint8_t> record, std::uint64_t position,
                        std::span<std::uint8_t> key, int& keyLength);

// A target key given by a caller (the segments' bytes one after the other,
// as a record would give them) made comparable with the stored keys: each
// segment transformed by its mode as AssembleKey does, then, for an index
// with duplicates, the suffix filled with `position` (0 or all ones for the
// low and high bound of a range). `keyLength` becomes the full key length.
// Errors as AssembleKey's.
IsamError TransformKey(const KeyAssemblyInput& input, std::span<std::uint8_t> key, std::uint64_t position,
                       int& keyLength);

// The key of `record` in the open index `indexFileNumber`: the index's
// condition first (false: no key), then AssembleKey over the ISAM table's
// segments. On error sets the error cells with isamErrorFile = the index.
IsamError BuildKey(std::int16_t indexFileNumber, std::span<const std::uint8_t> record, std::uint64_t position,
                   std::span<std::uint8_t> key, int& keyLength);

// For a caller that builds the keys of many records of one index in a row:
// the key plan BuildKey follows for the open index `indexFileNumber`, and
// the key length it builds into. AssemblePlannedKey with them gives
// BuildKey's key whenever it answers true (when false, BuildKey gives the
// answer). Holds while SchemaGeneration() stays the same and the set stays
// open. Null for an index with a condition, whose keys are BuildKey's alone,
// and for what is no open index.
const KeyPlan* IndexKeyPlan(std::int16_t indexFileNumber, std::size_t& keyLength);

}  // namespace isam

namespace isam {

// The key of `record` in the open index as BuildKey makes it, but without the
// index condition and without setting the error cells (the current keys of a
// read and the undo of an add use it).
IsamError AssembleIndexKey(int indexFileNumber, std::span<const std::uint8_t> record, std::uint64_t position,
                           std::span<std::uint8_t> key, int& keyLength);

// TransformTargetKey (record_ops.h) for code already inside the engine.
IsamError TransformTargetKeyInside(std::int16_t indexFileNumber, std::uint8_t* key, std::uint64_t position);

}  // namespace isam
