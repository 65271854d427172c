// Values of the condition language: the typed cells an evaluation pushes and
// pops, the exact decimal number, and every conversion and comparison rule.
//
// Internal forms (ours to choose; only comparisons and conversions bind):
//   integer    64-bit signed
//   date       Julian day number (2440588 = 1970-01-01), kept in `i`
//   time       seconds since midnight, kept in `i`
//   timestamp  Julian day number plus the fraction of the day, in `f`
//   decimal    coefficient x 10^exponent, the coefficient at most 37 digits
//   text/bytes pointer and length; the bytes live in the record, in the
//              compiled condition or in the evaluation's text area
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "storage/errors.h"

namespace isam::cond {

__extension__ typedef __int128 Int128;

inline constexpr int kDecimalDigits = 37;  // two of them still add up within 127 bits

// coefficient x 10^exponent; zero always has exponent 0.
struct Decimal {
  Int128 coefficient = 0;
  std::int32_t exponent = 0;
};

enum class ValueType : std::uint8_t { kNull, kInteger, kDate, kTime, kTimestamp, kDecimal, kText, kBytes };

// One cell of the evaluation stack (64 bytes: the 128-bit coefficient sets the
// alignment).
struct Value {
  Decimal d;
  const std::uint8_t* text = nullptr;
  union {
    std::int64_t i = 0;
    double f;
  };
  std::uint32_t length = 0;
  ValueType type = ValueType::kNull;

  static Value Null() { return Value{}; }
  static Value Integer(std::int64_t v) {
    Value r;
    r.type = ValueType::kInteger;
    r.i = v;
    return r;
  }
  static Value Date(std::int64_t day) {
    Value r;
    r.type = ValueType::kDate;
    r.i = day;
    return r;
  }
  static Value Time(std::int64_t seconds) {
    Value r;
    r.type = ValueType::kTime;
    r.i = seconds;
    return r;
  }
  static Value Stamp(double v) {
    Value r;
    r.type = ValueType::kTimestamp;
    r.f = v;
    return r;
  }
  static Value Dec(Decimal v) {
    Value r;
    r.type = ValueType::kDecimal;
    r.d = v;
    return r;
  }
  static Value Text(const std::uint8_t* p, std::uint32_t n, ValueType t = ValueType::kText) {
    Value r;
    r.type = t;
    r.text = p;
    r.length = n;
    return r;
  }
  bool IsNull() const { return type == ValueType::kNull; }
  std::string_view View() const { return {reinterpret_cast<const char*>(text), length}; }
};
static_assert(sizeof(Value) <= 64, "an evaluation cell stays small");

// Room for texts made during one evaluation (conversions, text functions).
// Its bytes never move, so values keep pointing into it; full: kErrConditionStackFull.
class TextArea {
 public:
  explicit TextArea(std::span<std::uint8_t> bytes) : bytes_(bytes) {}
  void Reset() { used_ = 0; }
  // Reserves n bytes (nullptr when they do not fit).
  std::uint8_t* Take(std::size_t n);
  // Copies a text into the area; false when it does not fit.
  bool Put(std::string_view s, Value& out);

 private:
  std::span<std::uint8_t> bytes_;
  std::size_t used_ = 0;
};

// Decimal arithmetic (exact while the 37 digits suffice, then rounded).
Decimal Normalize(Decimal d);
int CompareDecimal(const Decimal& a, const Decimal& b);
Decimal AddDecimal(Decimal a, Decimal b);
Decimal NegateDecimal(Decimal a);
Decimal MultiplyDecimal(Decimal a, Decimal b);
IsamError DivideDecimal(Decimal a, Decimal b, Decimal& out);     // 9 for b = 0
IsamError RemainderDecimal(Decimal a, Decimal b, Decimal& out);  // sign of a; 9 for b = 0
Decimal DecimalFromInt(std::int64_t v);
// Truncates toward zero; kErrConditionConversion beyond 64 bits.
IsamError DecimalToInt(const Decimal& d, std::int64_t& out);
double DecimalToDouble(const Decimal& d);
// Through the text form "%33.32E"; kErrConditionConversion for infinities and NaN.
IsamError DecimalFromDouble(double v, Decimal& out);
// A decimal number at the start of s (blanks skipped, optional sign, digits
// with an optional point and exponent). Answers the characters used (0: none).
std::size_t ParseDecimal(std::string_view s, Decimal& out);
// Plain notation ("-12.5"), exponent form beyond 40 digit places. Writes at
// most 64 bytes; answers the length.
std::size_t FormatDecimal(const Decimal& d, char* out);

// Calendar helpers.
std::int64_t DayNumber(std::int64_t year, int month, int day);
void CivilFromDay(std::int64_t dayNumber, std::int64_t& year, int& month, int& day);
bool ValidDate(std::int64_t year, int month, int day);
// "yyyy-mm-dd" / "yyyy/mm/dd", "hh:mm:ss", "yyyy-mm-dd hh:mm:ss" exactly.
bool ParseDateText(std::string_view s, std::int64_t& day);
bool ParseTimeText(std::string_view s, std::int64_t& seconds);
bool ParseStampText(std::string_view s, double& stamp);

// Conversions. Null stays null in every one.
IsamError ToInteger(const Value& v, Value& out);
IsamError ToDecimal(const Value& v, Value& out);
IsamError ToDate(const Value& v, Value& out);
IsamError ToTime(const Value& v, Value& out);
IsamError ToStamp(const Value& v, Value& out);
IsamError ToText(const Value& v, TextArea& area, Value& out);
IsamError ConvertTo(ValueType type, const Value& v, TextArea& area, Value& out);

// Compares a with b converted to a's type: <0, 0, >0 in `order`. The caller
// handles null operands (every comparison with null is false).
IsamError CompareValues(const Value& a, const Value& b, TextArea& area, int& order);

// Byte-wise unsigned comparison over the shorter length; the longer text is
// greater when one begins the other.
int CompareBytes(std::string_view a, std::string_view b);

}  // namespace isam::cond
