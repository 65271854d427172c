// The field mappings of the thirteen tables, byte for byte. Each table's old
// record is filled with a pattern that has no zero and no white space (so
// every old text runs on to its limit), the new record is built, and the
// result is compared with the record the old layout's table describes: every
// old field at its new place, every text cut to its limit and terminated,
// every other new byte zero.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "convert/tables.h"
#include "platform/le.h"

namespace {

// One row of a mapping table: where a field sits in the old record, where it belongs in the new
// one, and whether it moves as raw bytes or as text. Each kXxx array below lists such rows.
// Expected turns them into a record, Build asks the converter for its own, and ExpectSameBytes
// compares the two. A new byte that no row covers is expected to be zero, so a forgotten row fails
// as well as a wrong one.
struct Expect {
  std::uint16_t oldOffset;
  std::uint16_t newOffset;
  std::uint16_t size;  // bytes, or the text field's size
  bool text;
};
// B makes a row for bytes copied exactly, zeros included. T makes a row for text, where size
// counts the terminator.
constexpr Expect B(std::uint16_t o, std::uint16_t n, std::uint16_t len) { return {o, n, len, false}; }
constexpr Expect T(std::uint16_t o, std::uint16_t n, std::uint16_t size) { return {o, n, size, true}; }

// Values run from 33 to 255. As 7 and 223 share no factor, the sequence repeats only after 223
// bytes, so a field read from a slightly wrong offset gives different bytes.
std::uint8_t Pattern(std::size_t i) { return static_cast<std::uint8_t>(33 + (i * 7) % 223); }

std::vector<std::uint8_t> PatternRecord(std::size_t length) {
  std::vector<std::uint8_t> r(length);
  for (std::size_t i = 0; i < length; ++i) r[i] = Pattern(i);
  return r;
}

// The new record of `table` built from `old`.
std::vector<std::uint8_t> Build(std::string_view table, const std::vector<std::uint8_t>& old,
                                std::size_t newLength) {
  std::vector<std::uint8_t> out(newLength, 0);
  // The result of FindTableDefinition is used without a check, so the table name must be one it
  // knows.
  BuildNewRecord(*FindTableDefinition(table), old, out);
  return out;
}

// The new record the expectations describe for `old`.
std::vector<std::uint8_t> Expected(const std::vector<std::uint8_t>& old, std::size_t newLength,
                                   std::span<const Expect> expects) {
  std::vector<std::uint8_t> out(newLength, 0);
  for (const Expect& e : expects) {
    if (!e.text) {
      std::memcpy(out.data() + e.newOffset, old.data() + e.oldOffset, e.size);
      continue;
    }
    std::size_t n = 0;
    // Leaves room for the terminator and stops at a zero or at the end of the old record. T(28,
    // 172, 16) copies at most old 28..42 to new 172..186 and puts the zero at 187 at the latest.
    // Nothing stops it at the end of the old field, so an unterminated text runs on into its
    // neighbour.
    while (n + 1 < e.size && e.oldOffset + n < old.size() && old[e.oldOffset + n] != 0) {
      out[e.newOffset + n] = old[e.oldOffset + n];
      ++n;
    }
    out[e.newOffset + n] = 0;
  }
  return out;
}

void ExpectSameBytes(const std::vector<std::uint8_t>& actual, const std::vector<std::uint8_t>& expected) {
  // Guards the indexing below. A fatal failure leaves only this helper; the calling test goes on.
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    EXPECT_EQ(actual[i], expected[i]) << "new byte " << i;
  }
}

void CheckPattern(std::string_view table, std::size_t oldLength, std::size_t newLength,
                  std::span<const Expect> expects, std::initializer_list<std::size_t> zeros = {}) {
  auto old = PatternRecord(oldLength);
  for (std::size_t z : zeros) old[z] = 0;
  // Both sides are built from the same old record, so a byte changed in it reaches the expectation
  // too.
  ExpectSameBytes(Build(table, old, newLength), Expected(old, newLength, expects));
}

// Returns up to size characters, not size - 1. Reading a new field with its full size therefore
// exposes a missing terminator as one character too many. The range must lie inside the record
// unless a zero comes first.
std::string TextAt(const std::vector<std::uint8_t>& r, std::size_t offset, std::size_t size) {
  std::string s;
  for (std::size_t i = offset; i < offset + size && r[i] != 0; ++i) s.push_back(static_cast<char>(r[i]));
  return s;
}

// Writes no terminator; the text ends only because the callers start from a zeroed record. The
// caller must also make sure that it fits.
void PutText(std::vector<std::uint8_t>& r, std::size_t offset, std::string_view text) {
  std::memcpy(r.data() + offset, text.data(), text.size());
}

// Account: an ordinary transaction (card flag 0).
constexpr Expect kAccount[] = {
    B(0, 0, 4),     B(4, 4, 4),      B(8, 8, 4),     B(12, 16, 4),    B(16, 20, 4),    B(20, 32, 4),
    B(24, 12, 2),   B(26, 170, 1),   B(27, 171, 1),  T(28, 172, 16),  T(44, 188, 16),  T(60, 204, 16),
    T(76, 220, 4),  T(80, 224, 4),   T(84, 228, 11), T(95, 239, 11),  T(106, 250, 11), T(117, 261, 11),
    B(128, 472, 1), B(129, 473, 1),  B(130, 474, 1), T(131, 360, 41), B(160, 40, 72),  B(232, 120, 36),
    B(268, 164, 6), T(274, 401, 71), T(309, 475, 3), B(312, 478, 1),  B(313, 479, 1),  B(314, 588, 1),
    B(315, 480, 1), B(336, 24, 4),   B(340, 28, 4),  B(344, 600, 40),
};

TEST(TableMapping, AccountOrdinaryTransaction) {
  auto old = PatternRecord(384);
  // The pattern would put 224 here, which is not zero and so would select the card layout. The
  // zero also ends the comment text: the row T(274, 401, 71) now copies the 40 characters at
  // 274..313 instead of 70.
  old[314] = 0;
  ExpectSameBytes(Build("Account", old, 640), Expected(old, 640, kAccount));
}

TEST(TableMapping, AccountCardTransactionMovesItsTextsToTheCardFields) {
  auto old = PatternRecord(384);
  old[314] = 2;
  old[274 + 34] = 0;  // the comment: 34 pattern characters (no space, so it is all card account)
  const auto out = Build("Account", old, 640);
  for (std::size_t at : {172u, 188u, 204u, 360u}) EXPECT_EQ(out[at], 0) << at;  // ordinary fields empty
  // The new field has 21 bytes, so it takes 20 characters and a zero; 20 pattern characters are
  // therefore read from the old side. The checks below pair their sizes in the same way.
  EXPECT_EQ(TextAt(out, 481, 21), TextAt(old, 28, 20));  // merchant id runs on into the account id
  EXPECT_EQ(TextAt(out, 502, 21), TextAt(old, 44, 20));
  EXPECT_EQ(TextAt(out, 523, 16), TextAt(old, 60, 15));
  EXPECT_EQ(TextAt(out, 539, 21), TextAt(old, 131, 20));
  EXPECT_EQ(TextAt(out, 571, 17), TextAt(old, 274, 16));
  // No approval text, because the comment has no colon. The pattern yields one (58) only at old
  // 131 and 354, outside 274..307.
  EXPECT_EQ(out[560], 0);
  EXPECT_EQ(out[588], 2);
  // The split does not use the comment up: the whole text is also kept in its ordinary field.
  EXPECT_EQ(TextAt(out, 401, 71), TextAt(old, 274, 34));
}

TEST(TableMapping, AccountCardCommentSplit) {
  struct Case {
    const char* comment;
    const char* account;
    const char* approval;
  };
  // The account is the text up to and including the first space, and the approval is what follows
  // the first colon. "VISA 1234:567890" gives "VISA " and "567890", and the 1234 between them goes
  // to neither.
  const Case cases[] = {
      {"VISA 1234:567890", "VISA ", "567890"},  // the first number is dropped
      {"MASTERCARD", "MASTERCARD", ""},         // no space
      {"AMEX 99887766", "AMEX ", ""},           // a space but no colon
      {"DISC 12 34:56:78", "DISC ", "56:78"},   // everything after the first colon
      {"DISC 12:34:56", "DISC ", "34:56"},
      {" 4455:778899", " ", "778899"},                                            // leading space
      {"ABCDEFGHIJKLMNOPQRS T:0123456789XYZ", "ABCDEFGHIJKLMNOP", "0123456789"},  // limits 16 and 10
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comment);
    std::vector<std::uint8_t> old(384, 0);
    old[314] = 1;
    // A comment here may have at most 40 characters: 274 + 40 is 314, the card flag set just
    // above. The longest case has 35.
    PutText(old, 274, c.comment);
    const auto out = Build("Account", old, 640);
    EXPECT_EQ(TextAt(out, 571, 17), c.account);
    EXPECT_EQ(TextAt(out, 560, 11), c.approval);
    // The last byte of each field, 587 and 570, must be zero even when the text reaches its limit
    // of 16 or 10.
    EXPECT_EQ(out[571 + 16], 0);
    EXPECT_EQ(out[560 + 10], 0);
    EXPECT_EQ(TextAt(out, 401, 71), std::string(c.comment).substr(0, 70));
  }
}

TEST(TableMapping, AccountOrdinaryTransactionNeverFillsCardFields) {
  std::vector<std::uint8_t> old(384, 0);
  PutText(old, 274, "VISA 1234:567890");
  PutText(old, 28, "OFFICE");
  const auto out = Build("Account", old, 640);
  // The range 481..587 covers the card fields and stops before the flag at 588. The comment is one
  // that would be split if the flag were set.
  EXPECT_TRUE(std::all_of(out.begin() + 481, out.begin() + 588, [](std::uint8_t b) { return b == 0; }));
  EXPECT_EQ(TextAt(out, 172, 16), "OFFICE");
}

// As in the other tables here, the final row moves the last 40 bytes of the old record to the last
// 40 of the new one, whatever the two lengths are.
constexpr Expect kAppointment[] = {
    B(0, 0, 4),      B(4, 4, 12),   B(16, 24, 4),  B(20, 28, 4),   B(24, 32, 8),    B(32, 40, 4),
    B(36, 68, 8),    B(46, 80, 7),  T(53, 89, 26), T(79, 115, 16), T(95, 131, 2),   T(97, 133, 13),
    T(110, 146, 91), B(200, 48, 8), B(208, 44, 4), B(212, 56, 4),  B(216, 344, 40),
};

TEST(TableMapping, Appointment) {
  // Reserved fields and InOfficeStatus (76..79) stay 0.
  CheckPattern("Appointment", 256, 384, kAppointment);
}

// Order and adjacency change: old 52..57 and 266..267 lie far apart but become neighbours at new
// 172..179, while old 144..231 moves forward to new 8..95.
constexpr Expect kBill[] = {
    B(0, 0, 4),      B(4, 4, 4),      B(8, 168, 4),    B(12, 112, 8),   B(20, 136, 24),
    B(44, 120, 8),   B(52, 172, 6),   B(58, 184, 2),   B(60, 188, 1),   T(61, 189, 4),
    T(65, 193, 79),  B(144, 8, 88),   T(232, 272, 3),  T(235, 275, 31), B(266, 178, 2),
    T(268, 306, 31), T(299, 337, 11), T(310, 348, 11), B(344, 472, 40),
};

TEST(TableMapping, Bill) {
  // The remark of 79 characters is cut to 78.
  CheckPattern("Bill", 384, 512, kBill);
}

// Both records have 640 bytes, yet this is no plain copy. Mapped fields below 170 keep their
// offsets, those from old 170 to 417 move up by 88, and the 88 new bytes at 170..257 stay zero,
// room for eight texts of 11 bytes.
constexpr Expect kCondition[] = {
    B(0, 0, 80),     B(84, 84, 12),   B(104, 104, 20), T(126, 126, 11), T(137, 137, 11),
    T(148, 148, 11), T(159, 159, 11), T(170, 258, 56), T(226, 314, 56), T(282, 370, 56),
    T(338, 426, 56), T(394, 482, 16), T(410, 498, 3),  B(413, 501, 5),  B(600, 600, 40),
};

TEST(TableMapping, Condition) {
  // Old 80..83 are not zero, yet _ReservedDate3 is; ICD5..ICD12 are empty.
  CheckPattern("Condition", 640, 640, kCondition);
}

// New 291..335 has no row, because that text is joined from old 272 and old 500. The test adds it
// to the expectation by hand.
constexpr Expect kCpt[] = {
    B(0, 0, 4),      T(4, 169, 16),   T(20, 185, 42),  B(62, 148, 2),   T(64, 480, 16),  T(80, 496, 16),
    T(96, 512, 16),  T(112, 528, 16), T(128, 544, 16), T(144, 560, 16), T(160, 576, 16), T(176, 592, 16),
    T(192, 608, 16), T(208, 624, 16), T(224, 227, 16), T(240, 243, 16), T(256, 259, 4),  T(264, 263, 4),
    T(293, 336, 21), T(314, 357, 54), T(368, 411, 5),  T(373, 416, 11), B(384, 8, 80),   B(464, 104, 4),
    B(468, 116, 8),  B(476, 132, 10), B(486, 144, 4),  B(490, 154, 3),  B(493, 166, 1),  B(494, 157, 4),
    B(498, 142, 2),  B(521, 165, 1),  T(522, 267, 24), B(543, 161, 2),  T(545, 427, 53), B(600, 728, 40),
};

TEST(TableMapping, CPT) {
  auto old = PatternRecord(640);
  old[292] = 0;  // both ]RDX parts 20 characters
  old[520] = 0;
  auto expected = Expected(old, 768, kCpt);
  // The two parts have 20 characters each, so the join has 41 and stays within the 44 that fit.
  std::string rdx = TextAt(old, 272, 21) + " " + TextAt(old, 500, 21);
  PutText(expected, 291, rdx);
  ExpectSameBytes(Build("CPT", old, 768), expected);
}

TEST(TableMapping, CPTJoinsTheTwoRdxParts) {
  struct Case {
    const char* first;
    const char* second;
    std::string rdx;
  };
  // The parts are joined with one space first and only the ends of the result are trimmed. That is
  // why " E11.9 " keeps its trailing space, which together with the joining space gives two before
  // the tab.
  const Case cases[] = {
      {"", "", ""},  // the lone space is trimmed away
      {"", "J45.20", "J45.20"},
      {"E11.9", "", "E11.9"},
      {"E11.9", "J45.20", "E11.9 J45.20"},
      {" E11.9 ", "\tJ45 20 ", "E11.9  \tJ45 20"},  // inner spaces stay
      {"ABCDEFGHIJKLMNOPQRST", "abcdefghijklmnopqrst", "ABCDEFGHIJKLMNOPQRST abcdefghijklmnopqrst"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rdx);
    std::vector<std::uint8_t> old(640, 0);
    PutText(old, 272, c.first);
    PutText(old, 500, c.second);
    const auto out = Build("CPT", old, 768);
    EXPECT_EQ(TextAt(out, 291, 45), c.rdx);
  }
  // A join longer than 44 characters is cut to 44: the first part runs on
  // into the CLIA text when it has no terminator.
  std::vector<std::uint8_t> old(640, 0);
  // The 21 A's fill old 272..292 completely and the C's follow from 293, so the first part reads
  // as 40 characters. The space and three letters of the second part then reach the limit.
  PutText(old, 272, std::string(21, 'A') + std::string(19, 'C'));
  PutText(old, 500, "SECOND");
  const auto out = Build("CPT", old, 768);
  EXPECT_EQ(TextAt(out, 291, 45), std::string(21, 'A') + std::string(19, 'C') + " SEC");
  EXPECT_EQ(out[291 + 44], 0);
}

// The rows at old 288 and 608 form one run of 432 bytes, moved as raw bytes so that no terminator
// replaces a last character. T(720, 325, 21) reads 20 pattern characters, old 720..739, and so
// passes the start of the next text at 736.
constexpr Expect kDoctor[] = {
    B(0, 0, 4),       B(4, 4, 8),       T(12, 12, 51),   T(47, 63, 16),   T(63, 79, 26),   T(89, 105, 11),
    B(100, 116, 2),   T(102, 118, 36),  T(138, 154, 21), T(159, 175, 3),  T(162, 178, 11), T(173, 189, 13),
    T(186, 202, 5),   T(191, 207, 13),  T(204, 220, 31), T(235, 251, 33), T(268, 284, 20), B(287, 371, 1),
    B(288, 392, 320), B(608, 712, 112), T(720, 325, 21), T(736, 346, 21), B(832, 380, 4),  B(836, 376, 4),
    B(840, 384, 2),   B(842, 367, 1),   B(843, 372, 1),  B(844, 373, 1),  B(845, 368, 1),  B(846, 374, 1),
    T(847, 304, 21),  B(856, 984, 40),
};

TEST(TableMapping, Doctor) {
  // Provider numbers of 31 characters keep all 31 bytes; Comments holds the
  // old comments text, not a second copy of the e-mail.
  CheckPattern("Doctor", 896, 1024, kDoctor);
}

TEST(TableMapping, DoctorCommentsComeFromTheOldCommentsField) {
  std::vector<std::uint8_t> old(896, 0);
  // The two texts differ, so a copy taken from the wrong field cannot pass.
  PutText(old, 204, "dr@example.org");
  PutText(old, 235, "Prefers morning appointments");
  const auto out = Build("Doctor", old, 1024);
  EXPECT_EQ(TextAt(out, 220, 31), "dr@example.org");
  EXPECT_EQ(TextAt(out, 251, 33), "Prefers morning appointments");
}

TEST(TableMapping, EHRDataBlockArrivesWholeWithItsZeroBytes) {
  // The braced list lives until the end of this statement, which covers the whole call that views
  // it through a span.
  CheckPattern("EHR", 384, 512, std::initializer_list<Expect>{B(0, 0, 344), B(344, 472, 40)});
  auto old = PatternRecord(384);
  // Zeros inside the block show that it is copied by length: a text copy would stop at old 30.
  old[30] = 0;
  old[200] = 0;
  const auto out = Build("EHR", old, 512);
  EXPECT_TRUE(std::equal(old.begin() + 24, old.begin() + 344, out.begin() + 24));
  EXPECT_TRUE(std::all_of(out.begin() + 344, out.begin() + 472, [](std::uint8_t b) { return b == 0; }));
}

// The text at old 124 is read for 20 characters, up to 143, and so overlaps the one that starts at
// 140. With the unterminated pattern both new fields hold the shared bytes.
constexpr Expect kPatient[] = {
    B(0, 0, 4),      B(4, 4, 4),      T(8, 96, 26),    T(34, 122, 16),  T(50, 138, 2),   T(52, 146, 16),
    T(68, 162, 36),  B(104, 8, 4),    B(123, 661, 1),  T(124, 662, 21), T(140, 234, 21), T(161, 255, 3),
    T(164, 258, 11), B(175, 269, 1),  T(176, 270, 31), T(207, 301, 31), T(238, 332, 31), T(269, 398, 13),
    T(282, 411, 13), T(295, 424, 6),  T(301, 430, 13), T(314, 443, 13), T(327, 456, 13), T(340, 469, 13),
    T(353, 482, 47), T(400, 529, 47), T(447, 576, 31), T(478, 607, 36), T(514, 84, 12),  B(526, 74, 2),
    B(528, 64, 8),   B(536, 36, 20),  B(556, 12, 12),  B(568, 72, 2),   B(570, 80, 2),   B(572, 76, 4),
    B(576, 643, 1),  B(577, 645, 1),  B(578, 644, 1),  B(580, 646, 4),  B(584, 650, 7),  B(592, 24, 8),
    B(600, 728, 40),
};

TEST(TableMapping, Patient) {
  // The last name is cut to 25; Suffix, Address2 and the bill-to city, state
  // and zip stay empty; old 577 and 578 change places.
  CheckPattern("Patient", 640, 768, kPatient);
}

// Two old parts have no row. Bytes 0..1 are the delete flag, which grows to four bytes and is
// added by the test, and 231..301 is the claim form comment, which goes into a record of its own.
constexpr Expect kPatientCase[] = {
    B(2, 186, 2),    B(4, 4, 12),    B(16, 24, 24),   B(40, 200, 96),  B(136, 112, 48),
    B(184, 76, 4),   B(188, 184, 2), T(190, 392, 41), T(302, 433, 71), T(343, 504, 36),
    T(379, 540, 36), B(405, 576, 1), T(406, 577, 26), B(432, 80, 8),   B(440, 16, 8),
    B(448, 188, 4),  B(452, 88, 12), B(464, 160, 8),  B(472, 728, 40),
};

TEST(TableMapping, PatientCase) {
  auto old = PatternRecord(512);
  auto expected = Expected(old, 768, kPatientCase);
  // The pattern gives 0x2821 here, a positive value; negative flags have their own test below.
  const auto flag = static_cast<std::int16_t>(le::Load16(old.data()));
  le::Store32(expected.data(), static_cast<std::uint32_t>(static_cast<std::int32_t>(flag)));
  ExpectSameBytes(Build("PatientCase", old, 768), expected);
}

TEST(TableMapping, PatientCaseWidensTheDeleteFlagWithItsSign) {
  const std::pair<std::uint16_t, std::uint32_t> cases[] = {
      {0xFFFE, 0xFFFFFFFE}, {0x0001, 0x00000001}, {0x0000, 0}, {0x7FFF, 0x7FFF}, {0x8000, 0xFFFF8000}};
  // The flag is widened as a signed number: 0x8000 becomes 0xFFFF8000, while 0x7FFF keeps its
  // value.
  for (const auto& [oldFlag, newFlag] : cases) {
    std::vector<std::uint8_t> old(512, 0);
    le::Store16(old.data(), oldFlag);
    EXPECT_EQ(le::Load32(Build("PatientCase", old, 768).data()), newFlag) << oldFlag;
  }
}

TEST(TableMapping, PatientCaseClaimFormComment) {
  struct Case {
    std::string comment;  // at old 231
    bool written;
    std::string stored;
  };
  const std::string long70(70, 'x');
  // White space is trimmed at both ends only, so the inner tab stays. Nothing is written when no
  // text is left. The last case stores 71 + 56 = 127 characters of its 131.
  const Case cases[] = {
      {"", false, ""},
      {" \t \r\n", false, ""},
      {"  \tSee note\tbelow \t ", true, "See note\tbelow"},
      // 71 bytes without terminator run on into the next old text (302...).
      {long70 + "y" + std::string(60, 'z'), true, long70 + "y" + std::string(56, 'z')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comment);
    std::vector<std::uint8_t> old(512, 0);
    le::Store32(old.data() + 4, 4711);
    le::Store16(old.data() + 188, 3);
    PutText(old, 231, c.comment);
    // The buffer starts with a filler other than zero, so any byte the builder fails to clear
    // shows up in the comparison.
    std::vector<std::uint8_t> comment(192, 0xEE);
    ASSERT_EQ(BuildCaseCommentRecord(old, comment), c.written);
    // When no comment is written, the contents of the buffer are not checked.
    if (!c.written) continue;
    std::vector<std::uint8_t> expected(192, 0);
    le::Store32(expected.data() + 8, 4711);
    le::Store16(expected.data() + 12, 3);
    // Byte 16 is the comment's type, the value by which the indexes of PatientComments select
    // their records.
    expected[16] = 5;
    PutText(expected, 17, c.stored);
    ExpectSameBytes(comment, expected);
    // From offset 17, 127 characters end at 143, which leaves 144 for the terminator.
    EXPECT_LE(c.stored.size(), 127u);
  }
}

}  // namespace
