// Replays a generated corpus of hostile condition texts through the fuzz
// input (compile, evaluate on records of several lengths, decode as a
// "FC!CIDX" body), so that the normal build covers what the libFuzzer
// target in isam/fuzz/ explores: every answer is an error number, never a
// crash, a hang or a stack overflow.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "isam/fuzz/condition_fuzz_input.h"

namespace isam {
namespace {

// The size goes along with the pointer, so zero bytes inside a text reach the fuzz input instead
// of ending it. An empty string arrives as a valid pointer with size 0.
bool Replay(const std::string& text) {
  return fuzz::RunConditionInput(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

std::string Repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

const char* const kConverterConditions[] = {
    "BillID == 0",   "!Inactive", "(!(Inactive && (Balance == 0.0)))",
    "SerialID != 0", "Type == 2", "Type == 8",
};

TEST(ConditionFuzzCorpus, EveryByteValue) {
  for (int b = 0; b < 256; ++b) {
    // Built from a count and a character, so b = 0 gives a text of one zero byte and not an empty
    // string. The loop counter is an int because an 8-bit one could never reach 256.
    const std::string one(1, static_cast<char>(b));
    EXPECT_TRUE(Replay(one)) << b;
    EXPECT_TRUE(Replay("BillID == " + one + "0")) << b;
    // For b = 34 the byte is itself the quote: the literal closes at once and a stray quote
    // follows. The next text does the same for b = 39.
    EXPECT_TRUE(Replay("Name == \"" + one + "\"")) << b;
    EXPECT_TRUE(Replay("'" + one + "' == Type")) << b;
    EXPECT_TRUE(Replay(std::string("BillID == 0") + one)) << b;
  }
}

TEST(ConditionFuzzCorpus, DeepNestingAndLongTexts) {
  std::vector<std::string> texts;
  // Each depth is tried balanced and then without closing parentheses, so the text also ends while
  // n levels are still open.
  for (const std::size_t n : {199u, 200u, 201u, 1000u, 100000u}) {
    texts.push_back(Repeat("(", n) + "1" + Repeat(")", n));
    texts.push_back(Repeat("(", n));
  }
  // Nesting without any parenthesis. The blank in "NOT " keeps the words apart; without it the
  // copies would run together into one long name.
  for (const std::string_view unary : {"!", "-", "+", "~", "NOT "})
    texts.push_back(Repeat(unary, 100000) + "1");
  // Apart from the complete cast "(int)", these pieces open a call that is never closed, so the
  // text ends 20000 calls deep.
  for (const std::string_view call :
       {"ABS(", "CAST(", "(int)", "CONCAT(Name, ", "LOCATE(\"a\", ", "INSERT(1,2,3,"}) {
    texts.push_back(Repeat(call, 20000) + "1");
  }
  // A long chain with no nesting in the text: 50000 ones plus the last one make 50001.
  texts.push_back(Repeat("1 + ", 50000) + "1 == 50001");
  texts.push_back(Repeat("Inactive || ", 30000) + "BillID");
  texts.push_back(Repeat("Balance * ", 10000) + "2.5 > 0");
  texts.push_back(Repeat("x", 100000) + " == 1");
  texts.push_back("Name == \"" + Repeat("A", 1 << 20) + "\"");
  texts.push_back(Repeat("9", 100000) + " == BillID");
  texts.push_back("0." + Repeat("0", 100000) + "1 > 0");
  texts.push_back("0x" + Repeat("f", 1000));
  // The exponent does not fit the 32 bits that Decimal keeps for it; the next text does the same
  // below zero.
  texts.push_back("1.0e999999999999 > Balance");
  texts.push_back("1.0e-999999999999 < Balance");
  texts.push_back("LENGTH(REPEAT(Name, 1000000000)) > 0");
  texts.push_back("LPAD(\"x\", 9223372036854775807) == \"\"");
  texts.push_back("ADD_MONTHS(Visit, 2147483647) > 0");
  texts.push_back("ADD_DAYS(9223372036854775807, 100) > 0");
  // The smallest 64-bit integer is written as a subtraction because its digits without the sign
  // exceed the largest one by 1.
  texts.push_back("ADD_DAYS(-9223372036854775807 - 1, -100) > 0");
  texts.push_back("DAYNAME(9223372036854775807) == \"\"");
  texts.push_back("SUBSTRING(Name, -9223372036854775807, 9223372036854775807) == \"\"");
  texts.push_back("(int) Stamp + (int) 1.0e300");
  // The quotient would be 9223372036854775808, one more than a signed 64-bit integer holds.
  texts.push_back("-9223372036854775808 / -1");
  for (const char* open : {"\"", "'", "{d '", "{ts '2024-01-01", "'\\x", "\"\\", "{", "{t '12:00:00'", "@"}) {
    texts.push_back(open);
  }
  // The texts reach a megabyte, so a failure message shows just the first 80 characters.
  for (const std::string& t : texts) EXPECT_TRUE(Replay(t)) << t.substr(0, 80);
}

// Empty texts through the functions that join texts: an empty text may have
// no bytes at all behind it (the fuzzer's first case, with the empty
// literal as CONCAT's second text).
TEST(ConditionFuzzCorpus, EmptyTextsThroughTheJoiningFunctions) {
  for (const char* text : {
           "LENGTH(CONCAT(Name,  \"\")) > (int) 2.5 || Raw IS NULL",
           "CONCAT(\"\", \"\") == \"\"",
           "CONCAT(\"\", Name) == Name",
           "INSERT(\"\", 1, 0, \"\") == \"\"",
           "INSERT(\"ab\", 2, 1, \"\") == \"a\"",
           "INSERT(\"\", 1, 5, \"xy\") == \"xy\"",
           "LPAD(\"\", 3, \"x\") == \"xxx\"",
           "RPAD(\"\", 2, \"y\") == \"yy\"",
       }) {
    EXPECT_TRUE(Replay(text)) << text;
  }
}

TEST(ConditionFuzzCorpus, TokenSoupAndMutations) {
  const char* const tokens[] = {
      "BillID",
      "Inactive",
      "Balance",
      "Name",
      "Visit",
      "Stamp",
      "Raw",
      "Note",
      "Short",
      "Big",
      "Ratio",
      "Missing",
      "Date",
      "1",
      "0",
      "1.5e3",
      ".5",
      "0x7fffffffffffffff",
      "4294967296",
      "'a'",
      "'\\n'",
      "'2024-02-29'",
      "{d '2024-02-29'}",
      "'12:00:00'",
      "\"txt\"",
      "\"\\x00\"",
      "==",
      "=",
      "!=",
      "<>",
      "^=",
      "<",
      "<=",
      ">",
      ">=",
      "&&",
      "||",
      "AND",
      "OR",
      "NOT",
      "XOR",
      "!",
      "^",
      "&",
      "|",
      "~",
      "+",
      "-",
      "*",
      "/",
      "%",
      "(",
      ")",
      ",",
      "IS",
      "NULL",
      "AS",
      "CAST",
      "int",
      "long",
      "unsigned",
      "double",
      "CHAR",
      "ABS",
      "CONCAT",
      "SUBSTRING",
      "LPAD",
      "RAND",
      "NOW",
      "PI",
      "ADD_MONTHS",
      "FIELD",
      "MATCH",
      " ",
      "@",
      "#",
  };
  // The fixed seed makes a failing text repeatable. Both halves of the test draw from this one
  // generator, so a changed token list or loop count also changes the mutations further down.
  std::mt19937 random(20240229);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(tokens) - 1);
  std::uniform_int_distribution<int> length(1, 40);
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    const int n = length(random);
    for (int k = 0; k < n; ++k) {
      text += tokens[pick(random)];
      // Without the blank, neighbours can fuse into a new token: "1" and "0" become 10, "<" and
      // "=" become "<=".
      if (random() % 2 == 0) text += ' ';
    }
    EXPECT_TRUE(Replay(text)) << text;
  }
  std::uniform_int_distribution<int> byte(0, 255);
  for (const char* base : kConverterConditions) {
    EXPECT_TRUE(Replay(base));
    for (int i = 0; i < 500; ++i) {
      std::string text = base;
      const int edits = 1 + static_cast<int>(random() % 3);
      for (int k = 0; k < edits; ++k) {
        // The position may equal the length: an insertion then appends, while replacing and
        // erasing are skipped, so a text can come through an edit unchanged.
        const std::size_t at = random() % (text.size() + 1);
        switch (random() % 3) {
          case 0:
            if (at < text.size()) text[at] = static_cast<char>(byte(random));
            break;
          case 1:
            text.insert(at, 1, static_cast<char>(byte(random)));
            break;
          default:
            if (at < text.size()) text.erase(at, 1);
            break;
        }
      }
      EXPECT_TRUE(Replay(text)) << text;
    }
  }
}

TEST(ConditionFuzzCorpus, HostileBodies) {
  // Counts and lengths that point past the bytes, in every small size.
  std::mt19937 random(595);
  for (int i = 0; i < 2000; ++i) {
    std::string body(static_cast<std::size_t>(random() % 48), '\0');
    // About a quarter of the bytes are 0xFF and the rest lie in 0 to 15. Runs of 0xFF form huge or
    // negative numbers, and the small bytes form counts that look plausible but can still exceed a
    // body of at most 47 bytes.
    for (char& c : body) c = static_cast<char>(random() % 4 == 0 ? 0xFF : random() % 16);
    EXPECT_TRUE(Replay(body));
  }
}

}  // namespace
}  // namespace isam
