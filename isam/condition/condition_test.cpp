/*
 * Checks the condition language of the record store from end to end: a text is compiled against a
 * schema, the expression is evaluated on raw record bytes, and the truth value or error code is
 * compared. The fixture holds one schema and one zero-filled record; its setters write values at
 * the offsets decoded for that schema, and Holds takes a text through compile and evaluation on
 * that record. Tests that need other fields, lengths or a text delimiter replace both through Use,
 * which has to come before the setters. The last tests leave the fixture aside and drive the
 * scanner and the decimal arithmetic directly.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "isam/condition/condition_expression.h"
#include "isam/condition/condition_scanner.h"
#include "isam/condition/condition_value.h"
#include "storage/errors.h"
#include "isam/schema.h"
#include "platform/le.h"

namespace isam {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Keeps the encoded images beside the list decoded from them, because compiling takes the types
// image and the list together; the names image serves the decoding.
struct Schema {
  Bytes types;
  Bytes names;
  FieldList list;
};

// Goes through the encoded images instead of filling a FieldList by hand, so the offsets the tests
// write to come from the same decoded list that the compiler is given. The delimiter is the byte
// that ends a text field, zero unless a test passes another.
Schema MakeSchema(const std::vector<FieldSpec>& fields, std::uint8_t delimiter = 0) {
  Schema s;
  EXPECT_EQ(BuildSchemaTypesImage(fields, delimiter, 0x20, s.types), kErrNone);
  EXPECT_EQ(BuildSchemaNamesImage(fields, s.names), kErrNone);
  EXPECT_EQ(FieldList::Decode(s.types, s.names, s.list), kErrNone);
  return s;
}

// Types 124, 128 and 144 are given a length wherever they occur in these tests; the other types
// leave it at 0.
FieldSpec F(const char* name, std::int16_t type, std::uint16_t length = 0) {
  FieldSpec f;
  f.fieldName = name;
  f.fieldType = type;
  f.fieldLength = length;
  return f;
}

// The fields of the converter's conditions and one of each other value kind.
std::vector<FieldSpec> WideFields() {
  // The tests look offsets up by name, so entries may move, but two have a special part: Blob has
  // a type that conditions cannot use and Date collides with a reserved word, and both are needed
  // by the refusal test.
  return {F("BillID", 41), F("Inactive", 8),   F("Balance", 103), F("SerialID", 59), F("Type", 16),
          F("Amount", 51), F("Name", 144, 10), F("Visit", 75),    F("Start", 83),    F("Stamp", 124, 8),
          F("Date", 51),   F("Raw", 128, 4),   F("Ratio", 91),    F("Big", 231),     F("Small", 33),
          F("Code", 24),   F("Blob", 102)};
}

class ConditionTest : public ::testing::Test {
 protected:
  // When the wide list grows, this length has to keep covering it, because At does not compare an
  // offset with the record's size.
  void SetUp() override { Use(WideFields(), 96); }

  // Replaces schema and record together, because the offsets hold just for a record laid out by
  // the same field list. The record comes back as zeros, so values set earlier are gone, and an
  // expression compiled before belongs to the former schema.
  void Use(const std::vector<FieldSpec>& fields, std::size_t recordLength, std::uint8_t delimiter = 0) {
    schema_ = MakeSchema(fields, delimiter);
    record_.assign(recordLength, 0);
  }
  // The pointer goes into record_ and is good until Use assigns the record again. The name must be
  // a field of the current schema: the expectation reports a miss but does not leave the function
  // before the index is used.
  std::uint8_t* At(const char* name) {
    const int i = schema_.list.FindField(name);
    EXPECT_GE(i, 0) << name;
    return record_.data() + schema_.list.fields()[static_cast<std::size_t>(i)].fieldOffset;
  }
  void SetU16(const char* name, std::uint16_t v) { le::Store16(At(name), v); }
  void SetU32(const char* name, std::uint32_t v) { le::Store32(At(name), v); }
  void SetU8(const char* name, std::uint8_t v) { *At(name) = v; }
  // The bits are copied with memcpy because reading a double through an integer pointer would
  // break the language's aliasing rules.
  void SetDouble(const char* name, double d) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &d, sizeof d);
    le::Store64(At(name), bits);
  }
  // Writes no terminator and no padding: the bytes behind the text keep what they held, which in a
  // fresh record is zeros. The text must not be longer than the field, or it runs into the next
  // one.
  void SetText(const char* name, std::string_view s) { std::memcpy(At(name), s.data(), s.size()); }

  IsamError Compile(std::string_view text, ConditionExpression& out, int& parserCode) {
    return CompileCondition(text, schema_.types, schema_.list, out, parserCode);
  }
  // Compiles (which must succeed) and evaluates on the record.
  IsamError Eval(std::string_view text, bool& result) {
    ConditionExpression e;
    int code = 0;
    const IsamError err = Compile(text, e, code);
    // The parser code is printed too, because a syntax error and an overflowed parser stack share
    // the same compile error.
    EXPECT_EQ(err, kErrNone) << text << " (parser code " << code << ")";
    if (err != kErrNone) return err;
    return EvaluateCondition(e, record_, result);
  }
  // An error gives false but also fails the test inside this function, so an EXPECT_FALSE on the
  // result cannot pass just because the text was mistyped.
  bool Holds(std::string_view text) {
    bool result = false;
    EXPECT_EQ(Eval(text, result), kErrNone) << text;
    return result;
  }

  Schema schema_;
  Bytes record_;
};

TEST_F(ConditionTest, ConverterConditions) {
  struct Case {
    std::uint16_t billId;
    std::uint8_t inactive;
    double balance;
    std::uint32_t serial;
    std::int8_t type;
    bool billZero, active, keepAccount, hasSerial, typeIs2;
  };
  // The rows mix plain values with limits. In the third, 65535 and 0xFFFFFFFF fill their unsigned
  // fields and type -2 is stored as the byte 0xFE. In the fourth, Inactive 2 counts as true like
  // 1, and a balance of -0.0 has to equal 0.0, so !(1 && 1) makes keepAccount false.
  const Case cases[] = {
      {0, 0, 0.0, 0, 2, true, true, true, false, true},
      {7, 1, 0.0, 1, 3, false, false, false, true, false},
      {65535, 1, 0.01, 0xFFFFFFFF, -2, false, false, true, true, false},
      {0, 2, -0.0, 5, 8, true, false, false, true, false},
      {1, 0, 12.5, 0, 2, false, true, true, false, true},
  };
  for (const Case& c : cases) {
    SetU16("BillID", c.billId);
    SetU8("Inactive", c.inactive);
    SetDouble("Balance", c.balance);
    SetU32("SerialID", c.serial);
    SetU8("Type", static_cast<std::uint8_t>(c.type));
    EXPECT_EQ(Holds("BillID == 0"), c.billZero) << c.billId;
    EXPECT_EQ(Holds("!Inactive"), c.active) << int{c.inactive};
    EXPECT_EQ(Holds("(!(Inactive && (Balance == 0.0)))"), c.keepAccount) << c.balance;
    EXPECT_EQ(Holds("SerialID != 0"), c.hasSerial) << c.serial;
    EXPECT_EQ(Holds("Type == 2"), c.typeIs2) << int{c.type};
  }
  for (int t = 2; t <= 8; ++t) {
    SetU8("Type", static_cast<std::uint8_t>(t));
    for (int k = 2; k <= 8; ++k) {
      EXPECT_EQ(Holds("Type == " + std::to_string(k)), t == k);
    }
  }
}

// Comparisons of integer fields with integer constants or each other (the
// shape evaluated without the value stack) around the fields' limits, both
// ways round, and next to shapes that are not integers only.
TEST_F(ConditionTest, IntegerComparisonsAtTheirLimits) {
  // These bit patterns tell signed from unsigned reading. SerialID has to compare as 4294967295
  // and not as -1, and the same bits 0xFFFF mean 65535 in BillID but -1 in Small, which is why
  // BillID > Small holds.
  SetU32("SerialID", 0xFFFFFFFFu);
  SetU32("Amount", 0x80000000u);     // -2147483648
  le::Store16(At("Small"), 0xFFFF);  // -1
  SetU8("Type", 0x80);               // -128
  SetU16("BillID", 65535);
  struct Case {
    const char* text;
    bool holds;
  };
  // Constants of ten digits, such as 4294967295, leave the scanner as decimal tokens, yet they
  // have to compare with integer fields exactly as shorter ones do.
  const Case cases[] = {
      {"SerialID == 4294967295", true},
      {"SerialID > 2147483647", true},
      {"4294967295 == SerialID", true},
      {"SerialID < 0", false},
      {"Amount == -2147483648", true},
      {"Amount < -2147483647", true},
      {"-2147483648 >= Amount", true},
      {"Amount > 0", false},
      {"Small == -1", true},
      {"Small != -1", false},
      {"Small <= -1", true},
      {"0 > Small", true},
      {"Type == -128", true},
      {"Type >= -127", false},
      {"BillID == 65535", true},
      {"BillID > Small", true},
      {"Small < Amount", false},
      {"SerialID == SerialID", true},
      {"Amount < 0.5", true},
      {"Small == -1.0", true},
      {"BillID == 65535 && Type < 0", true},
      {"3 == 3", true},
      {"2 > 3", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Holds(c.text), c.holds) << c.text;
}

TEST_F(ConditionTest, FieldNamesAndOperatorSpellings) {
  SetDouble("Balance", 0.0);
  SetU16("BillID", 0);
  EXPECT_TRUE(Holds("balance == 0.0"));
  EXPECT_TRUE(Holds("BALANCE == 0"));
  EXPECT_TRUE(Holds("BillID = 0"));
  EXPECT_FALSE(Holds("BillID <> 0"));
  EXPECT_FALSE(Holds("BillID ^= 0"));
  SetU16("BillID", 4);
  EXPECT_TRUE(Holds("billid <> 0"));
  EXPECT_TRUE(Holds("BillID != 0 and not Inactive"));
  // AND binds tighter than OR: true OR (true AND false).
  SetU8("Inactive", 1);
  SetDouble("Balance", 3.0);
  // With Inactive 1, Balance 3.0 and BillID 4 this is (1 AND 0) OR 1, hence true; the next line is
  // 1 AND (0 OR 0), because BillID is not 5.
  EXPECT_TRUE(Holds("Inactive AND Balance == 0 OR BillID == 4"));
  EXPECT_FALSE(Holds("Inactive AND (Balance == 0 OR BillID == 5)"));
  // "Inactive AND Balance == 0" is Inactive AND (Balance == 0).
  EXPECT_FALSE(Holds("Inactive AND Balance == 0"));
}

TEST_F(ConditionTest, TreeShapeFollowsPrecedence) {
  ConditionExpression e;
  int code = 0;
  // The expected tree has OR at the root, Inactive on its left and AND on its right. The nodes are
  // checked rather than the value, since a wrong grouping can still give the same truth value.
  ASSERT_EQ(Compile("Inactive OR BillID == 1 AND ! Type < 2 + 3", e, code), kErrNone);
  // Nodes refer to each other by index into e.nodes. The lambda captures e by reference, so after
  // a later Compile it reads the new tree, while copies it returned before keep their contents.
  auto node = [&](int i) { return e.nodes[static_cast<std::size_t>(i)]; };
  const ConditionNode root = node(e.root);
  ASSERT_EQ(root.kind, PT_LOGOR);
  EXPECT_EQ(node(root.left).kind, PT_FIELD);
  const ConditionNode conj = node(root.right);
  ASSERT_EQ(conj.kind, PT_LOGAND);
  EXPECT_EQ(node(conj.left).kind, PT_EQ);
  // ! Type < 2 + 3 is (!Type) < (2 + 3).
  const ConditionNode less = node(conj.right);
  ASSERT_EQ(less.kind, PT_LT);
  EXPECT_EQ(node(less.left).kind, PT_LOGNOT);
  EXPECT_EQ(node(less.right).kind, PT_ADD);
  // Left associativity: 8 - 4 - 2 is (8 - 4) - 2.
  ASSERT_EQ(Compile("8 - 4 - 2", e, code), kErrNone);
  // Grouped to the left the value is 2; grouped to the right, 8 - (4 - 2) would be 6.
  EXPECT_EQ(node(e.root).kind, PT_SUB);
  EXPECT_EQ(node(node(e.root).left).kind, PT_SUB);
  EXPECT_EQ(node(node(e.root).right).kind, PT_CONSTANT);
  // IS NULL is refused behind a function call although it compiles behind a field name, as the
  // next line shows.
  ASSERT_EQ(Compile("LOCATE(\"a\", Name, 2) IS NULL", e, code), kErrConditionCompile);
  ASSERT_EQ(Compile("Name IS NOT NULL", e, code), kErrNone);
  EXPECT_EQ(node(e.root).kind, PT_NOTNULL);
  ASSERT_EQ(Compile("CAST(Amount AS MONEY)", e, code), kErrNone);
  EXPECT_EQ(node(e.root).kind, PT_CAST);
  EXPECT_EQ(node(e.root).type, cond::ValueType::kDecimal);
}

TEST_F(ConditionTest, CompileRefusals) {
  struct Case {
    std::string_view text;
    IsamError err;
    int parserCode;
  };
  // Both strings are named variables because Case holds a string_view, and a temporary would be
  // gone before the loop reads it. One goes deep through parentheses, the other through a prefix
  // operator.
  const std::string deep = std::string(300, '(') + "1" + std::string(300, ')');
  const std::string nots = std::string(kMaxConditionNesting + 5, '!') + "1";
  const Case cases[] = {
      {"1e5", kErrConditionCompile, kParseSyntaxError},           // 1 followed by identifier e5
      {"Date == 0", kErrConditionCompile, kParseSyntaxError},     // DATE is reserved
      {"Missing == 0", kErrConditionCompile, kParseSyntaxError},  // no such field
      {"Blob == 0", kErrConditionCompile, kParseSyntaxError},     // type 102: no value in conditions
      {"", kErrConditionNoText, 0},
      {"#BillID == 0", kErrConditionNumberSign, 0},
      {"BillID ==", kErrConditionCompile, kParseSyntaxError},
      {"BillID == 0)", kErrConditionCompile, kParseSyntaxError},
      {"(BillID == 0", kErrConditionCompile, kParseSyntaxError},
      {"BillID $ 0", kErrConditionCompile, kParseSyntaxError},
      {"\"open", kErrConditionCompile, kParseSyntaxError},
      {"'2024-02-30' == Visit", kErrConditionCompile, kParseSyntaxError},
      {"PI", kErrNone, 0},
      {"PI()", kErrNone, 0},
      {"ABS", kErrConditionCompile, kParseSyntaxError},  // a name alone only without arguments
      {"ABS()", kErrConditionCompile, kParseSyntaxError},
      {"ABS(1, 2)", kErrConditionCompile, kParseSyntaxError},
      {"LOCATE(\"a\", \"b\", 1, 2)", kErrConditionCompile, kParseSyntaxError},
      {"1 IS NULL", kErrConditionCompile, kParseSyntaxError},  // IS NULL only after a field
      {"CAST(1 AS ABS)", kErrConditionCompile, kParseSyntaxError},
      {"0x", kErrConditionCompile, kParseSyntaxError},
      {"(int) -2.9", kErrConditionCompile,
       kParseSyntaxError},  // a cast takes a cast-expression, not a unary one
      {"0x11112222333344445", kErrConditionCompile, kParseSyntaxError},  // beyond 64 bits
      {deep, kErrConditionCompile, kParseStackOverflow},
      {nots, kErrConditionCompile, kParseStackOverflow},
  };
  for (const Case& c : cases) {
    ConditionExpression e;
    // Starts at -1, so the rows expecting 0 prove that Compile writes the code on success and for
    // the empty and # texts as well.
    int code = -1;
    EXPECT_EQ(Compile(c.text, e, code), c.err) << c.text;
    EXPECT_EQ(code, c.parserCode) << c.text;
  }
  // Nesting within the limit is fine; long flat chains are not nesting.
  std::string chain = "1";
  // Adds up 5001 ones; a limit that counted operators instead of open levels would refuse this
  // text.
  for (int i = 0; i < 5000; ++i) chain += " + 1";
  bool result = false;
  EXPECT_EQ(Eval(chain + " == 5001", result), kErrNone);
  EXPECT_TRUE(result);
  EXPECT_TRUE(Holds(std::string(50, '(') + "1" + std::string(50, ')')));
}

TEST_F(ConditionTest, ConstantsOperatorsPrecedenceCastsAndFunctions) {
  SetU16("BillID", 3);
  SetU32("Amount", static_cast<std::uint32_t>(-7));
  SetText("Name", "Smith");
  // A date is stored as its day number, here 2460370.
  SetU32("Visit", static_cast<std::uint32_t>(cond::DayNumber(2024, 2, 29)));
  // A time is stored as seconds since midnight, here 46800 + 300 + 9 = 47109.
  SetU32("Start", 13 * 3600 + 5 * 60 + 9);
  // A timestamp is a double: the whole part is the day number and the fraction is the part of the
  // day gone by, so .5 stands for 12:00:00.
  SetDouble("Stamp", static_cast<double>(cond::DayNumber(2024, 2, 29)) + 0.5);
  // The last byte is zero and still belongs to the value: LENGTH(Raw) has to give 4, unlike a text
  // field, which would end there.
  std::memcpy(At("Raw"), "\x01\x02\xFF\x00", 4);
  const float ratio = 0.25f;
  std::uint32_t ratioBits = 0;
  std::memcpy(&ratioBits, &ratio, 4);
  SetU32("Ratio", ratioBits);
  // The value needs more than 32 bits, so reading the field through a 32-bit integer would lose
  // its upper half.
  le::Store64(At("Big"), static_cast<std::uint64_t>(-5000000000LL));
  le::Store16(At("Small"), static_cast<std::uint16_t>(-300));
  // A signed byte would read as -56; the condition Code == 200 shows that the field is unsigned.
  SetU8("Code", 200);

  // Each text has to hold on the record set up above. Some rows settle choices that differ between
  // languages: integer division cuts toward zero (-7 / 2 is -3), % takes the dividend's sign (-7 %
  // 4 is -3), 0.1 + 0.2 equals 0.3 because the sum is decimal, and string positions count from 1.
  // DAYOFWEEK gives 5 for a Thursday, so the count starts with Sunday as 1. ADD_MONTHS cuts the
  // day to the target month: 2024-01-31 plus one month is 2024-02-29.
  const char* const holds[] = {
      // constants
      "1.5e3 == 1500",
      "1.5E+3 == 1500.0",
      ".5 == 0.5",
      "1. == 1",
      "0x1F == 31",
      "0XffU == 255",
      "10U == 10",
      "'A' == 65",
      "'\\n' == 10",
      "'\\0' == 0",
      "'\\x41' == 65",
      "1234567890 == 1234567890.0",
      "123456789 + 1 == 123456790",
      "\"a\\\"b\" == CONCAT(CONCAT(\"a\", CHR(34)), \"b\") && LENGTH(\"a\\\"b\") == 3",
      "Visit == '2024-02-29'",
      "Visit == '2024/02/29'",
      "Visit == {d '2024-02-29'}",
      "Visit > {d '2024-02-28'}",
      "Start == '13:05:09'",
      "Start == {t '13:05:09'}",
      "Stamp == '2024-02-29 12:00:00'",
      "Stamp == {ts '2024-02-29 12:00:00'}",
      "Stamp > {ts '2024-02-29 11:59:59'}",
      // fields of each kind
      "Amount == -7",
      "Big == -5000000000",
      "Small == -300",
      "Code == 200",
      "Ratio == 0.25",
      "Name == \"Smith\"",
      "Name != \"Smith \"",
      "Name > \"Smit\"",
      "Name < \"Smiti\"",
      "Name < \"smith\"",
      "Raw > \"\\x01\\x02\\xff\"",
      "Raw < \"\\x01\\x03\"",
      "LENGTH(Raw) == 4",
      // arithmetic, precedence, associativity
      "1 + 2 * 3 == 7",
      "(1 + 2) * 3 == 9",
      "10 - 4 - 3 == 3",
      "100 / 10 / 5 == 2",
      "7 % 4 == 3",
      "-7 % 4 == -3",
      "7 / 2 == 3",
      "7.0 / 2 == 3.5",
      "\"12\" + 1 == 13",
      "0.1 + 0.2 == 0.3",
      "Amount * 2 == -14",
      "Amount / 2 == -3",
      "2 - -3 == 5",
      "+4 == 4",
      "-(2.5) == -2.5",
      // bitwise
      "(6 | 1) == 7",
      "(6 & 3) == 2",
      "(6 ^ 3) == 5",
      "(6 XOR 3) == 5",
      "~0 == -1",
      "(0x80000000 | 0) == -2147483648",
      "(0x100000001 & 0xFFFFFFFFF) == 1",
      "1 | 2 == 2",  // == binds tighter than |: 1 | (2 == 2)
      // comparisons
      "1 == 1 < 2",
      "!(2 < 1)",
      "! 0 == 1",
      "3 >= 3",
      "3 <= 3",
      "2 > 1",
      "\"b\" > \"abc\"",
      "\"ab\" < \"abc\"",
      "1 == 1.0",
      "2.50 == 2.5",
      "Visit > 0",
      "BillID == \"3\"",
      // logic
      "1 && 2",
      "0 || 3",
      "!(0 && 1)",
      "1 OR 0 AND 0",
      "NOT 0",
      "1 XOR 0",
      // casts
      "(int) 2.9 == 2",
      "(int) (-2.9) == -2",
      "(long) \"42x\" == 42",
      "(unsigned) (-1) == 4294967295",
      "(unsigned int) (~0) == 4294967295",
      "(unsigned long) 1 == 1",
      "(double) 1 / 4 == 0.25",
      "CAST(\"2024-02-29\" AS DATE) == Visit",
      "CAST(Visit AS CHAR) == \"2024-02-29\"",
      "CAST(3.7 AS INTEGER) == 3",
      "CAST(7 AS VARCHAR) == \"7\"",
      "CAST(\"1.25\" AS DECIMAL) == 1.25",
      "CAST(Stamp AS TIME) == '12:00:00'",
      "CAST(Start AS TIMESTAMP) > 0",
      "(int) Stamp == (int) Visit",
      // functions
      "ABS(-3) == 3",
      "LABS(-3) == 3",
      "FABS(-2.5) == 2.5",
      "SIGN(-4) == -1",
      "SIGN(0) == 0",
      "MOD(7, 3) == 1",
      "FLOOR(2.7) == 2",
      "CEIL(2.1) == 3",
      "CEILING(-2.1) == -2",
      "SQRT(16) == 4",
      "POWER(2, 10) == 1024",
      "FMOD(7.5, 2) == 1.5",
      "EXP(0) == 1",
      "LOG10(1000) == 3",
      "PI > 3.14159 && PI < 3.1416",
      "COS(0) == 1",
      "SIN(0) == 0",
      "TAN(0) == 0",
      "ACOS(1) == 0",
      "ASIN(0) == 0",
      "ATAN(0) == 0",
      "ATOI(\" 12ab\") == 12",
      "ATOL(\"-5\") == -5",
      "ATOF(\"2.5x\") == 2.5",
      "ASCII(\"A\") == 65",
      "CHR(66) == \"B\"",
      "CONCAT(\"ab\", \"cd\") == \"abcd\"",
      "UPPER(\"aB1\") == \"AB1\"",
      "LOWER(Name) == \"smith\"",
      "LEFT(Name, 3) == \"Smi\"",
      "RIGHT(Name, 2) == \"th\"",
      "SUBSTRING(Name, 2, 3) == \"mit\"",
      "SUBSTRING(Name, 4) == \"th\"",
      "LENGTH(Name) == 5",
      "STRLEN(\"ab\") == 2",
      "LOCATE(\"it\", Name) == 3",
      "LOCATE(\"x\", Name) == 0",
      "LOCATE(\"a\", \"banana\", 3) == 4",
      "LPAD(\"7\", 3, \"0\") == \"007\"",
      "RPAD(\"ab\", 4) == \"ab  \"",
      "LTRIM(\"  x \") == \"x \"",
      "RTRIM(\"  x  \") == \"  x\"",
      "RTRIM(\"xyy\", \"y\") == \"x\"",
      "LTRIM(\"00\", \"0\") == \"\"",
      "REPEAT(\"ab\", 3) == \"ababab\"",
      "SPACE(2) == \"  \"",
      "INSERT(\"abcdef\", 2, 3, \"XY\") == \"aXYef\"",
      "FIELD(\"a,bb,c\", 2) == \"bb\"",
      "FIELD(\"a,bb,c\", 4) == \"\"",
      "MATCH(Name, \"S*h\")",
      "!MATCH(Name, \"s*h\")",
      "MATCHI(Name, \"s?ith\")",
      "STRCMP(\"a\", \"b\") == -1",
      "STRICMP(\"ABC\", \"abc\") == 0",
      "STRNCMP(\"abcd\", \"abXY\", 2) == 0",
      "STRNICMP(\"ABcd\", \"abXY\", 3) == -1",
      "MEMCMP(\"ab\\0c\", \"ab\\0d\", 4) == -1",
      "YEAR(Visit) == 2024",
      "MONTH(Visit) == 2",
      "DAYOFMONTH(Visit) == 29",
      "DAYOFYEAR(Visit) == 60",
      "DAYOFWEEK(Visit) == 5",
      "DAYNAME(Visit) == \"Thursday\"",
      "MONTHNAME(Visit) == \"February\"",
      "QUARTER(Visit) == 1",
      "WEEK(Visit) == 9",
      "LAST_DAY(Visit) == Visit",
      "ADD_DAYS(Visit, 1) == '2024-03-01'",
      "ADD_MONTHS(Visit, 12) == '2025-02-28'",
      "ADD_MONTHS('2024-01-31', 1) == '2024-02-29'",
      "ADD_MONTHS('2024-03-15', -3) == '2023-12-15'",
      "HOUR(Start) == 13",
      "MINUTE(Start) == 5",
      "SECOND(Start) == 9",
      "HOUR(Stamp) == 12",
      "CURDATE() > '2000-01-01'",
      "SYSDATE > '2000-01-01'",
      "CURTIME() >= 0",
      "SYSTIME >= '00:00:00'",
      "NOW() > {ts '2000-01-01 00:00:00'}",
      "SYSTIMESTAMP > 2451545",
      "RAND(7) == RAND(7)",
      "RAND() >= 0",
      "ROWID() == 0",
  };
  for (const char* text : holds) EXPECT_TRUE(Holds(text)) << text;
}

TEST_F(ConditionTest, NullFields) {
  Use({F("A", 51), F("B", 51), F("$DELFLD$", 128, 1), F("C", 144, 4), F("$NULFLD$", 128, 1)}, 16);
  le::Store32(At("A"), 5);
  // Index 4 is $NULFLD$, whose byte holds the null bits, lowest bit first in field order: A has
  // bit 0 and B bit 1, hence 0x02 below.
  const std::uint32_t nullBits = schema_.list.fields()[4].fieldOffset;
  record_[nullBits] = 0x02;  // B is null
  EXPECT_TRUE(Holds("A == 5"));
  EXPECT_TRUE(Holds("B IS NULL"));
  EXPECT_FALSE(Holds("B IS NOT NULL"));
  EXPECT_TRUE(Holds("A IS NOT NULL"));
  // B's stored bytes are zero, so this would hold if the null bit were ignored.
  EXPECT_FALSE(Holds("B == 0"));
  EXPECT_FALSE(Holds("B != 0"));  // every comparison with null is false
  EXPECT_FALSE(Holds("B < 1 OR B >= 1"));
  EXPECT_FALSE(Holds("B + 1 == 1"));
  // The negated comparison is true, yet the whole fails because a null B does not count as true.
  EXPECT_FALSE(Holds("!(B == 0) && B"));
  EXPECT_FALSE(Holds("-B"));
  EXPECT_FALSE(Holds("ABS(B) == 0 || ABS(B) != 0"));  // a function of null is null
  // The hidden field "$DELFLD$" takes no bit: C's bit is 2.
  record_[nullBits] = 0x04;
  EXPECT_TRUE(Holds("C IS NULL"));
  // Overwriting the byte also cleared B's bit, so its stored zero counts again.
  EXPECT_TRUE(Holds("B == 0"));
}

TEST_F(ConditionTest, TextFieldsEndAtTheDelimiter) {
  // Code fills bytes 0 to 7 and Note starts at 8 without a fixed length. Both texts end at the
  // '|', so the X bytes behind it in Code must not take part in the comparison.
  Use({F("Code", 144, 8), F("Note", 146), F("Tail", 51)}, 20, '|');
  std::memcpy(record_.data(), "AB|XXXXX", 8);
  std::memcpy(record_.data() + 8, "hello|", 6);
  EXPECT_TRUE(Holds("Code == \"AB\""));
  EXPECT_TRUE(Holds("Note == \"hello\""));
  // With the default delimiter 0 a fixed text ends at the first zero byte.
  Use({F("Code", 144, 8)}, 8);
  std::memcpy(record_.data(), "AB\0\0\0\0\0\0", 8);
  EXPECT_TRUE(Holds("Code == \"AB\""));
  EXPECT_FALSE(Holds("Code == \"AB \""));
  EXPECT_TRUE(Holds("LENGTH(Code) == 2"));
}

TEST_F(ConditionTest, EvaluationErrors) {
  struct Case {
    std::string_view text;
    IsamError err;
  };
  SetU32("Amount", 10);
  const Case cases[] = {
      {"Amount / 0 == 1", kErrConditionDivideByZero},
      {"Amount % 0", kErrConditionDivideByZero},
      {"MOD(1, 0)", kErrConditionDivideByZero},
      {"1.5 / 0", kErrConditionDivideByZero},
      {"(int) \"99999999999999999999\" == 1", kErrConditionConversion},
      {"(int) 1.0e30 == 1", kErrConditionConversion},
      {"CAST(\"noday\" AS DATE) == 0", kErrConditionConversion},
      {"LENGTH(REPEAT(\"abcd\", 100000)) > 0", kErrConditionStackFull},
  };
  for (const Case& c : cases) {
    // Starts as true, so the check after the call proves that a failed evaluation writes false
    // instead of leaving the result alone.
    bool result = true;
    ConditionExpression e;
    int code = 0;
    ASSERT_EQ(Compile(c.text, e, code), kErrNone) << c.text;
    EXPECT_EQ(EvaluateCondition(e, record_, result), c.err) << c.text;
    EXPECT_FALSE(result) << c.text;
  }
  // Seven operands wait on the stack at each nesting level: 190 levels need
  // more than the 1024 cells.
  std::string pending = "1";
  // Each round puts one operand in front of |, ^, &, ==, <, + and *, in rising precedence, so none
  // can be applied before the parenthesis is done. That leaves 7 * 190 = 1330 operands waiting.
  // The compile still has to succeed, because 190 levels stay within the nesting limit; the
  // evaluation is what fails.
  for (int i = 0; i < 190; ++i) pending = "1 | 1 ^ 1 & 1 == 1 < 1 + 1 * (" + pending + ")";
  {
    ConditionExpression deep;
    int deepCode = 0;
    ASSERT_EQ(Compile(pending, deep, deepCode), kErrNone);
    bool full = true;
    EXPECT_EQ(EvaluateCondition(deep, record_, full), kErrConditionStackFull);
    EXPECT_FALSE(full);
  }
  // Nesting within the limit evaluates; each CONCAT level keeps its first
  // argument on the stack.
  Use({F("A", 51)}, 4);
  ConditionExpression e;
  int code = 0;
  std::string concat = "\"x\"";
  for (int i = 0; i < 90; ++i) concat = "CONCAT(\"x\", " + concat + ")";
  ASSERT_EQ(Compile("LENGTH(" + concat + ") == 91", e, code), kErrNone);
  bool result = false;
  EXPECT_EQ(EvaluateCondition(e, record_, result), kErrNone);
  EXPECT_TRUE(result);
}

TEST_F(ConditionTest, FieldsBeyondTheRecord) {
  // A takes bytes 0 to 3, B 4 to 7 and Name 8 to 15, in a record of 12. A field that starts inside
  // the record but runs over its end gives PastEnd; one that starts beyond the end gives Missing.
  Use({F("A", 51), F("B", 51), F("Name", 144, 8)}, 12);
  bool result = true;
  Bytes shortRecord(6, 0);
  ConditionExpression e;
  int code = 0;
  ASSERT_EQ(Compile("B == 0", e, code), kErrNone);
  EXPECT_EQ(EvaluateCondition(e, shortRecord, result), kErrConditionFieldPastEnd);  // B runs past the end
  ASSERT_EQ(Compile("Name == \"\"", e, code), kErrNone);
  EXPECT_EQ(EvaluateCondition(e, shortRecord, result), kErrConditionFieldMissing);  // starts beyond
  EXPECT_EQ(EvaluateCondition(e, record_, result), kErrConditionFieldPastEnd);      // 8 bytes from 8 in 12
  // The places follow each record's length, whichever came before.
  Bytes longRecord(16, 0);
  EXPECT_EQ(EvaluateCondition(e, longRecord, result), kErrNone);
  EXPECT_TRUE(result);
  // The same expression meets records of 16, 6, 16 and 12 bytes in turn. A place worked out for
  // one length must not serve another, or a short record would be read beyond its end.
  EXPECT_EQ(EvaluateCondition(e, shortRecord, result), kErrConditionFieldMissing);
  longRecord[8] = 'x';
  EXPECT_EQ(EvaluateCondition(e, longRecord, result), kErrNone);
  EXPECT_FALSE(result);  // the same places, the record's own bytes
  EXPECT_EQ(EvaluateCondition(e, record_, result), kErrConditionFieldPastEnd);
  ASSERT_EQ(Compile("A == 0", e, code), kErrNone);
  // A lies in the first 4 bytes, so the missing part of the record does not matter to a condition
  // that names just this field.
  EXPECT_EQ(EvaluateCondition(e, shortRecord, result), kErrNone);
  EXPECT_TRUE(result);
}

int gFilterCalls = 0;
// Plays the host's filter: 1 accepts the record, 0 rejects it, and a negative number reports a
// failure, which the evaluation turns into an error. The text arrives with its leading @.
int TestFilter(std::string_view text, std::span<const std::uint8_t> record) {
  ++gFilterCalls;
  if (text == "@fail") return -1;
  return !record.empty() && record[0] == 1 ? 1 : 0;
}

TEST_F(ConditionTest, CallbackConditionsGoToTheHostFilter) {
  ConditionExpression e;
  int code = 0;
  // Behind a leading @ the text is not parsed, so the open parenthesis is no syntax error.
  ASSERT_EQ(Compile("@anything (not parsed", e, code), kErrNone);
  EXPECT_TRUE(e.callback);
  bool result = false;
  EXPECT_EQ(EvaluateCondition(e, record_, result), kErrNone);
  EXPECT_TRUE(result);  // no filter registered: every record qualifies
  SetConditionFilter(TestFilter);
  record_[0] = 1;
  EXPECT_EQ(EvaluateCondition(e, record_, result), kErrNone);
  EXPECT_TRUE(result);
  record_[0] = 0;
  EXPECT_EQ(EvaluateCondition(e, record_, result), kErrNone);
  EXPECT_FALSE(result);
  ASSERT_EQ(Compile("@fail", e, code), kErrNone);
  EXPECT_EQ(EvaluateCondition(e, record_, result), kErrConditionEvaluation);
  // Two calls for the two records and one for the failing text; the evaluation before the filter
  // was registered adds none. The counter is not reset and runs from program start.
  EXPECT_EQ(gFilterCalls, 3);
  // The filter is registered through a free function and not on the expression, so it is taken out
  // again for the tests that run later in the same process.
  SetConditionFilter(nullptr);
}

TEST(ConditionScanner, ReservedWordsAreSortedAndFoundWithoutCase) {
  EXPECT_EQ(cond::kReservedWordCount, 95U);
  for (std::size_t i = 0; i < cond::kReservedWordCount; ++i) {
    const cond::ReservedWord& w = cond::ReservedWordAt(i);
    std::string lower(w.name);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Compares addresses, so the search has to land on this very entry; a word listed twice in the
    // table would fail here.
    EXPECT_EQ(cond::FindReservedWord(lower), &w) << w.name;
  }
  EXPECT_EQ(cond::FindReservedWord("BillID"), nullptr);
  EXPECT_EQ(cond::FindReservedWord("substr"), nullptr);
  const cond::ReservedWord* locate = cond::FindReservedWord("Locate");
  ASSERT_NE(locate, nullptr);
  EXPECT_EQ(locate->minArgs, 2);
  EXPECT_EQ(locate->maxArgs, 3);
  EXPECT_EQ(cond::FindReservedWord("timestamp")->type, cond::ValueType::kTimestamp);
}

TEST(ConditionScanner, LongestMatchTokens) {
  struct Case {
    std::string_view text;
    std::vector<cond::Tok> kinds;
  };
  using T = cond::Tok;
  // The scanner takes the longest token it can: ^= is not-equal while ^ alone is XOR. Without a
  // point, 1e5 splits into an integer and a name, but 1.e5 is one decimal. White space alone
  // yields no token, and a character that fits nowhere yields kOther.
  const Case cases[] = {
      {"a<>b", {T::kIdentifier, T::kNe, T::kIdentifier}},
      {"!= ! ^= ^ == = <= < >= > && & || |",
       {T::kNe, T::kNot, T::kNe, T::kXor, T::kEq, T::kEq, T::kLe, T::kLt, T::kGe, T::kGt, T::kAnd, T::kAmp,
        T::kOr, T::kBar}},
      {"1e5", {T::kInteger, T::kIdentifier}},
      {"1.e5 .5 1.", {T::kDecimal, T::kDecimal, T::kDecimal}},
      {"a.b_c9 _x", {T::kIdentifier, T::kIdentifier}},
      {"and Or nOt xor is null INT Long unsigned DOUBLE",
       {T::kAnd, T::kOr, T::kNot, T::kXor, T::kIs, T::kNull, T::kInt, T::kLong, T::kUnsigned, T::kDouble}},
      {"\t\r\n\v\f", {}},
      {"@", {T::kOther}},
  };
  for (const Case& c : cases) {
    cond::Scanner scanner(c.text);
    std::vector<cond::Tok> got;
    for (cond::Token t = scanner.Next(); t.kind != T::kEnd; t = scanner.Next()) got.push_back(t.kind);
    EXPECT_EQ(got, c.kinds) << c.text;
  }
  cond::Scanner big("123456789 1234567890");
  EXPECT_EQ(big.Next().kind, T::kInteger);
  EXPECT_EQ(big.Next().kind, T::kDecimal);  // 10 digits or more
}

TEST(ConditionValues, DecimalArithmeticAndText) {
  auto dec = [](std::string_view s) {
    cond::Decimal d;
    EXPECT_GT(cond::ParseDecimal(s, d), 0U) << s;
    return d;
  };
  auto text = [](const cond::Decimal& d) {
    // In its plain forms FormatDecimal writes no terminating zero, so the string is built from the
    // returned length.
    char buf[72];
    return std::string(buf, cond::FormatDecimal(d, buf));
  };
  EXPECT_EQ(text(dec("1.5e3")), "1500");
  EXPECT_EQ(text(dec("-0.00120")), "-0.0012");
  EXPECT_EQ(text(cond::AddDecimal(dec("0.1"), dec("0.2"))), "0.3");
  EXPECT_EQ(text(cond::MultiplyDecimal(dec("1.25"), dec("-4"))), "-5");
  cond::Decimal q;
  ASSERT_EQ(cond::DivideDecimal(dec("1"), dec("8"), q), kErrNone);
  EXPECT_EQ(text(q), "0.125");
  // The remainder takes the dividend's sign: in tenths, -75 % 20 is -15, hence -1.5.
  ASSERT_EQ(cond::RemainderDecimal(dec("-7.5"), dec("2"), q), kErrNone);
  EXPECT_EQ(text(q), "-1.5");
  EXPECT_EQ(cond::CompareDecimal(dec("1e40"), dec("9.99e39")), 1);
  EXPECT_EQ(cond::CompareDecimal(dec("-1e-40"), dec("0")), -1);
  EXPECT_EQ(cond::CompareDecimal(dec("2.50"), dec("2.5")), 0);
  // Far apart exponents still add without overflow (rounded to 37 digits).
  EXPECT_EQ(cond::CompareDecimal(cond::AddDecimal(dec("1e50"), dec("1e-50")), dec("1e50")), 0);
  std::int64_t n = 0;
  EXPECT_EQ(cond::DecimalToInt(dec("-9223372036854775808"), n), kErrNone);
  EXPECT_EQ(n, INT64_MIN);
  EXPECT_EQ(cond::DecimalToInt(dec("9223372036854775808"), n), kErrConditionConversion);
  cond::Decimal fromDouble;
  ASSERT_EQ(cond::DecimalFromDouble(-0.0, fromDouble), kErrNone);
  EXPECT_EQ(cond::CompareDecimal(fromDouble, cond::Decimal{}), 0);
  // Zero of either sign is the zero its 33-digit text parses to, exactly.
  cond::Decimal parsed;
  ASSERT_GT(cond::ParseDecimal("0.00000000000000000000000000000000E+00", parsed), 0u);
  for (const double zero : {0.0, -0.0}) {
    // Starts from a value other than zero, so the checks below show that both members are
    // overwritten.
    cond::Decimal d{12345, 7};
    ASSERT_EQ(cond::DecimalFromDouble(zero, d), kErrNone);
    EXPECT_TRUE(d.coefficient == parsed.coefficient && d.exponent == parsed.exponent);
    EXPECT_TRUE(d.coefficient == 0 && d.exponent == 0);
  }
  // A small amount still takes its exact digits.
  ASSERT_EQ(cond::DecimalFromDouble(0.5, fromDouble), kErrNone);
  EXPECT_EQ(cond::CompareDecimal(fromDouble, dec("0.5")), 0);
}

}  // namespace
}  // namespace isam
