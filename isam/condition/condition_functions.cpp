/*
 * Carries out one built-in function call of the condition language on arguments that are already
 * evaluated, and writes one result value or answers an error. A null argument ends the call before
 * any case runs; after that a switch on the function id picks the work. The cases read their
 * arguments largely through Args, which converts a value to the wanted type and hands a conversion
 * error straight back. Newly built texts take their bytes from the text area of the context, while
 * cut texts are views onto the argument's bytes, so a text result lasts no longer than those
 * bytes. The context also carries the random state, which RAND changes for the calls that follow,
 * and the row id.
 */
#include "isam/condition/condition_functions.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>

namespace isam::cond {
namespace {

// Sunday stands at index 0, which is what the weekday arithmetic of DAYNAME counts on.
constexpr const char* kDayNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};
constexpr const char* kMonthNames[] = {"January", "February", "March",     "April",   "May",      "June",
                                       "July",    "August",   "September", "October", "November", "December"};

// Both case functions change the ASCII letters alone and do not ask the locale, so bytes above 127
// pass through as they are and a condition gives the same result under any locale.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

int Sign(int c) { return c < 0 ? -1 : c > 0 ? 1 : 0; }

// Folding goes to lower case, which decides where the characters between 'Z' and 'a' sort: "_"
// (95) comes before "A", since "A" is compared as 97. Where one text is the beginning of the other
// the shorter is less, so "AB" against "abc" gives -1.
int CompareFolded(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Plain char may be signed; without the cast a byte above 127 could compare as less than every
    // ASCII character.
    const auto x = static_cast<unsigned char>(Lower(a[i]));
    const auto y = static_cast<unsigned char>(Lower(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// Up to the first zero byte, as the C text functions see a text.
std::string_view CText(std::string_view s) {
  const std::size_t z = s.find('\0');
  return z == std::string_view::npos ? s : s.substr(0, z);
}

// The bytes of `from` at `to`. An empty text may have no bytes behind it
// (a null pointer, which memcpy may not be given even for no bytes).
void CopyText(char* to, std::string_view from) {
  if (!from.empty()) std::memcpy(to, from.data(), from.size());
}

// "*" matches any run, "?" one character; iterative with one backtrack point.
bool Match(std::string_view text, std::string_view pattern, bool foldCase) {
  auto same = [foldCase](char a, char b) { return foldCase ? Lower(a) == Lower(b) : a == b; };
  // t and p walk the text and the pattern; star is the place of the latest "*" and mark the text
  // position up to which that star has swallowed characters.
  std::size_t t = 0, p = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || same(pattern[p], text[t]))) {
      ++t;
      ++p;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the latest star takes one more character and the pattern starts again just
      // behind it. With "abcbd" and "a*bd" the first "b" matches but "c" is not "d", so the star
      // grows over "b" and then "c" until "bd" fits at the end.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up, so the pattern must be too, apart from trailing stars, which match an
  // empty run.
  return p == pattern.size();
}

// Typed access to the arguments of one call. The index is not checked against the span, so a case
// has to test the argument count before it reads an optional argument.
class Args {
 public:
  Args(std::span<const Value> args, FunctionContext& context) : args_(args), context_(context) {}

  IsamError Int(std::size_t i, std::int64_t& out) const {
    Value v;
    if (const IsamError err = ToInteger(args_[i], v)) return err;
    out = v.i;
    return kErrNone;
  }
  IsamError Double(std::size_t i, double& out) const {
    Value v;
    if (const IsamError err = ToDecimal(args_[i], v)) return err;
    out = DecimalToDouble(v.d);
    return kErrNone;
  }
  // The conversion is given the text area as room for a value that has to be written out as text.
  // The view in `out` may therefore point into that area or at the argument's own bytes.
  IsamError Text(std::size_t i, std::string_view& out) const {
    Value v;
    if (const IsamError err = ToText(args_[i], context_.area, v)) return err;
    out = v.View();
    return kErrNone;
  }
  IsamError Day(std::size_t i, std::int64_t& out) const {
    Value v;
    if (const IsamError err = ToDate(args_[i], v)) return err;
    out = v.i;
    return kErrNone;
  }
  IsamError Seconds(std::size_t i, std::int64_t& out) const {
    Value v;
    if (const IsamError err = ToTime(args_[i], v)) return err;
    // Brings any count of seconds into 0..86399, negative ones included: -1 gives -1, then 86399,
    // which is 23:59:59.
    out = ((v.i % 86400) + 86400) % 86400;
    return kErrNone;
  }

 private:
  std::span<const Value> args_;
  FunctionContext& context_;
};

// Results computed as double go back into the language as decimals. Nothing is tested here, so a
// result such as the NaN of acos(2) is left for DecimalFromDouble to judge, and its error becomes
// the function's.
IsamError FromDouble(double v, Value& out) {
  Decimal d;
  if (const IsamError err = DecimalFromDouble(v, d)) return err;
  out = Value::Dec(d);
  return kErrNone;
}

IsamError PutText(FunctionContext& c, std::string_view s, Value& out) {
  return c.area.Put(s, out) ? kErrNone : kErrConditionStackFull;
}

// A text of `n` bytes made in the text area by `fill(bytes)`.
template <class Fill>
IsamError MakeText(FunctionContext& c, std::int64_t n, Value& out, Fill fill) {
  // A negative length makes an empty text. The upper limit is tested while n still has 64 bits,
  // before it is narrowed to the 32-bit length of the value.
  if (n < 0) n = 0;
  if (static_cast<std::uint64_t>(n) > kEvaluationTextBytes) return kErrConditionStackFull;
  // The views that `fill` reads may lie in this same area, so the code relies on Take leaving
  // earlier bytes where they are.
  std::uint8_t* p = c.area.Take(static_cast<std::size_t>(n));
  if (p == nullptr) return kErrConditionStackFull;
  // `fill` must write all n bytes and no more; the result is given length n whatever was written.
  fill(reinterpret_cast<char*>(p));
  out = Value::Text(p, static_cast<std::uint32_t>(n));
  return kErrNone;
}

IsamError Pad(FunctionContext& c, std::string_view s, std::int64_t n, std::string_view pad, bool left,
              Value& out) {
  if (n < 0) n = 0;
  // A target no longer than the text cuts it, keeping its first n bytes for either side:
  // LPAD("abcdef", 3) gives "abc". An empty pad text also ends here, as there is nothing to fill
  // with and the modulo below would divide by zero.
  if (static_cast<std::uint64_t>(n) <= s.size() || pad.empty()) {
    return PutText(c, s.substr(0, std::min<std::size_t>(s.size(), static_cast<std::size_t>(n))), out);
  }
  const std::size_t fillCount = static_cast<std::size_t>(n) - s.size();
  return MakeText(c, n, out, [&](char* p) {
    char* fillAt = left ? p : p + s.size();
    // The pad text is repeated from its first byte on both sides: LPAD("7", 5, "ab") fills four
    // bytes and gives "abab7", RPAD gives "7abab".
    for (std::size_t k = 0; k < fillCount; ++k) fillAt[k] = pad[k % pad.size()];
    CopyText(left ? p + fillCount : p, s);
  });
}

// `set` is a set of characters and not a prefix: LTRIM("xyxa", "xy") gives "a". No bytes are
// copied; the result points into s. With an empty set nothing is removed, and several cases use
// that simply to turn a view into a value.
IsamError Trim(std::string_view s, std::string_view set, bool left, Value& out) {
  if (left) {
    const std::size_t k = s.find_first_not_of(set);
    s = k == std::string_view::npos ? std::string_view{} : s.substr(k);
  } else {
    const std::size_t k = s.find_last_not_of(set);
    s = k == std::string_view::npos ? std::string_view{} : s.substr(0, k + 1);
  }
  out = Value::Text(reinterpret_cast<const std::uint8_t*>(s.data()), static_cast<std::uint32_t>(s.size()));
  return kErrNone;
}

// Part of a text from a 1-based position, `count` bytes at most.
std::string_view Slice(std::string_view s, std::int64_t start, std::int64_t count) {
  // A start below 1 counts as 1 without shortening `count`, so start 0 and count 2 give the first
  // two bytes. A negative count, or a start behind the end, gives an empty text.
  if (start < 1) start = 1;
  if (count < 0 || static_cast<std::uint64_t>(start - 1) >= s.size()) return {};
  // The count is limited to the text's size before the conversion, and substr then stops at the
  // end: "abcdef" from 5 with count 9 gives "ef".
  return s.substr(static_cast<std::size_t>(start - 1), static_cast<std::size_t>(std::min<std::int64_t>(
                                                           count, static_cast<std::int64_t>(s.size()))));
}

// Day and seconds come from one reading of the clock, so they belong together even around
// midnight. Both are in local time; tm_year counts from 1900 and tm_mon from 0.
void CurrentTime(std::int64_t& day, std::int64_t& seconds) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  day = DayNumber(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  seconds = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
}

// The parameter type picks the double overload of names such as std::fabs, which would be
// ambiguous otherwise.
IsamError Math1(double (*f)(double), const Args& a, Value& out) {
  double x = 0;
  if (const IsamError err = a.Double(0, x)) return err;
  return FromDouble(f(x), out);
}

}  // namespace

IsamError CallFunction(FunctionId id, std::span<const Value> args, FunctionContext& c, Value& out) {
  // Nulls are sorted out before any conversion, so the cases below need not deal with them. A call
  // without arguments passes straight through.
  for (const Value& v : args) {
    if (v.IsNull()) {
      out = Value::Null();
      return kErrNone;
    }
  }
  const Args a(args, c);
  // The cases share these variables because a switch may not jump over an initialisation; a case
  // that needs its own opens a block.
  std::int64_t n = 0, m = 0, k = 0;
  double x = 0, y = 0;
  std::string_view s, t;
  IsamError err = kErrNone;
  auto integer = [&](std::int64_t v) {
    out = Value::Integer(v);
    return kErrNone;
  };
  auto ymd = [&](std::size_t i, std::int64_t& year, int& month, int& day, std::int64_t& dayNumber) {
    if (const IsamError e = a.Day(i, dayNumber)) return e;
    // Limits the day number before it is split into year, month and day, which keeps the year and
    // the arithmetic done with it small.
    if (dayNumber < -100000000 || dayNumber > 100000000) return kErrConditionConversion;
    CivilFromDay(dayNumber, year, month, day);
    return kErrNone;
  };
  std::int64_t year = 0, dayNumber = 0;
  int month = 0, day = 0;

  switch (id) {
    case FunctionId::kAbs:
    case FunctionId::kLabs:
      if ((err = a.Int(0, n))) return err;
      // The smallest 64-bit integer has no positive counterpart, and negating it would overflow.
      if (n == std::numeric_limits<std::int64_t>::min()) return kErrConditionConversion;
      return integer(n < 0 ? -n : n);
    case FunctionId::kFabs:
      // A decimal is negated in place and so keeps its exact digits, which a trip through double
      // could change.
      if (args[0].type == ValueType::kDecimal) {
        out = args[0];
        if (out.d.coefficient < 0) out.d = NegateDecimal(out.d);
        return kErrNone;
      }
      return Math1(std::fabs, a, out);
    case FunctionId::kAcos:
      return Math1(std::acos, a, out);
    case FunctionId::kAsin:
      return Math1(std::asin, a, out);
    case FunctionId::kAtan:
      return Math1(std::atan, a, out);
    case FunctionId::kCos:
      return Math1(std::cos, a, out);
    case FunctionId::kSin:
      return Math1(std::sin, a, out);
    case FunctionId::kTan:
      return Math1(std::tan, a, out);
    case FunctionId::kExp:
      return Math1(std::exp, a, out);
    case FunctionId::kLog10:
      return Math1(std::log10, a, out);
    case FunctionId::kSqrt:
      return Math1(std::sqrt, a, out);
    case FunctionId::kCeil:
    case FunctionId::kCeiling:
      return Math1(std::ceil, a, out);
    case FunctionId::kFloor:
      return Math1(std::floor, a, out);
    case FunctionId::kFmod:
      if ((err = a.Double(0, x)) || (err = a.Double(1, y))) return err;
      if (y == 0) return kErrConditionDivideByZero;
      return FromDouble(std::fmod(x, y), out);
    case FunctionId::kPower:
      if ((err = a.Double(0, x)) || (err = a.Double(1, y))) return err;
      return FromDouble(std::pow(x, y), out);
    case FunctionId::kPi:
      return FromDouble(3.14159265358979323846, out);
    case FunctionId::kSign: {
      Value d;
      if ((err = ToDecimal(args[0], d))) return err;
      // The coefficient carries the sign of the decimal, so -0.25 gives -1 without being cut to an
      // integer first.
      return integer(d.d.coefficient < 0 ? -1 : d.d.coefficient > 0 ? 1 : 0);
    }
    case FunctionId::kMod:
      if ((err = a.Int(0, n)) || (err = a.Int(1, m))) return err;
      if (m == 0) return kErrConditionDivideByZero;
      // The remainder by -1 is 0 for every number, but computing it for the smallest 64-bit
      // integer would overflow. Otherwise the sign follows the first argument: MOD(-7, 3) is -1.
      return integer(m == -1 ? 0 : n % m);
    case FunctionId::kRand:
      if (!args.empty()) {
        if ((err = a.Int(0, n))) return err;
        // The seed replaces the state before the step below, so RAND with the same argument gives
        // the same number each time, and later calls without one continue from there.
        c.randState = static_cast<std::uint64_t>(n);
      }
      c.randState = c.randState * 6364136223846793005ULL + 1442695040888963407ULL;
      // Takes the upper 31 bits, a number from 0 to 2147483647, because the low bits of such a
      // generator repeat after short periods.
      return integer(static_cast<std::int64_t>((c.randState >> 33) & 0x7FFFFFFF));
    case FunctionId::kRowid:
      out = Value::Dec(DecimalFromInt(static_cast<std::int64_t>(c.rowid)));
      return kErrNone;

    case FunctionId::kAscii:
      if ((err = a.Text(0, s))) return err;
      // Read as unsigned, so byte 0xE9 gives 233 and not a negative number.
      return integer(s.empty() ? 0 : static_cast<unsigned char>(s[0]));
    case FunctionId::kAtof: {
      if ((err = a.Text(0, s))) return err;
      Decimal d;
      ParseDecimal(s, d);
      out = Value::Dec(d);
      return kErrNone;
    }
    case FunctionId::kAtoi:
    case FunctionId::kAtol: {
      if ((err = a.Text(0, s))) return err;
      Value v;
      // The argument has become a text first, so a number goes through its written form before it
      // is read as an integer.
      if ((err = ToInteger(Value::Text(reinterpret_cast<const std::uint8_t*>(s.data()),
                                       static_cast<std::uint32_t>(s.size())),
                           v))) {
        return err;
      }
      out = v;
      return kErrNone;
    }
    case FunctionId::kChr:
      if ((err = a.Int(0, n))) return err;
      // The low eight bits count: 321 gives 65, "A".
      return MakeText(c, 1, out, [&](char* p) { p[0] = static_cast<char>(n & 0xFF); });
    case FunctionId::kConcat:
      if ((err = a.Text(0, s)) || (err = a.Text(1, t))) return err;
      return MakeText(c, static_cast<std::int64_t>(s.size() + t.size()), out, [&](char* p) {
        CopyText(p, s);
        CopyText(p + s.size(), t);
      });
    case FunctionId::kField: {
      if ((err = a.Text(0, s)) || (err = a.Int(1, n))) return err;
      // Drops n - 1 leading parts: for FIELD("a,b,c", 2) "b,c" is left, and the cut at the next
      // comma gives "b". Leaving the loop when the commas run out gives an empty text and keeps a
      // huge n from spinning.
      for (std::int64_t part = 1; part < n; ++part) {
        const std::size_t comma = s.find(',');
        if (comma == std::string_view::npos) {
          s = {};
          break;
        }
        s.remove_prefix(comma + 1);
      }
      if (n < 1) s = {};
      // For the last part find answers npos, the largest size, so the minimum takes the whole
      // rest.
      return Trim(s.substr(0, std::min(s.size(), s.find(','))), "", true, out);
    }
    case FunctionId::kInsert: {
      // INSERT(text, position, count, replacement): count bytes from position replaced.
      if ((err = a.Text(0, s)) || (err = a.Int(1, n)) || (err = a.Int(2, m)) || (err = a.Text(3, t)))
        return err;
      // The position is brought into the text and the count into what follows it, so a position
      // behind the end appends. INSERT("abcdef", 3, 2, "XYZ") has at = 2 and cut = 2 and gives
      // "abXYZef", 6 - 2 + 3 = 7 bytes.
      const std::size_t at = n < 1 ? 0 : std::min<std::size_t>(s.size(), static_cast<std::size_t>(n - 1));
      const std::size_t cut = m < 0 ? 0 : std::min<std::size_t>(s.size() - at, static_cast<std::size_t>(m));
      return MakeText(c, static_cast<std::int64_t>(s.size() - cut + t.size()), out, [&](char* p) {
        CopyText(p, s.substr(0, at));
        CopyText(p + at, t);
        CopyText(p + at + t.size(), s.substr(at + cut));
      });
    }
    case FunctionId::kLeft:
      if ((err = a.Text(0, s)) || (err = a.Int(1, n))) return err;
      return Trim(Slice(s, 1, n), "", true, out);
    case FunctionId::kRight:
      if ((err = a.Text(0, s)) || (err = a.Int(1, n))) return err;
      // Without the clamp the subtraction below would wrap for a count greater than the text;
      // RIGHT("abc", 9) gives "abc", a negative count an empty text.
      n = std::clamp<std::int64_t>(n, 0, static_cast<std::int64_t>(s.size()));
      return Trim(s.substr(s.size() - static_cast<std::size_t>(n)), "", true, out);
    case FunctionId::kSubstring:
      if ((err = a.Text(0, s)) || (err = a.Int(1, n))) return err;
      // Without a third argument the whole length serves as count, and Slice stops at the end of
      // the text.
      m = static_cast<std::int64_t>(s.size());
      if (args.size() > 2 && (err = a.Int(2, m))) return err;
      return Trim(Slice(s, n, m), "", true, out);
    case FunctionId::kLength:
      if ((err = a.Text(0, s))) return err;
      // Counts every byte, zero bytes included, where STRLEN stops at the first: "ab" followed by
      // two zero bytes has LENGTH 4 and STRLEN 2.
      return integer(static_cast<std::int64_t>(s.size()));
    case FunctionId::kStrlen:
      if ((err = a.Text(0, s))) return err;
      return integer(static_cast<std::int64_t>(CText(s).size()));
    case FunctionId::kLocate: {
      // LOCATE(needle, text[, start]).
      if ((err = a.Text(0, s)) || (err = a.Text(1, t))) return err;
      k = 1;
      if (args.size() > 2 && (err = a.Int(2, k))) return err;
      if (k < 1) k = 1;
      // A start just behind the last byte is let through, so an empty needle is found there:
      // LOCATE("", "abc", 4) gives 4.
      if (static_cast<std::uint64_t>(k - 1) > t.size()) return integer(0);
      const std::size_t found = t.find(s, static_cast<std::size_t>(k - 1));
      return integer(found == std::string_view::npos ? 0 : static_cast<std::int64_t>(found) + 1);
    }
    case FunctionId::kLower:
    case FunctionId::kUpper:
      if ((err = a.Text(0, s))) return err;
      // The folded text gets bytes of its own, since the argument may lie in a record or constant
      // that must stay unchanged.
      return MakeText(c, static_cast<std::int64_t>(s.size()), out, [&](char* p) {
        for (std::size_t i = 0; i < s.size(); ++i)
          p[i] = id == FunctionId::kLower ? Lower(s[i]) : Upper(s[i]);
      });
    case FunctionId::kLpad:
    case FunctionId::kRpad:
      if ((err = a.Text(0, s)) || (err = a.Int(1, n))) return err;
      // The view stays valid after this statement because a string literal lives as long as the
      // program.
      t = " ";
      if (args.size() > 2 && (err = a.Text(2, t))) return err;
      return Pad(c, s, n, t, id == FunctionId::kLpad, out);
    case FunctionId::kLtrim:
    case FunctionId::kRtrim:
      if ((err = a.Text(0, s))) return err;
      t = " ";
      if (args.size() > 1 && (err = a.Text(1, t))) return err;
      return Trim(s, t, id == FunctionId::kLtrim, out);
    case FunctionId::kMatch:
    case FunctionId::kMatchi:
      if ((err = a.Text(0, s)) || (err = a.Text(1, t))) return err;
      // Both texts end at their first zero byte, so zero padding behind a field's text does not
      // take part in the match.
      return integer(Match(CText(s), CText(t), id == FunctionId::kMatchi) ? 1 : 0);
    case FunctionId::kMemcmp: {
      if ((err = a.Text(0, s)) || (err = a.Text(1, t)) || (err = a.Int(2, n))) return err;
      // Zero bytes take part in this comparison. Each text is cut to the length on its own, so one
      // that is shorter is compared as it is and not read past its end.
      const std::size_t len = n < 0 ? 0 : static_cast<std::size_t>(n);
      return integer(
          CompareBytes(s.substr(0, std::min(len, s.size())), t.substr(0, std::min(len, t.size()))));
    }
    case FunctionId::kRepeat:
      if ((err = a.Text(0, s)) || (err = a.Int(1, n))) return err;
      // An empty text sets n to 0, which also keeps the division in the next test from dividing by
      // zero.
      if (n < 0 || s.empty()) n = 0;
      // Dividing the limit avoids the overflow that multiplying could cause: with 3 bytes, at most
      // 21845 repeats fit into 65536.
      if (n > 0 && static_cast<std::uint64_t>(n) > kEvaluationTextBytes / s.size())
        return kErrConditionStackFull;
      return MakeText(c, n * static_cast<std::int64_t>(s.size()), out, [&](char* p) {
        for (std::int64_t i = 0; i < n; ++i)
          std::memcpy(p + static_cast<std::size_t>(i) * s.size(), s.data(), s.size());
      });
    case FunctionId::kSpace:
      if ((err = a.Int(0, n))) return err;
      return MakeText(c, n, out, [&](char* p) {
        // MakeText corrects a negative length in its own copy; this lambda sees the n of the
        // caller, which has to be corrected again or memset would get a huge size.
        std::memset(p, ' ', static_cast<std::size_t>(std::max<std::int64_t>(n, 0)));
      });
    case FunctionId::kStrcmp:
    case FunctionId::kStricmp:
      if ((err = a.Text(0, s)) || (err = a.Text(1, t))) return err;
      s = CText(s);
      t = CText(t);
      return integer(id == FunctionId::kStrcmp ? CompareBytes(s, t) : CompareFolded(s, t));
    case FunctionId::kStrncmp:
    case FunctionId::kStrnicmp: {
      if ((err = a.Text(0, s)) || (err = a.Text(1, t)) || (err = a.Int(2, n))) return err;
      const std::size_t len = n < 0 ? 0 : static_cast<std::size_t>(n);
      s = CText(s);
      t = CText(t);
      s = s.substr(0, std::min(len, s.size()));
      t = t.substr(0, std::min(len, t.size()));
      return integer(Sign(id == FunctionId::kStrncmp ? CompareBytes(s, t) : CompareFolded(s, t)));
    }

    case FunctionId::kCurdate:
    case FunctionId::kSysdate:
      CurrentTime(n, m);
      out = Value::Date(n);
      return kErrNone;
    case FunctionId::kCurtime:
    case FunctionId::kSystime:
      CurrentTime(n, m);
      out = Value::Time(m);
      return kErrNone;
    case FunctionId::kNow:
    case FunctionId::kSystimestamp:
      CurrentTime(n, m);
      // The day number plus the elapsed part of the day: 18:00 is 64800 / 86400 = 0.75.
      out = Value::Stamp(static_cast<double>(n) + static_cast<double>(m) / 86400.0);
      return kErrNone;
    case FunctionId::kAddDays:
      if ((err = a.Day(0, n)) || (err = a.Int(1, m))) return err;
      // These limits keep the sum below far from overflow.
      if (m > 100000000 || m < -100000000 || n > 100000000000LL || n < -100000000000LL)
        return kErrConditionConversion;
      out = Value::Date(n + m);
      return kErrNone;
    case FunctionId::kAddMonths: {
      if ((err = ymd(0, year, month, day, dayNumber)) || (err = a.Int(1, m))) return err;
      if (m > 1200000 || m < -1200000) return kErrConditionConversion;
      // Months are counted as one number so that years carry over: 31 January 2023 plus 1 gives
      // 24277, which is year 2023 and month 2, and the day is then lowered to 28.
      std::int64_t months = year * 12 + (month - 1) + m;
      // Plain division rounds toward zero; negative counts need rounding down. -1 gives year -1,
      // and the next line then gives month 12.
      year = months >= 0 ? months / 12 : -((-months + 11) / 12);
      month = static_cast<int>(months - year * 12) + 1;
      while (!ValidDate(year, month, day)) --day;
      out = Value::Date(DayNumber(year, month, day));
      return kErrNone;
    }
    case FunctionId::kDayname:
      if ((err = a.Day(0, n))) return err;
      // A Julian day number divided by 7 leaves 0 on a Monday. The inner step makes the remainder
      // of a negative number positive, the outer one moves Sunday to 0: 2451545 (1 January 2000)
      // leaves 5 and gives index 6, Saturday.
      return PutText(c, kDayNames[((n % 7 + 7) % 7 + 1) % 7], out);
    case FunctionId::kMonthname:
      if ((err = ymd(0, year, month, day, dayNumber))) return err;
      return PutText(c, kMonthNames[month - 1], out);
    case FunctionId::kDayofweek:
      if ((err = a.Day(0, n))) return err;
      return integer(((n % 7 + 7) % 7 + 1) % 7 + 1);
    case FunctionId::kDayofmonth:
      if ((err = ymd(0, year, month, day, dayNumber))) return err;
      return integer(day);
    case FunctionId::kDayofyear:
    case FunctionId::kWeek:
      if ((err = ymd(0, year, month, day, dayNumber))) return err;
      // 1 January is day 1. For WEEK, days 1 to 7 are week 1, day 8 begins week 2 and day 366
      // falls into week 53, whatever weekday the year starts on.
      n = dayNumber - DayNumber(year, 1, 1) + 1;
      return integer(id == FunctionId::kWeek ? (n - 1) / 7 + 1 : n);
    case FunctionId::kMonth:
      if ((err = ymd(0, year, month, day, dayNumber))) return err;
      return integer(month);
    case FunctionId::kQuarter:
      if ((err = ymd(0, year, month, day, dayNumber))) return err;
      return integer((month - 1) / 3 + 1);
    case FunctionId::kYear:
      if ((err = ymd(0, year, month, day, dayNumber))) return err;
      return integer(year);
    case FunctionId::kLastDay:
      if ((err = ymd(0, year, month, day, dayNumber))) return err;
      // Starts from the longest month and steps down to the first day that exists. The result is
      // the day number as an integer value, not a date value.
      day = 31;
      while (!ValidDate(year, month, day)) --day;
      return integer(DayNumber(year, month, day));
    case FunctionId::kHour:
      if ((err = a.Seconds(0, n))) return err;
      return integer(n / 3600);
    case FunctionId::kMinute:
      if ((err = a.Seconds(0, n))) return err;
      // 3725 seconds are 62 whole minutes and give 2. Seconds has already brought the count into
      // one day, so negative times need no care here.
      return integer(n / 60 % 60);
    case FunctionId::kSecond:
      if ((err = a.Seconds(0, n))) return err;
      return integer(n % 60);
  }
  return kErrConditionConversion;
}

}  // namespace isam::cond
