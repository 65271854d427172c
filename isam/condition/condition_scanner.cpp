/*
 * Splits condition text into tokens, one per call of Next, which skips blanks, picks a branch from
 * the next one or two characters and leaves numbers, quoted constants and braced constants to
 * helpers. The helpers advance a local position and leave pos_ alone when they return false, so
 * Next decides how to go on after a malformed constant. Words are looked up first in a short
 * keyword table and then by halving search in a sorted reserved word table, whose order is checked
 * at compile time. Token spellings are views into the scanned text, which must therefore outlive
 * the tokens.
 */
#include "isam/condition/condition_scanner.h"

#include <algorithm>
#include <array>

namespace isam::cond {
namespace {

// Folds ASCII letters only and ignores the locale, so other bytes compare as they stand. It is
// constexpr because the compile-time order check needs it.
constexpr char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Three-way comparison where a prefix sorts first, so "AS" comes before "ASCII". Bytes are
// compared as unsigned, which gives the same order whether plain char is signed or not.
constexpr int CompareFolded(std::string_view a, std::string_view b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(Upper(a[i]));
    const auto y = static_cast<unsigned char>(Upper(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

using VT = ValueType;
using F = FunctionId;

// The type, argument counts and kAbs are only fillers here, so check the word's kind before
// reading its function.
constexpr ReservedWord Kw(std::string_view n) { return {n, WordKind::kKeyword, VT::kNull, 0, 0, F::kAbs}; }
// As with Kw, the function is a filler; only the type carries meaning.
constexpr ReservedWord Ty(std::string_view n, VT t) { return {n, WordKind::kType, t, 0, 0, F::kAbs}; }
// lo and hi are the least and greatest argument counts, both inclusive: LOCATE with 2 and 3 takes
// two or three arguments.
constexpr ReservedWord Fn(std::string_view n, int lo, int hi, VT t, F f) {
  return {n, WordKind::kFunction, t, static_cast<std::uint8_t>(lo), static_cast<std::uint8_t>(hi), f};
}

constexpr VT kI = VT::kInteger;
constexpr VT kD = VT::kDecimal;
constexpr VT kT = VT::kText;

// Sorted by the upper-case spelling (the halving search relies on it).
constexpr std::array<ReservedWord, kReservedWordCount> kWords = {{
    Fn("ABS", 1, 1, kI, F::kAbs),
    Fn("ACOS", 1, 1, kD, F::kAcos),
    Fn("ADD_DAYS", 2, 2, VT::kDate, F::kAddDays),
    Fn("ADD_MONTHS", 2, 2, VT::kDate, F::kAddMonths),
    Kw("AS"),
    Fn("ASCII", 1, 1, kI, F::kAscii),
    Fn("ASIN", 1, 1, kD, F::kAsin),
    Fn("ATAN", 1, 1, kD, F::kAtan),
    Fn("ATOF", 1, 1, kD, F::kAtof),
    Fn("ATOI", 1, 1, kI, F::kAtoi),
    Fn("ATOL", 1, 1, kI, F::kAtol),
    Ty("BIGINT", kD),
    Ty("BINARY", kT),
    Ty("BIT", kI),
    Kw("CAST"),
    Fn("CEIL", 1, 1, kD, F::kCeil),
    Fn("CEILING", 1, 1, kD, F::kCeiling),
    Ty("CHAR", kT),
    Ty("CHARACTER", kT),
    Fn("CHR", 1, 1, kT, F::kChr),
    Fn("CONCAT", 2, 2, kT, F::kConcat),
    Fn("COS", 1, 1, kD, F::kCos),
    Fn("CURDATE", 0, 0, VT::kDate, F::kCurdate),
    Fn("CURTIME", 0, 0, VT::kTime, F::kCurtime),
    Ty("DATE", VT::kDate),
    Fn("DAYNAME", 1, 1, kT, F::kDayname),
    Fn("DAYOFMONTH", 1, 1, kI, F::kDayofmonth),
    Fn("DAYOFWEEK", 1, 1, kI, F::kDayofweek),
    Fn("DAYOFYEAR", 1, 1, kI, F::kDayofyear),
    Ty("DECIMAL", kD),
    Fn("EXP", 1, 1, kD, F::kExp),
    Fn("FABS", 1, 1, kD, F::kFabs),
    Fn("FIELD", 2, 2, kT, F::kField),
    Ty("FLOAT", kD),
    Fn("FLOOR", 1, 1, kD, F::kFloor),
    Fn("FMOD", 2, 2, kD, F::kFmod),
    Fn("HOUR", 1, 1, kI, F::kHour),
    Fn("INSERT", 4, 4, kT, F::kInsert),
    Ty("INTEGER", kI),
    Fn("LABS", 1, 1, kI, F::kLabs),
    Fn("LAST_DAY", 1, 1, kI, F::kLastDay),
    Fn("LEFT", 2, 2, kT, F::kLeft),
    Fn("LENGTH", 1, 1, kI, F::kLength),
    Fn("LOCATE", 2, 3, kI, F::kLocate),
    Fn("LOG10", 1, 1, kD, F::kLog10),
    Fn("LOWER", 1, 1, kT, F::kLower),
    Fn("LPAD", 2, 3, kT, F::kLpad),
    Fn("LTRIM", 1, 2, kT, F::kLtrim),
    Ty("LVARBINARY", kT),
    Ty("LVARCHAR", kT),
    Fn("MATCH", 2, 2, kI, F::kMatch),
    Fn("MATCHI", 2, 2, kI, F::kMatchi),
    Fn("MEMCMP", 3, 3, kI, F::kMemcmp),
    Fn("MINUTE", 1, 1, kI, F::kMinute),
    Fn("MOD", 2, 2, kI, F::kMod),
    Ty("MONEY", kD),
    Fn("MONTH", 1, 1, kI, F::kMonth),
    Fn("MONTHNAME", 1, 1, kT, F::kMonthname),
    Fn("NOW", 0, 0, VT::kTimestamp, F::kNow),
    Ty("NUMBER", kD),
    Ty("NUMERIC", kD),
    Fn("PI", 0, 0, kD, F::kPi),
    Fn("POWER", 2, 2, kD, F::kPower),
    Fn("QUARTER", 1, 1, kI, F::kQuarter),
    Fn("RAND", 0, 1, kI, F::kRand),
    Ty("REAL", kD),
    Fn("REPEAT", 2, 2, kT, F::kRepeat),
    Fn("RIGHT", 2, 2, kT, F::kRight),
    Fn("ROWID", 0, 0, kD, F::kRowid),
    Fn("RPAD", 2, 3, kT, F::kRpad),
    Fn("RTRIM", 1, 2, kT, F::kRtrim),
    Fn("SECOND", 1, 1, kI, F::kSecond),
    Fn("SIGN", 1, 1, kI, F::kSign),
    Fn("SIN", 1, 1, kD, F::kSin),
    Ty("SMALLINT", kI),
    Fn("SPACE", 1, 1, kT, F::kSpace),
    Fn("SQRT", 1, 1, kD, F::kSqrt),
    Fn("STRCMP", 2, 2, kI, F::kStrcmp),
    Fn("STRICMP", 2, 2, kI, F::kStricmp),
    Fn("STRLEN", 1, 1, kI, F::kStrlen),
    Fn("STRNCMP", 3, 3, kI, F::kStrncmp),
    Fn("STRNICMP", 3, 3, kI, F::kStrnicmp),
    Fn("SUBSTRING", 2, 3, kT, F::kSubstring),
    Fn("SYSDATE", 0, 0, VT::kDate, F::kSysdate),
    Fn("SYSTIME", 0, 0, VT::kTime, F::kSystime),
    Fn("SYSTIMESTAMP", 0, 0, VT::kTimestamp, F::kSystimestamp),
    Fn("TAN", 1, 1, kD, F::kTan),
    Ty("TIME", VT::kTime),
    Ty("TIMESTAMP", VT::kTimestamp),
    Ty("TINYINT", kI),
    Fn("UPPER", 1, 1, kT, F::kUpper),
    Ty("VARBINARY", kT),
    Ty("VARCHAR", kT),
    Fn("WEEK", 1, 1, kI, F::kWeek),
    Fn("YEAR", 1, 1, kI, F::kYear),
}};

// Equal neighbours fail too, so a duplicate name is refused. If the table had fewer rows than
// kReservedWordCount, the last name would be empty, sort before its neighbour and fail as well.
constexpr bool Sorted() {
  for (std::size_t i = 1; i < kWords.size(); ++i) {
    if (CompareFolded(kWords[i - 1].name, kWords[i].name) >= 0) return false;
  }
  return true;
}
static_assert(Sorted(), "reserved words must stay sorted for the halving search");

// Plain range tests, unlike the <cctype> functions, do not depend on the locale and accept
// negative char values.
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Valid only for characters that pass IsHex: 'b' folds to 'B' and gives 1 + 10 = 11.
int HexValue(char c) { return IsDigit(c) ? c - '0' : (Upper(c) - 'A' + 10); }
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// A word that gets a token kind of its own instead of the general kReserved.
struct Keyword {
  std::string_view name;
  Tok kind;
};
// Searched from front to back, so the order is free. Next looks here before kWords, so a name
// added to both would never be reported as reserved. INT is a keyword here, while INTEGER is a
// reserved type name.
constexpr std::array<Keyword, 10> kKeywords = {{
    {"AND", Tok::kAnd},
    {"OR", Tok::kOr},
    {"NOT", Tok::kNot},
    {"XOR", Tok::kXor},
    {"IS", Tok::kIs},
    {"NULL", Tok::kNull},
    {"INT", Tok::kInt},
    {"LONG", Tok::kLong},
    {"UNSIGNED", Tok::kUnsigned},
    {"DOUBLE", Tok::kDouble},
}};

}  // namespace

// Searches the half-open range [lo, hi). For "now" it probes 47 LTRIM, 71 SECOND, 59 NUMBER, 53
// MINUTE, 56 MONTH and 58 NOW. The returned pointer refers to the static table and stays valid.
const ReservedWord* FindReservedWord(std::string_view word) {
  std::size_t lo = 0, hi = kWords.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const int c = CompareFolded(kWords[mid].name, word);
    if (c == 0) return &kWords[mid];
    // Both branches drop mid, since hi is exclusive, so the range shrinks each time and the loop
    // ends.
    if (c < 0) lo = mid + 1;
    else hi = mid;
  }
  return nullptr;
}

// The index is used as given and must be below kReservedWordCount.
const ReservedWord& ReservedWordAt(std::size_t i) { return kWords[i]; }

// Accepts null, so the word of a token that is not reserved can be passed directly. The comparison
// is exact, so name must be given in upper case as in the table, however the user typed the word.
bool IsWord(const ReservedWord* word, std::string_view name) { return word != nullptr && word->name == name; }

// Moves pos past what it reads, possibly even when it fails, so callers pass a local copy rather
// than pos_.
bool Scanner::ScanEscapedChar(std::size_t& pos, std::uint8_t& out) const {
  if (pos >= text_.size()) return false;
  char c = text_[pos++];
  if (c != '\\') {
    out = static_cast<std::uint8_t>(c);
    return true;
  }
  // A backslash as the last character of the text has nothing to escape.
  if (pos >= text_.size()) return false;
  c = text_[pos++];
  switch (c) {
    case 'n':
      out = '\n';
      return true;
    case 't':
      out = '\t';
      return true;
    case 'r':
      out = '\r';
      return true;
    case 'a':
      out = '\a';
      return true;
    case 'b':
      out = '\b';
      return true;
    case 'f':
      out = '\f';
      return true;
    case 'v':
      out = '\v';
      return true;
    case 'x':
    case 'X': {
      int v = 0, n = 0;
      // Takes at most two digits: \x41B yields 0x41 and leaves the B as the next character.
      while (n < 2 && pos < text_.size() && IsHex(text_[pos])) {
        v = v * 16 + HexValue(text_[pos++]);
        ++n;
      }
      // \x without a hex digit is malformed, not a plain x.
      if (n == 0) return false;
      out = static_cast<std::uint8_t>(v);
      return true;
    }
    default:
      if (c >= '0' && c <= '7') {
        int v = c - '0', n = 1;
        // Takes up to three octal digits: \101 is 1 * 64 + 0 * 8 + 1 = 65.
        while (n < 3 && pos < text_.size() && text_[pos] >= '0' && text_[pos] <= '7') {
          v = v * 8 + (text_[pos++] - '0');
          ++n;
        }
        // Three octal digits can reach 511; the cast keeps the low eight bits, so \777 gives 255.
        out = static_cast<std::uint8_t>(v);
        return true;
      }
      out = static_cast<std::uint8_t>(c);  // \\ \' \" and any other character as itself
      return true;
  }
}

// Yields kInteger for hexadecimal and short digit runs, kDecimal for a decimal point or a long
// run. A sign is never part of the number, as Next returns it as a separate token.
bool Scanner::ScanNumber(Token& t) {
  const std::size_t start = pos_;
  std::size_t p = pos_;
  // Requires a digit after the x. Otherwise "0xg" is scanned as the integer 0, and the next token
  // is the identifier "xg".
  if (p + 2 < text_.size() && text_[p] == '0' && (text_[p + 1] == 'x' || text_[p + 1] == 'X') &&
      IsHex(text_[p + 2])) {
    p += 2;
    std::uint64_t v = 0;
    int digits = 0;
    while (p < text_.size() && IsHex(text_[p])) {
      // Unsigned arithmetic makes overflow wrap in a defined way; the digit count below then
      // decides whether the value is usable.
      v = v * 16 + static_cast<std::uint64_t>(HexValue(text_[p++]));
      ++digits;
    }
    // The suffix is consumed but does not change the kind or the value.
    if (p < text_.size() && (text_[p] == 'u' || text_[p] == 'U')) ++p;
    pos_ = p;
    t.kind = digits > 16 ? Tok::kOther : Tok::kInteger;  // more than 64 bits
    // The bits are kept as they are, so sixteen F digits give -1.
    t.integer = static_cast<std::int64_t>(v);
    t.spelling = text_.substr(start, p - start);
    return true;
  }
  while (p < text_.size() && IsDigit(text_[p])) ++p;
  const std::size_t intDigits = p - start;
  bool isDecimal = false;
  if (p < text_.size() && text_[p] == '.') {
    const bool digitAfter = p + 1 < text_.size() && IsDigit(text_[p + 1]);
    // Digits on either side of the point are enough: "5." and ".5" are both decimals, a lone "."
    // is not.
    if (intDigits > 0 || digitAfter) {
      isDecimal = true;
      ++p;
      while (p < text_.size() && IsDigit(text_[p])) ++p;
      // An exponent only after a decimal point.
      if (p < text_.size() && (text_[p] == 'e' || text_[p] == 'E')) {
        // q looks ahead and p follows only once an exponent digit is found. In "1.5e+" the number
        // therefore ends at 1.5 and the e starts the next token.
        std::size_t q = p + 1;
        if (q < text_.size() && (text_[q] == '+' || text_[q] == '-')) ++q;
        if (q < text_.size() && IsDigit(text_[q])) {
          while (q < text_.size() && IsDigit(text_[q])) ++q;
          p = q;
        }
      }
    }
  }
  if (intDigits == 0 && !isDecimal) return false;
  t.spelling = text_.substr(start, p - start);
  if (isDecimal) {
    ParseDecimal(t.spelling, t.decimal);
    t.kind = Tok::kDecimal;
    pos_ = p;
    return true;
  }
  // The spelling was taken before this, so it holds the digits without the suffix.
  if (p < text_.size() && (text_[p] == 'u' || text_[p] == 'U')) ++p;
  pos_ = p;
  // At most nine digits, 999999999 at the largest, stay integers. Longer runs become decimals, and
  // leading zeros count towards the length.
  if (intDigits < 10) {
    std::int64_t v = 0;
    for (std::size_t k = start; k < start + intDigits; ++k) v = v * 10 + (text_[k] - '0');
    t.kind = Tok::kInteger;
    t.integer = v;
  } else {
    ParseDecimal(text_.substr(start, intDigits), t.decimal);
    t.kind = Tok::kDecimal;
  }
  return true;
}

// 'c', '\n', '\xHH' (character codes) and the quoted date and time forms.
bool Scanner::ScanQuoted(Token& t) {
  const std::size_t start = pos_;
  std::size_t p = pos_ + 1;
  // A leading backslash means exactly one escaped character before the closing quote: '\n' gives
  // 10, while '\nab' fails.
  if (p < text_.size() && text_[p] == '\\') {
    std::uint8_t c = 0;
    if (!ScanEscapedChar(p, c) || p >= text_.size() || text_[p] != '\'') return false;
    pos_ = p + 1;
    t.kind = Tok::kInteger;
    t.integer = c;
    t.spelling = text_.substr(start, pos_ - start);
    return true;
  }
  // Here the next quote always closes the constant; a backslash further in has no special meaning.
  const std::size_t close = text_.find('\'', p);
  if (close == std::string_view::npos) return false;
  const std::string_view body = text_.substr(p, close - p);
  pos_ = close + 1;
  t.spelling = text_.substr(start, pos_ - start);
  // Tested before the date and time forms, so '7' is the character code 55.
  if (body.size() == 1) {
    t.kind = Tok::kInteger;
    // Going through an unsigned byte keeps codes above 127 positive.
    t.integer = static_cast<std::uint8_t>(body[0]);
    return true;
  }
  if (ParseDateText(body, t.integer)) {
    t.kind = Tok::kDate;
  } else if (ParseTimeText(body, t.integer)) {
    t.kind = Tok::kTime;
  } else if (ParseStampText(body, t.stamp)) {
    t.kind = Tok::kStamp;
  } else {
    // The constant is closed, so it is consumed and true is returned: scanning resumes after the
    // quote, whereas for an unterminated one Next gives up the rest of the text.
    t.kind = Tok::kOther;
  }
  return true;
}

bool Scanner::ScanText(Token& t) {
  const std::size_t start = pos_;
  std::size_t p = pos_ + 1;
  std::string text;
  // The quote test sees only unescaped quotes, because ScanEscapedChar consumes the one in \"
  // together with its backslash.
  while (p < text_.size() && text_[p] != '"') {
    std::uint8_t c = 0;
    if (!ScanEscapedChar(p, c)) return false;
    text.push_back(static_cast<char>(c));
  }
  // The loop ran to the end of the text without finding a closing quote.
  if (p >= text_.size()) return false;
  pos_ = p + 1;
  t.kind = Tok::kText;
  t.text = std::move(text);
  t.spelling = text_.substr(start, pos_ - start);
  return true;
}

// {d 'yyyy-mm-dd'}, {t 'hh:mm:ss'}, {ts 'yyyy-mm-dd hh:mm:ss'}.
bool Scanner::ScanBraced(Token& t) {
  const std::size_t start = pos_;
  std::size_t p = pos_ + 1;
  // Works on p by reference. Blanks are allowed after the opening brace, before the quoted part
  // and before the closing brace.
  auto skip = [&] {
    while (p < text_.size() && IsBlank(text_[p])) ++p;
  };
  skip();
  std::size_t w = p;
  while (w < text_.size() && IsLetter(text_[w])) ++w;
  // The whole run of letters is compared, so "ts" is not mistaken for "t", and a longer word such
  // as "date" is refused.
  const std::string_view word = text_.substr(p, w - p);
  Tok kind = Tok::kOther;
  if (CompareFolded(word, "d") == 0) kind = Tok::kDate;
  else if (CompareFolded(word, "t") == 0) kind = Tok::kTime;
  else if (CompareFolded(word, "ts") == 0) kind = Tok::kStamp;
  if (kind == Tok::kOther) return false;
  p = w;
  skip();
  if (p >= text_.size() || text_[p] != '\'') return false;
  const std::size_t close = text_.find('\'', p + 1);
  if (close == std::string_view::npos) return false;
  const std::string_view body = text_.substr(p + 1, close - p - 1);
  p = close + 1;
  skip();
  if (p >= text_.size() || text_[p] != '}') return false;
  bool ok = false;
  if (kind == Tok::kDate) ok = ParseDateText(body, t.integer);
  if (kind == Tok::kTime) ok = ParseTimeText(body, t.integer);
  if (kind == Tok::kStamp) ok = ParseStampText(body, t.stamp);
  // Unlike in ScanQuoted, the word has fixed the expected form, so a body that does not fit it
  // fails the whole constant.
  if (!ok) return false;
  pos_ = p + 1;
  t.kind = kind;
  t.spelling = text_.substr(start, pos_ - start);
  return true;
}

// Apart from the end of the text, each call moves pos_ forward by at least one character, so a
// loop that calls until kEnd finishes.
Token Scanner::Next() {
  while (pos_ < text_.size() && IsBlank(text_[pos_])) ++pos_;
  Token t;
  t.position = pos_;
  // The untouched token already has kind kEnd, and pos_ stays put, so further calls give the same
  // result.
  if (pos_ >= text_.size()) return t;
  const char c = text_[pos_];
  // The '\0' used past the end matches no second operator character, so the tests below need no
  // bounds check.
  const char n = pos_ + 1 < text_.size() ? text_[pos_ + 1] : '\0';

  if (IsLetter(c) || c == '_') {
    std::size_t p = pos_ + 1;
    // A dot belongs to the word: "a.b" is one identifier, and "not.x" is not the keyword NOT.
    while (p < text_.size() &&
           (IsLetter(text_[p]) || IsDigit(text_[p]) || text_[p] == '_' || text_[p] == '.'))
      ++p;
    t.spelling = text_.substr(pos_, p - pos_);
    pos_ = p;
    for (const Keyword& k : kKeywords) {
      if (CompareFolded(k.name, t.spelling) == 0) {
        t.kind = k.kind;
        return t;
      }
    }
    t.word = FindReservedWord(t.spelling);
    t.kind = t.word != nullptr ? Tok::kReserved : Tok::kIdentifier;
    return t;
  }
  // A dot without a digit after it falls through to the switch and becomes kOther.
  if (IsDigit(c) || (c == '.' && IsDigit(n))) {
    if (ScanNumber(t)) return t;
  }
  if (c == '\'' || c == '"' || c == '{') {
    const bool ok = c == '\'' ? ScanQuoted(t) : c == '"' ? ScanText(t) : ScanBraced(t);
    if (ok) return t;
    t.kind = Tok::kOther;  // unterminated or malformed
    t.spelling = text_.substr(pos_, 1);
    // Skips the remaining text, so the next call returns kEnd and the caller does not get tokens
    // made from the inside of a broken constant.
    pos_ = text_.size();
    return t;
  }

  // Fills t, moves past the operator and returns a copy of t. The length must match the characters
  // tested.
  auto op = [&](Tok kind, std::size_t length) {
    t.kind = kind;
    t.spelling = text_.substr(pos_, length);
    pos_ += length;
    return t;
  };
  switch (c) {
    case '&':
      return n == '&' ? op(Tok::kAnd, 2) : op(Tok::kAmp, 1);
    case '|':
      return n == '|' ? op(Tok::kOr, 2) : op(Tok::kBar, 1);
    case '!':
      return n == '=' ? op(Tok::kNe, 2) : op(Tok::kNot, 1);
    case '^':
      // "^=" is a third spelling of not equal, beside "!=" and "<>"; a single ^ gives the same
      // kind as the word XOR.
      return n == '=' ? op(Tok::kNe, 2) : op(Tok::kXor, 1);
    case '=':
      // One or two equals signs mean the same comparison; only the spelling differs.
      return n == '=' ? op(Tok::kEq, 2) : op(Tok::kEq, 1);
    case '<':
      if (n == '>') return op(Tok::kNe, 2);
      return n == '=' ? op(Tok::kLe, 2) : op(Tok::kLt, 1);
    case '>':
      return n == '=' ? op(Tok::kGe, 2) : op(Tok::kGt, 1);
    case '+':
      return op(Tok::kPlus, 1);
    case '-':
      return op(Tok::kMinus, 1);
    case '*':
      return op(Tok::kStar, 1);
    case '/':
      return op(Tok::kSlash, 1);
    case '%':
      return op(Tok::kPercent, 1);
    case '~':
      return op(Tok::kTilde, 1);
    case '(':
      return op(Tok::kLParen, 1);
    case ')':
      return op(Tok::kRParen, 1);
    case ',':
      return op(Tok::kComma, 1);
    default:
      // Consumes just the one unknown character, so scanning can continue behind it.
      return op(Tok::kOther, 1);
  }
}

}  // namespace isam::cond
