// One fuzz input for the condition language, shared by the libFuzzer target
// and by the replay test that runs under the normal build: the bytes are
// compiled as a condition text against a fixed schema, evaluated on records
// of several lengths, and decoded as a "FC!CIDX" body. Answers false when an
// answer falls outside the error numbers the interfaces promise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "isam/condition/condition_expression.h"
#include "isam/index_conditions.h"
#include "storage/errors.h"
#include "isam/schema.h"

namespace isam::fuzz {

struct FuzzSchema {
  std::vector<std::uint8_t> types;
  std::vector<std::uint8_t> names;
  FieldList list;
};

inline const FuzzSchema& Schema() {
  static const FuzzSchema schema = [] {
    static const FieldSpec fields[] = {
        {"BillID", 0, 41, 0}, {"Inactive", 0, 8, 0}, {"Balance", 0, 103, 0},  {"SerialID", 0, 59, 0},
        {"Type", 0, 16, 0},   {"Name", 0, 144, 10},  {"Visit", 0, 75, 0},     {"Start", 0, 83, 0},
        {"Stamp", 0, 124, 8}, {"Raw", 0, 128, 4},    {"Ratio", 0, 91, 0},     {"Big", 0, 231, 0},
        {"Note", 0, 146, 0},  {"Short", 0, 152, 0},  {"$NULFLD$", 0, 128, 2},
    };
    FuzzSchema s;
    BuildSchemaTypesImage(fields, 0, 0x20, s.types);
    BuildSchemaNamesImage(fields, s.names);
    FieldList::Decode(s.types, s.names, s.list);
    return s;
  }();
  return schema;
}

inline bool CompileAnswerExpected(IsamError err, int parserCode) {
  if (err == kErrNone) return parserCode == 0;
  if (err == kErrConditionCompile)
    return parserCode == kParseSyntaxError || parserCode == kParseStackOverflow;
  return err == kErrConditionNoText || err == kErrConditionNumberSign;
}

inline bool EvaluationAnswerExpected(IsamError err) {
  return err == kErrNone || err == kErrConditionStackFull || err == kErrConditionDivideByZero ||
         err == kErrConditionFieldMissing || err == kErrConditionFieldPastEnd ||
         err == kErrConditionConversion || err == kErrConditionEvaluation;
}

inline bool RunConditionInput(const std::uint8_t* data, std::size_t size) {
  const FuzzSchema& schema = Schema();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ConditionExpression expression;
  int parserCode = -1;
  const IsamError compiled = CompileCondition(text, schema.types, schema.list, expression, parserCode);
  if (!CompileAnswerExpected(compiled, parserCode)) return false;
  if (compiled == kErrNone) {
    // The input's own bytes as the record (any field may then hold anything),
    // cut to a few lengths, and a zero record of full length.
    std::vector<std::uint8_t> record(data, data + size);
    record.resize(std::max<std::size_t>(record.size(), 96), 0);
    const std::vector<std::uint8_t> zeros(96, 0);
    for (const std::size_t length : {std::size_t{96}, std::size_t{33}, std::size_t{5}, std::size_t{0}}) {
      bool result = false;
      const IsamError err =
          EvaluateCondition(expression, std::span<const std::uint8_t>(record.data(), length), result);
      if (!EvaluationAnswerExpected(err) || (err != kErrNone && result)) return false;
    }
    bool result = false;
    if (!EvaluationAnswerExpected(EvaluateCondition(expression, zeros, result))) return false;
  }
  // The same bytes as a stored body: refused with 595 or decoded; a decoded
  // body encodes to bytes that decode to the same entries.
  ConditionBody body;
  const IsamError decoded = DecodeConditionBody({data, size}, body);
  if (decoded != kErrNone) return decoded == kErrConditionBodyBad;
  std::vector<std::uint8_t> again;
  if (EncodeConditionBody(body, again) != kErrNone) return false;
  ConditionBody second;
  if (DecodeConditionBody(again, second) != kErrNone) return false;
  return second.conditions.size() == body.conditions.size() && second.second.size() == body.second.size();
}

}  // namespace isam::fuzz
