// The scanner of the condition language: tokens taken longest match first,
// keywords and reserved words without regard to letter case.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "isam/condition/condition_expression.h"
#include "isam/condition/condition_value.h"

namespace isam::cond {

enum class Tok : std::uint8_t {
  kEnd,
  kIdentifier,
  kReserved,
  kInteger,
  kDecimal,
  kText,
  kDate,
  kTime,
  kStamp,
  kAnd,
  kOr,
  kNot,
  kXor,
  kEq,
  kNe,
  kLt,
  kLe,
  kGt,
  kGe,
  kPlus,
  kMinus,
  kStar,
  kSlash,
  kPercent,
  kAmp,
  kBar,
  kTilde,
  kLParen,
  kRParen,
  kComma,
  kIs,
  kNull,
  kInt,
  kLong,
  kUnsigned,
  kDouble,
  kOther,  // any other character, or a malformed constant: a syntax error
};

enum class WordKind : std::uint8_t { kKeyword, kType, kFunction };

struct ReservedWord {
  std::string_view name;  // upper case
  WordKind kind;
  ValueType type;  // type names: the type; functions: the result type
  std::uint8_t minArgs = 0;
  std::uint8_t maxArgs = 0;
  FunctionId function = FunctionId::kAbs;
};

inline constexpr std::size_t kReservedWordCount = 95;

// The reserved word (letter case ignored), found by halving search; nullptr
// when `word` is none.
const ReservedWord* FindReservedWord(std::string_view word);
const ReservedWord& ReservedWordAt(std::size_t i);
// "AS" and "CAST" are reserved words with their own roles.
bool IsWord(const ReservedWord* word, std::string_view name);

struct Token {
  Tok kind = Tok::kEnd;
  std::size_t position = 0;
  std::string_view spelling;
  const ReservedWord* word = nullptr;  // kReserved
  std::int64_t integer = 0;            // kInteger, kDate (day), kTime (seconds)
  Decimal decimal;                     // kDecimal
  double stamp = 0;                    // kStamp
  std::string text;                    // kText, escapes resolved
};

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}
  // The next token; kEnd at the end (and from then on).
  Token Next();

 private:
  bool ScanNumber(Token& t);
  bool ScanQuoted(Token& t);
  bool ScanText(Token& t);
  bool ScanBraced(Token& t);
  // One character of a quoted constant with backslash escapes; false at the
  // end of the text.
  bool ScanEscapedChar(std::size_t& pos, std::uint8_t& out) const;

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace isam::cond
