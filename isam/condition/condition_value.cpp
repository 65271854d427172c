/*
 * Carries out the decimal arithmetic, calendar sums, text parsing and type conversions behind
 * condition values. A Decimal is a 128-bit coefficient times a power of ten; the arithmetic first
 * brings its operands to at most 37 digits, which leaves room for a sum of two. Dates are Julian
 * day numbers, times are seconds since midnight, and a timestamp is a double with the day number
 * before the point and the part of the day behind it. CompareValues converts its right operand
 * through ConvertTo, which picks one of the To functions, and these rest on the parsing and
 * decimal routines. Failures come back as error codes, and newly formatted text goes into the
 * caller's TextArea.
 */
#include "isam/condition/condition_value.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace isam::cond {
namespace {

// The largest coefficient allowed, 37 nines. The loop reaches 10^37, which is still below the
// signed 128-bit limit of about 1.7 * 10^38.
constexpr Int128 kMaxCoefficient = [] {
  Int128 v = 1;
  for (int i = 0; i < kDecimalDigits; ++i) v *= 10;
  return v - 1;
}();

// Holds 10^0 to 10^38. The last is the highest power of ten that a signed 128-bit integer can
// take, so an index must stay below 39.
constexpr std::array<Int128, 39> kPow10 = [] {
  std::array<Int128, 39> t{};
  t[0] = 1;
  for (std::size_t i = 1; i < t.size(); ++i) t[i] = t[i - 1] * 10;
  return t;
}();

// The lowest 128-bit value has no positive counterpart and must not be passed.
Int128 Magnitude(Int128 v) { return v < 0 ? -v : v; }

// Zero counts as one digit. The count stops at 39, which keeps the index inside the table.
int DigitCount(Int128 v) {
  v = Magnitude(v);
  int n = 1;
  while (n < 39 && v >= kPow10[static_cast<std::size_t>(n)]) ++n;
  return n;
}

// Drops the k lowest digits, rounding half away from zero.
Int128 RoundDrop(Int128 v, std::int64_t k) {
  if (k <= 0) return v;
  // A 128-bit value stays below 1.8 * 10^38, less than half of 10^39, so dropping 39 digits or
  // more rounds to 0. The check also keeps k inside the table.
  if (k > 38) return 0;
  const Int128 p = kPow10[static_cast<std::size_t>(k)];
  const Int128 q = v / p;
  const Int128 r = Magnitude(v % p);
  // Means 2 * r >= p, written so that nothing overflows when p is 10^38. Dropping 2 digits of 1250
  // leaves q 12 and r 50, which gives 13; -1250 gives -13.
  if (r >= p - r) return v < 0 ? q - 1 : q + 1;
  return q;
}

bool Fits(Int128 v) { return Magnitude(v) <= kMaxCoefficient; }

// Brings the coefficient within 37 digits by rounding away low digits.
Decimal Reduce(Decimal d) {
  // A loop, because rounding can carry into a new digit: 38 nines lose one digit and become 10^37,
  // again one digit too long, and the second pass makes it 10^36.
  while (!Fits(d.coefficient)) {
    const int k = DigitCount(d.coefficient) - kDecimalDigits;
    d.coefficient = RoundDrop(d.coefficient, k);
    d.exponent += k;
  }
  return d;
}

// Gives both the same exponent: the one with the larger exponent is scaled
// up as far as 37 digits allow, the other rounded for the rest.
void Align(Decimal& a, Decimal& b) {
  // The caller's operands may come back exchanged. That does no harm to a sum, but a subtraction
  // or division could not use this function as it is.
  if (a.exponent < b.exponent) std::swap(a, b);
  if (a.coefficient == 0) {
    a.exponent = b.exponent;
    return;
  }
  if (b.coefficient == 0) {
    b.exponent = a.exponent;
    return;
  }
  std::int64_t need = static_cast<std::int64_t>(a.exponent) - b.exponent;
  // Scales by no more digits than the coefficient has room for. With 15e2 and 3e-1, need is 3 and
  // a becomes 15000e-1, so both stand at exponent -1 and nothing is rounded.
  const std::int64_t k = std::min<std::int64_t>(need, kDecimalDigits - DigitCount(a.coefficient));
  a.coefficient *= kPow10[static_cast<std::size_t>(k)];
  a.exponent = static_cast<std::int32_t>(a.exponent - k);
  need -= k;
  if (need > 0) {
    b.coefficient = RoundDrop(b.coefficient, need);
    b.exponent = a.exponent;
  }
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Wants exactly the given number of digits. On failure neither pos nor out has changed.
bool ReadNumber(std::string_view s, std::size_t& pos, std::size_t digits, int& out) {
  if (pos + digits > s.size()) return false;
  int v = 0;
  for (std::size_t k = 0; k < digits; ++k) {
    const char c = s[pos + k];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += digits;
  out = v;
  return true;
}

// The second separator has to repeat the first, so 2024-02/29 is refused. pos may have moved on
// failure, but day is written just for a date that exists.
bool ParseDateAt(std::string_view s, std::size_t& pos, std::int64_t& day) {
  int y = 0, m = 0, d = 0;
  if (!ReadNumber(s, pos, 4, y)) return false;
  if (pos >= s.size() || (s[pos] != '-' && s[pos] != '/')) return false;
  const char sep = s[pos++];
  if (!ReadNumber(s, pos, 2, m)) return false;
  if (pos >= s.size() || s[pos] != sep) return false;
  ++pos;
  if (!ReadNumber(s, pos, 2, d)) return false;
  if (!ValidDate(y, m, d)) return false;
  day = DayNumber(y, m, d);
  return true;
}

bool ParseTimeAt(std::string_view s, std::size_t& pos, std::int64_t& seconds) {
  int h = 0, mi = 0, se = 0;
  // The end of the text is tested before s[pos++] reads it, so a text that stops after the hour
  // fails without reading beyond it.
  if (!ReadNumber(s, pos, 2, h) || pos >= s.size() || s[pos++] != ':') return false;
  if (!ReadNumber(s, pos, 2, mi) || pos >= s.size() || s[pos++] != ':') return false;
  if (!ReadNumber(s, pos, 2, se)) return false;
  if (h > 23 || mi > 59 || se > 59) return false;
  seconds = h * 3600 + mi * 60 + se;
  return true;
}

// The range is tested before the cast, because casting a double that does not fit is undefined;
// NaN and infinity fail too. The fraction is cut, so 2460370.5 gives 2460370.
std::int64_t StampToInt32(double f, bool& ok) {
  const double t = std::trunc(f);
  ok = std::isfinite(t) && t >= -2147483648.0 && t <= 2147483647.0;
  return ok ? static_cast<std::int32_t>(t) : 0;
}

// A leading decimal integer of a text (blanks skipped, optional sign).
IsamError TextToInteger(std::string_view s, std::int64_t& out) {
  std::size_t pos = 0;
  while (pos < s.size() && IsBlank(s[pos])) ++pos;
  bool negative = false;
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) negative = s[pos++] == '-';
  std::uint64_t v = 0;
  bool any = false;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
    const auto digit = static_cast<std::uint64_t>(s[pos] - '0');
    // Allows v to reach 2^63, the magnitude of the lowest int64, and no more. At v =
    // 922337203685477580 a next digit of 8 passes and a 9 is refused. Without a minus sign, 2^63
    // itself is refused further down.
    if (v > (static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1 - digit) / 10) {
      return kErrConditionConversion;
    }
    v = v * 10 + digit;
    any = true;
    ++pos;
  }
  // A text without a leading number is 0 and not an error; what follows the digits is ignored, so
  // "42x" gives 42.
  if (!any) {
    out = 0;
    return kErrNone;
  }
  if (!negative && v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return kErrConditionConversion;
  // The subtraction is done unsigned because 2^63 cannot be negated as an int64.
  out = negative ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
  return kErrNone;
}

std::size_t FormatInt128(Int128 v, char* out) {
  char digits[48];
  std::size_t n = 0;
  const bool negative = v < 0;
  Int128 m = Magnitude(v);
  // Digits come out lowest first and are turned round below. The do loop runs once for 0, which
  // would otherwise give an empty text.
  do {
    digits[n++] = static_cast<char>('0' + static_cast<int>(m % 10));
    m /= 10;
  } while (m != 0);
  std::size_t k = 0;
  if (negative) out[k++] = '-';
  while (n > 0) out[k++] = digits[--n];
  return k;
}

}  // namespace

std::uint8_t* TextArea::Take(std::size_t n) {
  // Compares with the space left instead of adding n to used_, so a huge n cannot wrap round. A
  // refused request leaves used_ as it was.
  if (n > bytes_.size() - used_) return nullptr;
  std::uint8_t* p = bytes_.data() + used_;
  used_ += n;
  return p;
}

// The value is built on the area's copy and not on s, so a caller may pass a local buffer, as
// ToText does.
bool TextArea::Put(std::string_view s, Value& out) {
  std::uint8_t* p = Take(s.size());
  if (p == nullptr) return false;
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  out = Value::Text(p, static_cast<std::uint32_t>(s.size()));
  return true;
}

// Zero takes one fixed form with exponent 0, which keeps an exponent left over from a calculation
// from playing a part later. Trailing zeros stay: 2.50 remains 250e-2.
Decimal Normalize(Decimal d) {
  d = Reduce(d);
  if (d.coefficient == 0) return Decimal{};
  return d;
}

int CompareDecimal(const Decimal& x, const Decimal& y) {
  const Decimal a = Normalize(x);
  const Decimal b = Normalize(y);
  const int sa = a.coefficient < 0 ? -1 : a.coefficient > 0 ? 1 : 0;
  const int sb = b.coefficient < 0 ? -1 : b.coefficient > 0 ? 1 : 0;
  if (sa != sb) return sa < sb ? -1 : 1;
  if (sa == 0) return 0;
  const int da = DigitCount(a.coefficient);
  const int db = DigitCount(b.coefficient);
  // Digit count plus exponent gives the place of the leading digit. 1e40 gives 41 and 999e37 gives
  // 40, so the first is larger without looking at digits. 250e-2 and 25e-1 both give 1, and 25 is
  // then scaled to 250 and found equal.
  const std::int64_t adjA = static_cast<std::int64_t>(a.exponent) + da;
  const std::int64_t adjB = static_cast<std::int64_t>(b.exponent) + db;
  int magnitude = 0;
  if (adjA != adjB) {
    magnitude = adjA < adjB ? -1 : 1;
  } else {
    // Same leading position: scale to the same digit count (at most 37).
    const Int128 ma = Magnitude(a.coefficient) * kPow10[static_cast<std::size_t>(da < db ? db - da : 0)];
    const Int128 mb = Magnitude(b.coefficient) * kPow10[static_cast<std::size_t>(db < da ? da - db : 0)];
    magnitude = ma < mb ? -1 : ma > mb ? 1 : 0;
  }
  return sa > 0 ? magnitude : -magnitude;
}

Decimal AddDecimal(Decimal a, Decimal b) {
  a = Normalize(a);
  b = Normalize(b);
  if (a.coefficient == 0) return b;
  if (b.coefficient == 0) return a;
  Align(a, b);
  return Normalize(
      Decimal{a.coefficient + b.coefficient, a.exponent});  // two 37-digit numbers add up within 127 bits
}

Decimal NegateDecimal(Decimal a) {
  a.coefficient = -a.coefficient;
  return a;
}

// Extreme exponents stop at two thousand million instead of wrapping, which leaves some room below
// the int32 limit for the digits Reduce may add.
static std::int32_t ClampExponent(std::int64_t e) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(e, -2000000000, 2000000000));
}

Decimal MultiplyDecimal(Decimal a, Decimal b) {
  a = Normalize(a);
  b = Normalize(b);
  if (a.coefficient == 0 || b.coefficient == 0) return Decimal{};
  // Keep the digits of both factors within 37 so that the product fits:
  // round the longer factor first, then both alike.
  const int da = DigitCount(a.coefficient);
  const int db = DigitCount(b.coefficient);
  const int excess = da + db - kDecimalDigits;
  if (excess > 0) {
    Decimal& longer = da >= db ? a : b;
    Decimal& shorter = da >= db ? b : a;
    // With 30 and 20 digits the excess is 13: the longer factor first loses 10 to match the
    // shorter, and the other 3 are split 2 and 1. That leaves 18 and 19 digits, whose product fits
    // in 37.
    const int first = std::min(excess, std::abs(da - db));
    const int dropLonger = first + (excess - first + 1) / 2;
    const int dropShorter = (excess - first) / 2;
    longer.coefficient = RoundDrop(longer.coefficient, dropLonger);
    longer.exponent = ClampExponent(static_cast<std::int64_t>(longer.exponent) + dropLonger);
    shorter.coefficient = RoundDrop(shorter.coefficient, dropShorter);
    shorter.exponent = ClampExponent(static_cast<std::int64_t>(shorter.exponent) + dropShorter);
  }
  const std::int64_t e = static_cast<std::int64_t>(a.exponent) + b.exponent;
  return Normalize(Decimal{a.coefficient * b.coefficient, ClampExponent(e)});
}

IsamError DivideDecimal(Decimal a, Decimal b, Decimal& out) {
  a = Normalize(a);
  b = Normalize(b);
  if (b.coefficient == 0) return kErrConditionDivideByZero;
  if (a.coefficient == 0) {
    out = Decimal{};
    return kErrNone;
  }
  // Widen the dividend to 37 digits, keep the divisor to 19, then divide.
  const int db = DigitCount(b.coefficient);
  // A 37-digit dividend over a divisor of about 19 digits leaves a quotient of at least 18 digits.
  // For 1 / 8, 10^36 / 8 with exponent -36 gives 0.125.
  if (db > 19) {
    b.coefficient = RoundDrop(b.coefficient, db - 19);
    b.exponent = ClampExponent(static_cast<std::int64_t>(b.exponent) + (db - 19));
  }
  const int widen = kDecimalDigits - DigitCount(a.coefficient);
  a.coefficient *= kPow10[static_cast<std::size_t>(widen)];
  const std::int64_t e = static_cast<std::int64_t>(a.exponent) - widen - b.exponent;
  out = Normalize(Decimal{a.coefficient / b.coefficient, ClampExponent(e)});
  return kErrNone;
}

IsamError RemainderDecimal(Decimal a, Decimal b, Decimal& out) {
  a = Normalize(a);
  b = Normalize(b);
  if (b.coefficient == 0) return kErrConditionDivideByZero;
  if (a.coefficient == 0) {
    out = Decimal{};
    return kErrNone;
  }
  Decimal x = a, y = b;
  const std::int32_t low = std::min(x.exponent, y.exponent);
  // The reference scales whichever operand has the larger exponent in place, so x stays the
  // dividend. For -7.5 and 2, y becomes 20e-1 and -75 % 20 gives -15e-1.
  Decimal& high = x.exponent > y.exponent ? x : y;
  const std::int64_t diff = static_cast<std::int64_t>(high.exponent) - low;
  if (DigitCount(high.coefficient) + diff > kDecimalDigits) {
    // The operands lie too far apart for an exact remainder: floating point.
    const double r = std::fmod(DecimalToDouble(a), DecimalToDouble(b));
    return DecimalFromDouble(r, out);
  }
  high.coefficient *= kPow10[static_cast<std::size_t>(diff)];
  high.exponent = low;
  out = Normalize(Decimal{x.coefficient % y.coefficient, low});
  return kErrNone;
}

Decimal DecimalFromInt(std::int64_t v) { return Normalize(Decimal{v, 0}); }

IsamError DecimalToInt(const Decimal& x, std::int64_t& out) {
  Decimal d = Normalize(x);
  Int128 v = d.coefficient;
  if (d.exponent > 0) {
    // Bounds both the table index and the product. Numbers of 19 digits can still exceed an int64,
    // so the range check below remains necessary.
    if (DigitCount(v) + d.exponent > 19) return kErrConditionConversion;
    v *= kPow10.at(static_cast<std::size_t>(d.exponent));
  } else if (d.exponent < 0) {
    // Division cuts toward zero, so -2.9 becomes -2. With an exponent below -37 no digit stands
    // before the point, and the table is not consulted.
    v = d.exponent < -kDecimalDigits ? 0 : v / kPow10.at(static_cast<std::size_t>(-d.exponent));
  }
  if (v > std::numeric_limits<std::int64_t>::max() || v < std::numeric_limits<std::int64_t>::min()) {
    return kErrConditionConversion;
  }
  out = static_cast<std::int64_t>(v);
  return kErrNone;
}

// Goes through text such as 25e-2, so strtod does the rounding. The text has no decimal point and
// therefore does not depend on the locale. A number beyond the range of a double becomes infinity,
// which DecimalFromDouble refuses.
double DecimalToDouble(const Decimal& d) {
  char text[96];
  std::size_t n = FormatInt128(d.coefficient, text);
  std::snprintf(text + n, sizeof text - n, "e%d", static_cast<int>(d.exponent));
  return std::strtod(text, nullptr);
}

IsamError DecimalFromDouble(double v, Decimal& out) {
  if (!std::isfinite(v)) return kErrConditionConversion;
  // Zero of either sign reads back from its text as zero: the commonest
  // amount of a record (a condition's balance), spared the round through it.
  if (v == 0.0) {
    out = Decimal{};
    return kErrNone;
  }
  char text[64];
  // Prints 33 significant digits, fewer than the 37 ParseDecimal keeps. The binary error of a
  // double is carried along: 0.5 comes out exact, while 0.1 differs slightly from the decimal
  // constant 0.1.
  std::snprintf(text, sizeof text, "%33.32E", v);
  Decimal d;
  if (ParseDecimal(text, d) == 0) return kErrConditionConversion;
  out = d;
  return kErrNone;
}

// Returns how many characters were read, leading blanks included, so "2.5x" gives 3. Without a
// digit it returns 0 and leaves out untouched, which ToDecimal relies on for its 0.
std::size_t ParseDecimal(std::string_view s, Decimal& out) {
  std::size_t pos = 0;
  while (pos < s.size() && IsBlank(s[pos])) ++pos;
  bool negative = false;
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) negative = s[pos++] == '-';
  Int128 coefficient = 0;
  std::int64_t exponent = 0;
  int digits = 0;
  bool any = false;
  auto take = [&](char c, bool afterPoint) {
    any = true;
    if (digits < kDecimalDigits) {
      coefficient = coefficient * 10 + (c - '0');
      // Leading zeros do not use up the 37 digits, but those behind the point still lower the
      // exponent: 0.00120 becomes 120 with exponent -5.
      if (coefficient != 0) ++digits;
      if (afterPoint) --exponent;
    } else if (!afterPoint) {
      ++exponent;  // digits beyond the capacity are dropped
    }
  };
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') take(s[pos++], false);
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') take(s[pos++], true);
  }
  if (!any) return 0;
  if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
    std::size_t p = pos + 1;
    bool expNegative = false;
    if (p < s.size() && (s[p] == '+' || s[p] == '-')) expNegative = s[p++] == '-';
    // An e without digits behind it is not part of the number, so pos stays in front of it.
    if (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      std::int64_t e = 0;
      while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
        // Further digits are skipped once e is large, so a long exponent cannot overflow; the
        // clamp below brings the sum into range.
        if (e < 100000000) e = e * 10 + (s[p] - '0');
        ++p;
      }
      exponent += expNegative ? -e : e;
      pos = p;
    }
  }
  exponent = std::clamp<std::int64_t>(exponent, -1000000000, 1000000000);
  out = Normalize(Decimal{negative ? -coefficient : coefficient, static_cast<std::int32_t>(exponent)});
  return pos;
}

std::size_t FormatDecimal(const Decimal& x, char* out) {
  Decimal d = Normalize(x);
  // Zero is left out because it divides by 10 without end.
  while (d.coefficient != 0 && d.coefficient % 10 == 0) {
    d.coefficient /= 10;
    ++d.exponent;
  }
  char digits[48];
  const bool negative = d.coefficient < 0;
  const std::size_t n = FormatInt128(Magnitude(d.coefficient), digits);
  std::size_t k = 0;
  if (negative) out[k++] = '-';
  const std::int64_t e = d.exponent;
  if (e >= 0 && e + static_cast<std::int64_t>(n) <= 40) {
    std::memcpy(out + k, digits, n);
    k += n;
    for (std::int64_t z = 0; z < e; ++z) out[k++] = '0';
  } else if (e < 0 && -e <= 40) {
    const auto fraction = static_cast<std::size_t>(-e);
    if (fraction >= n) {
      out[k++] = '0';
      out[k++] = '.';
      for (std::size_t z = n; z < fraction; ++z) out[k++] = '0';
      std::memcpy(out + k, digits, n);
      k += n;
    } else {
      std::memcpy(out + k, digits, n - fraction);
      k += n - fraction;
      out[k++] = '.';
      std::memcpy(out + k, digits + (n - fraction), fraction);
      k += fraction;
    }
  } else {
    out[k++] = digits[0];
    if (n > 1) {
      out[k++] = '.';
      std::memcpy(out + k, digits + 1, n - 1);
      k += n - 1;
    }
    k += static_cast<std::size_t>(
        std::snprintf(out + k, 16, "E%+lld", static_cast<long long>(e + static_cast<std::int64_t>(n) - 1)));
  }
  return k;
}

std::int64_t DayNumber(std::int64_t year, int month, int day) {
  // Days from the civil calendar, shifted to the Julian day number.
  year -= month <= 2 ? 1 : 0;
  // Rounds down for negative years too, so that yoe stays within 0 to 399.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t yoe = year - era * 400;
  // Counts from March, which puts the leap day at the end of the year. 2024-02-29 belongs to year
  // 2023 here: doy is 337 + 28 = 365, doe 8765, and the result 2460370.
  const std::int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468 + 2440588;
}

// Undoes DayNumber: 2460370 gives era 5, doe 8765, yoe 23, doy 365 and mp 11, which is 29
// February, and the year goes back up to 2024.
void CivilFromDay(std::int64_t dayNumber, std::int64_t& year, int& month, int& day) {
  const std::int64_t z = dayNumber - 2440588 + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = yoe + era * 400 + (month <= 2 ? 1 : 0);
}

bool ValidDate(std::int64_t year, int month, int day) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked first because it indexes kDays below.
  if (month < 1 || month > 12 || day < 1) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

bool ParseDateText(std::string_view s, std::int64_t& day) {
  std::size_t pos = 0;
  return ParseDateAt(s, pos, day) && pos == s.size();
}

bool ParseTimeText(std::string_view s, std::int64_t& seconds) {
  std::size_t pos = 0;
  return ParseTimeAt(s, pos, seconds) && pos == s.size();
}

// Takes a date, exactly one blank and a time, with nothing behind. 2024-02-29 12:00:00 gives
// 2460370 + 43200 / 86400 = 2460370.5, and a whole number means midnight.
bool ParseStampText(std::string_view s, double& stamp) {
  std::size_t pos = 0;
  std::int64_t day = 0, seconds = 0;
  if (!ParseDateAt(s, pos, day) || pos >= s.size() || s[pos++] != ' ') return false;
  if (!ParseTimeAt(s, pos, seconds) || pos != s.size()) return false;
  stamp = static_cast<double>(day) + static_cast<double>(seconds) / 86400.0;
  return true;
}

// Dates and times hand over their stored number unchanged. A timestamp has to fit 32 bits after
// its fraction is cut, whereas decimals and texts may use the full 64.
IsamError ToInteger(const Value& v, Value& out) {
  switch (v.type) {
    case ValueType::kNull:
      out = v;
      return kErrNone;
    case ValueType::kInteger:
    case ValueType::kDate:
    case ValueType::kTime:
      out = Value::Integer(v.i);
      return kErrNone;
    case ValueType::kTimestamp: {
      bool ok = false;
      const std::int64_t t = StampToInt32(v.f, ok);
      if (!ok) return kErrConditionConversion;
      out = Value::Integer(t);
      return kErrNone;
    }
    case ValueType::kDecimal: {
      std::int64_t t = 0;
      if (const IsamError err = DecimalToInt(v.d, t)) return err;
      out = Value::Integer(t);
      return kErrNone;
    }
    case ValueType::kText:
    case ValueType::kBytes: {
      std::int64_t t = 0;
      if (const IsamError err = TextToInteger(v.View(), t)) return err;
      out = Value::Integer(t);
      return kErrNone;
    }
  }
  return kErrConditionConversion;
}

IsamError ToDecimal(const Value& v, Value& out) {
  switch (v.type) {
    case ValueType::kNull:
      out = v;
      return kErrNone;
    case ValueType::kInteger:
    case ValueType::kDate:
    case ValueType::kTime:
      out = Value::Dec(DecimalFromInt(v.i));
      return kErrNone;
    case ValueType::kTimestamp: {
      Decimal d;
      if (const IsamError err = DecimalFromDouble(v.f, d)) return err;
      out = Value::Dec(d);
      return kErrNone;
    }
    case ValueType::kDecimal:
      out = v;
      return kErrNone;
    case ValueType::kText:
    case ValueType::kBytes: {
      Decimal d;
      ParseDecimal(v.View(), d);  // no number: 0
      out = Value::Dec(d);
      return kErrNone;
    }
  }
  return kErrConditionConversion;
}

IsamError ToDate(const Value& v, Value& out) {
  switch (v.type) {
    case ValueType::kNull:
      out = v;
      return kErrNone;
    case ValueType::kDate:
      out = v;
      return kErrNone;
    case ValueType::kTimestamp: {
      // Rounds down rather than toward zero, so a moment before day 0 still falls on the day it
      // belongs to: -0.5 gives day -1.
      const double t = std::floor(v.f);
      if (!std::isfinite(t) || std::fabs(t) > 9.0e15) return kErrConditionConversion;
      out = Value::Date(static_cast<std::int64_t>(t));
      return kErrNone;
    }
    case ValueType::kText:
    case ValueType::kBytes: {
      std::int64_t day = 0;
      double stamp = 0;
      if (ParseDateText(v.View(), day)) {
        out = Value::Date(day);
      } else if (ParseStampText(v.View(), stamp)) {
        out = Value::Date(static_cast<std::int64_t>(std::floor(stamp)));
      } else {
        return kErrConditionConversion;
      }
      return kErrNone;
    }
    default: {
      Value n;
      // Null was dealt with above, so n holds a number here.
      if (const IsamError err = ToInteger(v, n)) return err;
      out = Value::Date(n.i);
      return kErrNone;
    }
  }
}

IsamError ToTime(const Value& v, Value& out) {
  switch (v.type) {
    case ValueType::kNull:
      out = v;
      return kErrNone;
    case ValueType::kTime:
      out = v;
      return kErrNone;
    case ValueType::kTimestamp: {
      if (!std::isfinite(v.f)) return kErrConditionConversion;
      const double fraction = v.f - std::floor(v.f);
      // A fraction just below 1 rounds up to 86400 seconds, which the remainder turns into 0. Half
      // a day gives 43200.
      out = Value::Time(static_cast<std::int64_t>(std::llround(fraction * 86400.0)) % 86400);
      return kErrNone;
    }
    case ValueType::kText:
    case ValueType::kBytes: {
      std::int64_t seconds = 0;
      if (!ParseTimeText(v.View(), seconds)) return kErrConditionConversion;
      out = Value::Time(seconds);
      return kErrNone;
    }
    default: {
      Value n;
      if (const IsamError err = ToInteger(v, n)) return err;
      out = Value::Time(n.i);
      return kErrNone;
    }
  }
}

IsamError ToStamp(const Value& v, Value& out) {
  switch (v.type) {
    case ValueType::kNull:
      out = v;
      return kErrNone;
    case ValueType::kTimestamp:
      out = v;
      return kErrNone;
    case ValueType::kDate:
      out = Value::Stamp(static_cast<double>(v.i));
      return kErrNone;
    case ValueType::kTime:
      // A time has no day, so it becomes a fraction of day 0: 13:05:09 is 47109 / 86400, about
      // 0.545.
      out = Value::Stamp(static_cast<double>(v.i) / 86400.0);
      return kErrNone;
    case ValueType::kInteger:
      out = Value::Stamp(static_cast<double>(v.i));
      return kErrNone;
    case ValueType::kDecimal:
      out = Value::Stamp(DecimalToDouble(v.d));
      return kErrNone;
    case ValueType::kText:
    case ValueType::kBytes: {
      double stamp = 0;
      std::int64_t day = 0;
      if (ParseStampText(v.View(), stamp)) {
        out = Value::Stamp(stamp);
      } else if (ParseDateText(v.View(), day)) {
        out = Value::Stamp(static_cast<double>(day));
      } else {
        return kErrConditionConversion;
      }
      return kErrNone;
    }
  }
  return kErrConditionConversion;
}

// Text and bytes come back on the characters they already have, without using the area. Other
// types are formatted in the local buffer and copied, which fails with the stack-full error when
// the area has no room.
IsamError ToText(const Value& v, TextArea& area, Value& out) {
  char text[96];
  int n = 0;
  switch (v.type) {
    case ValueType::kNull:
      out = v;
      return kErrNone;
    case ValueType::kText:
      out = v;
      return kErrNone;
    case ValueType::kBytes:
      out = Value::Text(v.text, v.length);
      return kErrNone;
    case ValueType::kInteger:
      n = std::snprintf(text, sizeof text, "%lld", static_cast<long long>(v.i));
      break;
    case ValueType::kDecimal:
      n = static_cast<int>(FormatDecimal(v.d, text));
      break;
    case ValueType::kDate:
    case ValueType::kTimestamp: {
      double stamp = v.type == ValueType::kDate ? static_cast<double>(v.i) : v.f;
      // Keeps NaN, infinity and huge numbers away from the cast to a day number below.
      if (!std::isfinite(stamp) || std::fabs(stamp) > 1.0e12) return kErrConditionConversion;
      const double dayPart = std::floor(stamp);
      std::int64_t y = 0;
      int m = 0, d = 0;
      CivilFromDay(static_cast<std::int64_t>(dayPart), y, m, d);
      n = std::snprintf(text, sizeof text, "%04lld-%02d-%02d", static_cast<long long>(y), m, d);
      if (v.type == ValueType::kTimestamp) {
        // Rounds to the nearest second, because a fraction such as 43201 / 86400 has no exact
        // double and cutting could show one second less.
        const auto s = static_cast<long long>(std::llround((stamp - dayPart) * 86400.0)) % 86400;
        n += std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), " %02lld:%02lld:%02lld",
                           s / 3600, s / 60 % 60, s % 60);
      }
      break;
    }
    case ValueType::kTime: {
      const long long s = v.i;
      n = std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
      break;
    }
  }
  if (!area.Put(std::string_view(text, static_cast<std::size_t>(n)), out)) return kErrConditionStackFull;
  return kErrNone;
}

// The area is used for the targets text and bytes; the other conversions take no space from it.
IsamError ConvertTo(ValueType type, const Value& v, TextArea& area, Value& out) {
  switch (type) {
    case ValueType::kNull:
      out = Value::Null();
      return kErrNone;
    case ValueType::kInteger:
      return ToInteger(v, out);
    case ValueType::kDate:
      return ToDate(v, out);
    case ValueType::kTime:
      return ToTime(v, out);
    case ValueType::kTimestamp:
      return ToStamp(v, out);
    case ValueType::kDecimal:
      return ToDecimal(v, out);
    case ValueType::kText:
      return ToText(v, area, out);
    case ValueType::kBytes: {
      if (const IsamError err = ToText(v, area, out)) return err;
      out.type = ValueType::kBytes;
      return kErrNone;
    }
  }
  return kErrConditionConversion;
}

int CompareBytes(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  // The length test keeps memcmp away from an empty view, whose pointer may be null. When one text
  // begins the other, the shorter comes first, so "ab" is below "abc".
  const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);  // memcmp compares unsigned bytes
  if (c != 0) return c < 0 ? -1 : 1;
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// The left operand's type decides, so exchanging the operands can change the answer: integer 2
// against decimal 2.5 cuts the latter to 2 and finds them equal, while 2.5 against 2 compares as
// decimals and is greater.
IsamError CompareValues(const Value& a, const Value& bIn, TextArea& area, int& order) {
  Value b;
  if (const IsamError err = ConvertTo(a.type, bIn, area, b)) return err;
  switch (a.type) {
    case ValueType::kInteger:
    case ValueType::kDate:
    case ValueType::kTime:
      order = a.i < b.i ? -1 : a.i > b.i ? 1 : 0;
      return kErrNone;
    case ValueType::kTimestamp:
      order = a.f < b.f ? -1 : a.f > b.f ? 1 : 0;
      return kErrNone;
    case ValueType::kDecimal:
      order = CompareDecimal(a.d, b.d);
      return kErrNone;
    case ValueType::kText:
    case ValueType::kBytes:
      order = CompareBytes(a.View(), b.View());
      return kErrNone;
    case ValueType::kNull:
      // An order of 0 is no statement that two nulls are equal. The tests expect comparisons with
      // null to be false, so null has to be handled apart from this result.
      order = 0;
      return kErrNone;
  }
  return kErrNone;
}

}  // namespace isam::cond
