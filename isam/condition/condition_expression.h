// The condition language of conditional indexes: a condition text is compiled
// against a data file's record schema into a ConditionExpression (a node tree
// and, beside it, the same tree flattened into postfix code that one loop
// runs on the evaluation stack), then evaluated on record bytes.
//
// Precedence, lowest first; every two-operand operator is left-associative:
//   OR ||  /  AND &&  /  |  /  XOR ^  /  &  /  == = != <> ^=  /  < <= > >=
//   /  + -  /  * / %  /  unary NOT ! ~ + -  /  (int) (long) (unsigned [int|long])
//   (double) casts  /  primaries: field, constant, ( condition ),
//   CAST ( condition AS type ), function calls, field IS [NOT] NULL.
//
// Casts: (int) and (long) give the integer conversion (64 bits), the
// (unsigned ..) forms keep its low 32 bits as an unsigned number, (double)
// gives a decimal number; a C-style cast applies to a cast-expression, so
// "(int) -x" is refused and "(int) (-x)" is meant.
//
// Texts beginning with "@" are not compiled: they are kept and handed to the
// host's filter callback at evaluation. Texts beginning with "#" are refused.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "isam/condition/condition_value.h"
#include "isam/schema.h"
#include "storage/errors.h"

namespace isam {

// The parser's own codes, beside the compile errors of storage/errors.h.
inline constexpr int kParseSyntaxError = 1;
inline constexpr int kParseNoMemory = 2;
inline constexpr int kParseStackOverflow = 4;

// Nesting deeper than this (parentheses, unary operators, casts, calls) is a
// parser stack overflow, so that no text can exhaust the machine stack.
inline constexpr int kMaxConditionNesting = 200;
inline constexpr std::size_t kEvaluationCells = 1024;
inline constexpr std::size_t kEvaluationTextBytes = 64 * 1024;

enum NodeKind : std::uint8_t {
  PT_NONE = 0,
  PT_NULL = 1,
  PT_BOOL = 2,
  PT_UNSIGN = 3,
  PT_MONEY = 4,
  PT_BIGINT = 5,
  PT_CURRENCY = 6,
  PT_FLOAT = 7,
  PT_FIELD = 8,
  PT_INTEGER = 9,
  PT_DATE = 10,
  PT_TIME = 11,
  PT_STAMP = 12,
  PT_NUMBER = 13,
  PT_TEXT = 14,
  PT_VSET = 15,
  PT_INFO = 16,
  PT_RECINFO = 17,
  PT_CONSTANT = 18,
  PT_LOGOR = 19,
  PT_LOGAND = 20,
  PT_BINOR = 21,
  PT_BINXOR = 22,
  PT_BINAND = 23,
  PT_EQ = 24,
  PT_NE = 25,
  PT_LT = 26,
  PT_LE = 27,
  PT_GT = 28,
  PT_GE = 29,
  PT_ADD = 30,
  PT_SUB = 31,
  PT_MUL = 32,
  PT_DIV = 33,
  PT_MOD = 34,
  PT_MINUS = 35,
  PT_PLUS = 36,
  PT_BINNOT = 37,
  PT_LOGNOT = 38,
  PT_CAST = 39,
  PT_FUNCTION = 40,
  PT_ARGUMENT = 41,
  PT_ISNULL = 42,
  PT_NOTNULL = 43,
};

// Casts: the C-style forms and CAST ( .. AS type ).
enum class CastKind : std::uint8_t { kInteger, kUnsigned, kDouble, kDecimal, kText, kDate, kTime, kStamp };

// The built-in functions, in the order of the reserved-word table.
enum class FunctionId : std::uint8_t {
  kAbs,
  kAcos,
  kAddDays,
  kAddMonths,
  kAscii,
  kAsin,
  kAtan,
  kAtof,
  kAtoi,
  kAtol,
  kCeil,
  kCeiling,
  kChr,
  kConcat,
  kCos,
  kCurdate,
  kCurtime,
  kDayname,
  kDayofmonth,
  kDayofweek,
  kDayofyear,
  kExp,
  kFabs,
  kField,
  kFloor,
  kFmod,
  kHour,
  kInsert,
  kLabs,
  kLastDay,
  kLeft,
  kLength,
  kLocate,
  kLog10,
  kLower,
  kLpad,
  kLtrim,
  kMatch,
  kMatchi,
  kMemcmp,
  kMinute,
  kMod,
  kMonth,
  kMonthname,
  kNow,
  kPi,
  kPower,
  kQuarter,
  kRand,
  kRepeat,
  kRight,
  kRowid,
  kRpad,
  kRtrim,
  kSecond,
  kSign,
  kSin,
  kSpace,
  kSqrt,
  kStrcmp,
  kStricmp,
  kStrlen,
  kStrncmp,
  kStrnicmp,
  kSubstring,
  kSysdate,
  kSystime,
  kSystimestamp,
  kTan,
  kUpper,
  kWeek,
  kYear,
};

struct ConditionNode {
  NodeKind kind = PT_NONE;
  cond::ValueType type = cond::ValueType::kNull;
  std::int32_t left = -1;    // child nodes (-1: none); a call's arguments are a
  std::int32_t right = -1;   // right-leaning chain of PT_ARGUMENT nodes
  std::int32_t operand = 0;  // field number, constant number, function or cast
};

enum class OpCode : std::uint8_t {
  kField,      // a: field number
  kConstant,   // a: constant number
  kBinary,     // a: node kind of the operator
  kUnary,      // a: node kind
  kCast,       // a: CastKind
  kCall,       // a: FunctionId, b: argument count
  kIsNull,     // a: field number
  kNotNull,    // a: field number
  kLogicLeft,  // a: PT_LOGOR / PT_LOGAND, b: the instruction after kLogicRight
  kLogicRight,
};

struct Instruction {
  OpCode op = OpCode::kConstant;
  std::int32_t a = 0;
  std::int32_t b = 0;
};

// One field of the evaluation context.
struct ConditionField {
  std::uint8_t typeCode = 0;
  FieldValueKind value = FieldValueKind::kNone;
  std::int32_t nullBit = -1;  // bit in "$NULFLD$", -1: none
};

struct ConditionExpression {
  bool callback = false;  // an "@" text for the host's filter
  std::string text;       // the source text
  std::vector<ConditionNode> nodes;
  std::int32_t root = -1;
  std::vector<Instruction> code;
  std::vector<cond::Value> constants;  // texts point into constantBytes
  std::vector<std::uint8_t> constantBytes;
  std::vector<std::uint8_t> schema;    // slot 1 image the fields are placed by
  std::vector<ConditionField> fields;  // one per schema field
  std::int32_t nullField = -1;         // field number of "$NULFLD$", -1: none
  // Where every field of the schema has a fixed width, the fields' places
  // depend on the record's length alone: those of the last record length
  // evaluated (`placed` empty until then) serve every record of that length.
  bool fixedPlaces = false;
  mutable std::size_t placedLength = 0;
  mutable std::vector<FieldLocation> placed;

  ConditionExpression() = default;
  ConditionExpression(ConditionExpression&&) noexcept = default;
  ConditionExpression& operator=(ConditionExpression&&) noexcept = default;
  ConditionExpression(const ConditionExpression&) = delete;
  ConditionExpression& operator=(const ConditionExpression&) = delete;
};

// Compiles `text` against a schema (its slot 1 image and its field list with
// names). Answers 0, kErrConditionNoText, kErrConditionNumberSign ("#"),
// kErrConditionCompile (syntax, unknown field, a field type without a value
// in conditions, nesting too deep; `parserCode` tells 1, 2 or 4),
// kErrConditionNoMemory. `out` is only replaced on success.
IsamError CompileCondition(std::string_view text, std::span<const std::uint8_t> schemaTypes,
                           const FieldList& fields, ConditionExpression& out, int& parserCode);

// The host's filter for "@" conditions: answers 1 (the record gets the key),
// 0 (it does not) or a negative number (an error). Without a filter an "@"
// condition holds for every record.
using ConditionFilter = int (*)(std::string_view text, std::span<const std::uint8_t> record);
void SetConditionFilter(ConditionFilter filter);

// Evaluates on one record. Answers 0 with `result`, or an evaluation status
// (kErrConditionStackFull, kErrConditionDivideByZero, kErrConditionFieldMissing,
// kErrConditionFieldPastEnd, kErrConditionConversion) or kErrConditionEvaluation
// (the filter refused). A null result is false. `rowid` is what ROWID() gives (the record's position).
IsamError EvaluateCondition(const ConditionExpression& expression, std::span<const std::uint8_t> record,
                            bool& result, std::uint64_t rowid = 0);

// The evaluation work area of the current engine instance (1024 cells and
// the text area), allocated on first use; released with the instance.
struct ConditionWorkArea;
ConditionWorkArea* CurrentWorkArea();  // nullptr: out of memory
// Frees the work area of an instance (part of ReleaseConditionState in
// isam/index_conditions.h, which StopIsam calls).
void ReleaseWorkArea(const void* instance);

}  // namespace isam
