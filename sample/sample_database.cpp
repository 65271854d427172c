/*
 * Writes a reproducible sample database: a data folder and its facility folders, filled table by
 * table through the isam engine. WriteSampleDatabase checks that no table is in the way, then
 * walks the folders and kWriters, giving WriteTable a seed derived from folder and table position.
 * WriteTable creates the files, has the table's fill function build each record in a zeroed
 * buffer, adds it, then deletes some records and closes. Fill functions take ordinary values from
 * the random generator and place edge cases by record number, so these turn up at known positions
 * for any seed. ParseArguments turns the command line into the Options that steer all this.
 */
#include "sample/sample_database.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "convert/table_conversion.h"
#include "convert/tables.h"
#include "convert/text_field.h"
#include "isam/isam.h"
#include "platform/folders.h"
#include "platform/system_error.h"
#include "platform/le.h"

namespace sample {
namespace {

// splitmix64: the same numbers on every platform for a seed.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next() {
    // The step is added before mixing, so seed 0 works like any other. Unsigned arithmetic wraps,
    // which the algorithm relies on.
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Gives 0 to n - 1. For n of 0 or less it returns 0 without drawing, so the sequence does not
  // advance.
  int Below(int n) { return n <= 0 ? 0 : static_cast<int>(Next() % static_cast<std::uint64_t>(n)); }
  template <std::size_t N>
  const char* Pick(const char* const (&list)[N]) {
    // The list's length comes from its type, so a list can grow without a count to maintain. Below
    // takes the remainder by that length, so a longer list changes which entries a given seed
    // picks.
    return list[Below(static_cast<int>(N))];
  }

 private:
  std::uint64_t state_;
};

constexpr const char* kFirstNames[] = {"James",   "Mary",  "Robert", "Patricia",  "John",    "Jennifer",
                                       "Michael", "Linda", "David",  "Elizabeth", "William", "Barbara",
                                       "Richard", "Susan", "Joseph", "Jessica",   "Thomas",  "Sarah",
                                       "Charles", "Karen", "Maria",  "Daniel",    "Nancy",   "Matthew"};
constexpr const char* kLastNames[] = {"Smith",    "Johnson", "Williams",  "Brown",    "Jones",     "Garcia",
                                      "Miller",   "Davis",   "Rodriguez", "Martinez", "Hernandez", "Lopez",
                                      "Gonzalez", "Wilson",  "Anderson",  "Thomas",   "Taylor",    "Moore",
                                      "Jackson",  "Martin",  "Lee",       "Perez",    "Thompson",  "White"};
constexpr const char* kStreets[] = {"Main St", "Oak Ave",         "Maple Dr",     "Cedar Ln",     "Park Rd",
                                    "Elm St",  "Washington Blvd", "Lake View Ct", "Hillside Ave", "River Rd"};
constexpr const char* kCities[] = {"Springfield", "Riverton", "Fairview", "Greenville", "Madison",
                                   "Georgetown",  "Salem",    "Clinton",  "Franklin",   "Arlington"};
constexpr const char* kStates[] = {"IL", "OH", "TX", "CA", "NY", "PA", "GA", "NC", "MI", "WA"};
constexpr const char* kProcedures[] = {"99213", "99214", "99203", "97110", "97140",
                                       "98941", "20610", "36415", "81002", "90471"};
// Diagnoses go into fields as small as 11 bytes, which hold 10 characters; the longest here,
// S39.012A, has 8.
constexpr const char* kDiagnoses[] = {"M54.5", "J06.9",  "I10",      "E11.9",  "M25.511",
                                      "R51",   "Z00.00", "S39.012A", "M99.03", "F41.1"};
// The tightest field for a remark is the 35-byte comment in FillAccount. The longest remark has 32
// characters, and one of more than 34 would be cut there.
constexpr const char* kRemarks[] = {"Follow up in two weeks", "Patient tolerated treatment well",
                                    "Referred to specialist", "Insurance verified",
                                    "Co-pay collected",       "Reschedule if symptoms persist"};
constexpr const char* kCardNames[] = {"VISA", "MASTERCARD", "AMEX", "DISC"};

// Most dates add Below(3650) to this, giving 730000 to 733649.
constexpr std::int32_t kFirstDay = 730000;  // day numbers of the practice's dates

// None of the Put functions compares the offset with the record's size, so offset plus width must
// lie within the table's record length. Offsets count from the start of the record.
void Put8(std::vector<std::uint8_t>& r, std::size_t at, std::uint8_t v) { r[at] = v; }
void Put16(std::vector<std::uint8_t>& r, std::size_t at, std::uint16_t v) { le::Store16(r.data() + at, v); }
void Put32(std::vector<std::uint8_t>& r, std::size_t at, std::uint32_t v) { le::Store32(r.data() + at, v); }
void PutDouble(std::vector<std::uint8_t>& r, std::size_t at, double v) {
  std::uint64_t bits = 0;
  // Copying the bits keeps the sign of a negative zero, which FillPatient relies on.
  std::memcpy(&bits, &v, sizeof bits);
  le::Store64(r.data() + at, bits);
}

// A zero-terminated text in a field of `size` bytes (at most size - 1 characters).
void PutText(std::vector<std::uint8_t>& r, std::size_t at, std::size_t size, std::string_view text) {
  CopyToField(std::span<std::uint8_t>(r.data() + at, size), text);
}

// Exactly `size` characters and no terminator: the text runs on into the
// bytes behind the field.
void PutFullText(std::vector<std::uint8_t>& r, std::size_t at, std::size_t size, char base) {
  // The characters cycle through 26 values from the base: 35 characters from 'a' give a to z, then
  // a to i. A base past 'A' or 'a' runs beyond the letters, but with the bases used here no byte
  // becomes zero, so nothing inside the field ends the text early.
  for (std::size_t i = 0; i < size; ++i)
    r[at + i] = static_cast<std::uint8_t>(base + static_cast<int>(i % 26));
}

// The result has 12 characters, which with the terminator exactly fills the 13-byte phone fields.
std::string Phone(Rng& rng) {
  char text[48];
  std::snprintf(text, sizeof text, "%03d-%03d-%04d", 200 + rng.Below(700), 200 + rng.Below(700),
                rng.Below(10000));
  return text;
}

std::string Address(Rng& rng) { return std::to_string(1 + rng.Below(9800)) + " " + rng.Pick(kStreets); }

// Zero-padded to five digits: a draw of 42 gives 00042.
std::string Zip(Rng& rng) {
  char text[24];
  std::snprintf(text, sizeof text, "%05d", rng.Below(100000));
  return text;
}

// Draws whole cents and then divides, giving 0.00 to 499.99.
double Amount(Rng& rng) { return static_cast<double>(rng.Below(50000)) / 100.0; }

// The ids that tie the tables together.
struct Ids {
  int count = 0;  // records per table: patients 1..count, doctors 1..count
  // Count must not be 0 here. WriteTable calls the fill functions only from a loop that does not
  // run for 0 records.
  int Patient(int i) const { return i % count + 1; }
  // Spreads the doctors over the records: with a count of 1000, record 1 gets doctor 8 and record
  // 143 gets 1001 % 1000 + 1 = 2. If the count is a multiple of 7, only one doctor in seven is
  // used. At the 10000000 records ParseArguments allows, i * 7 still fits an int.
  int Doctor(int i) const { return (i * 7) % count + 1; }
  // Gives 1 for each i below count, which is the range WriteTable passes.
  int Case(int i) const { return i / count + 1; }
};

// Like the other fill functions, this sets only some fields and needs a zeroed record, so that the
// rest stay zero and short texts stay terminated. Bytes 0 to 3 are left alone. The form of the
// transaction follows i % 40: 0 to 5 are card transactions, 6 to 8 are single edge cases, and the
// rest are ordinary.
void FillAccount(Rng& rng, const Ids& ids, int i, std::vector<std::uint8_t>& r) {
  Put32(r, 4, static_cast<std::uint32_t>(i + 1));
  Put32(r, 8, static_cast<std::uint32_t>(ids.Patient(i)));
  const std::uint32_t day = static_cast<std::uint32_t>(kFirstDay + rng.Below(3650));
  Put32(r, 12, day);
  Put32(r, 16, day);
  Put32(r, 20, day + 30);
  Put16(r, 24, static_cast<std::uint16_t>(ids.Case(i)));
  Put8(r, 26, static_cast<std::uint8_t>(1 + rng.Below(4)));
  PutText(r, 76, 4, "11");
  PutText(r, 80, 4, "1");
  PutText(r, 84, 11, rng.Pick(kDiagnoses));
  // Nine doubles fill bytes 160 to 231, right up to the patient id at 232.
  for (std::size_t k = 0; k < 9; ++k) PutDouble(r, 160 + 8 * k, k == 0 ? 1.0 : Amount(rng));
  Put32(r, 232, static_cast<std::uint32_t>(ids.Patient(i)));
  Put32(r, 240, static_cast<std::uint32_t>(ids.Doctor(i)));
  Put32(r, 244, 1);
  Put16(r, 268, static_cast<std::uint16_t>(rng.Below(5)));
  // Three in ten get 0, the others a number from 1 to 20.
  Put16(r, 272, static_cast<std::uint16_t>(rng.Below(10) < 3 ? 0 : 1 + rng.Below(20)));  // bill id
  Put32(r, 336, static_cast<std::uint32_t>(rng.Below(86400)));
  Put32(r, 356, day + 1);
  const int kind = i % 40;
  if (kind < 6) {  // card transactions with each comment form
    // Kind 4 gets 2 and the other card kinds get 1; in ordinary transactions this byte stays zero.
    Put8(r, 314, kind == 4 ? 2 : 1);
    PutText(r, 28, 16, "MERCHANT" + std::to_string(1000 + rng.Below(9000)));
    PutText(r, 44, 16, "ACCT" + std::to_string(rng.Below(1000000)));
    PutText(r, 60, 16, rng.Pick(kCardNames));
    PutText(r, 131, 29, "TX" + std::to_string(rng.Next() % 100000000));
    // Drawn apart from the card name stored at 60, so the name in the comment may differ from the
    // one in that field.
    const char* card = rng.Pick(kCardNames);
    // Indexed by kind, so the number of entries must match the kind < 6 test above. The last entry
    // has 34 characters and fills the 35-byte field with its terminator.
    const std::string comments[] = {
        std::string(card) + " 4111:567890",    // name, space, number, colon, number
        "MASTERCARD",                          // no space
        std::string(card) + " 3782822463",     // space, no colon
        std::string(card) + " 6011 34:56:78",  // three words, two colons
        " 4455:778899",                        // leading space
        "ABCDEFGHIJKLMNOPQR 1:0123456789XYZ",  // parts longer than their fields
    };
    PutText(r, 274, 35, comments[kind]);
    // Replaces the merchant id written above. The account text begins at 44, directly behind it,
    // so reading past 16 characters runs on into "ACCT".
    if (kind == 0) PutFullText(r, 28, 16, 'M');  // merchant id without terminator
    return;
  }
  PutText(r, 28, 16, "OFF" + std::to_string(1 + rng.Below(9)));
  PutText(r, 44, 16, rng.Pick(kProcedures));
  PutText(r, 60, 16, rng.Below(4) == 0 ? "25" : "");
  PutText(r, 131, 29, std::to_string(1000 + rng.Below(90000)));
  if (kind == 6) {
    PutText(r, 274, 35, "VISA 4111:123456");  // card-like comment, ordinary transaction
  } else if (kind == 7) {
    PutFullText(r, 274, 35, 'a');  // 35 characters running on into the COB data
    // Placed directly behind the comment, 274 + 35 = 309. Read without a limit, the comment has 37
    // characters and ends in XY.
    PutText(r, 309, 3, "XY");
  } else if (kind == 8) {
    // Overwrites the "11" set earlier. The field at 80 holds "1", so an unbounded read gives
    // PQRS1.
    PutFullText(r, 76, 4, 'P');  // place of service of 4 characters
  } else {
    PutText(r, 274, 35, rng.Pick(kRemarks));
  }
}

void FillAppointment(Rng& rng, const Ids& ids, int i, std::vector<std::uint8_t>& r) {
  Put32(r, 4, static_cast<std::uint32_t>(ids.Patient(i)));
  Put32(r, 8, static_cast<std::uint32_t>(ids.Doctor(i)));
  Put32(r, 12, 1);
  // Record 1 takes slot 0 and record 26 takes slot 25, each the slot of the record before it.
  // Patient and doctor still come from i, so the two records share the times but not the ids.
  const int slot = (i % 25 == 1) ? i - 1 : i;  // every 25th pair: same date and time
  // A day has 16 half-hour slots, with times in seconds since midnight. Slot 17 falls on day
  // 730001, starts at 8 * 3600 + 1800 = 30600 (8:30) and ends at 32400. The last slot of a day
  // ends at 16:00.
  Put32(r, 16, static_cast<std::uint32_t>(kFirstDay + slot / 16));
  Put32(r, 20, static_cast<std::uint32_t>(kFirstDay + slot / 16 - 7));
  Put32(r, 24, static_cast<std::uint32_t>(8 * 3600 + (slot % 16) * 1800));
  Put32(r, 28, static_cast<std::uint32_t>(8 * 3600 + (slot % 16) * 1800 + 1800));
  Put32(r, 32, 0x00FF0000);
  Put16(r, 36, 30);
  Put16(r, 38, static_cast<std::uint16_t>(1 + rng.Below(5)));
  Put16(r, 40, 1);
  Put16(r, 42, 1);
  Put8(r, 47, rng.Below(20) == 0 ? 1 : 0);
  Put8(r, 49, 1);
  if (i % 30 == 3) {
    Put8(r, 46, 1);
    // The field ends at 78 and the first name starts at 79, so an unbounded read runs on into the
    // name. The two bytes at 95 run into the phone number at 97 in the same way.
    PutFullText(r, 53, 26, 'A');  // 26 characters: cut to 25
    PutText(r, 79, 16, rng.Pick(kFirstNames));
    PutFullText(r, 95, 2, 'Q');  // initial without terminator
    PutText(r, 97, 13, Phone(rng));
  }
  if (i % 30 == 4) {
    PutFullText(r, 110, 90, 'c');  // all 90 characters, no terminator
  } else {
    PutText(r, 110, 90, rng.Pick(kRemarks));
  }
  Put32(r, 200, static_cast<std::uint32_t>(rng.Below(86400)));
  Put32(r, 208, 0x00FFFFFF);
}

void FillBill(Rng& rng, const Ids& ids, int i, std::vector<std::uint8_t>& r) {
  Put32(r, 4, static_cast<std::uint32_t>(ids.Patient(i)));
  Put16(r, 8, 1);
  Put16(r, 10, static_cast<std::uint16_t>(ids.Case(i)));
  Put32(r, 12, static_cast<std::uint32_t>(ids.Doctor(i)));
  Put32(r, 16, 1);
  const auto day = static_cast<std::uint32_t>(kFirstDay + rng.Below(3650));
  // Six consecutive days, at bytes 20 to 43.
  for (std::size_t k = 0; k < 6; ++k) Put32(r, 20 + 4 * k, day + static_cast<std::uint32_t>(k));
  Put16(r, 52, 1);
  Put16(r, 54, static_cast<std::uint16_t>(1 + rng.Below(12)));
  Put8(r, 58, rng.Below(2) != 0 ? 1 : 0);
  PutText(r, 61, 4, "831");
  // Records 0 and 1 of each 30 sit on either side of the limit: 78 characters plus terminator fill
  // the 79 bytes exactly, while 79 characters leave no room for one and meet the amounts at 144.
  if (i % 30 == 1) {
    PutFullText(r, 65, 79, 'r');  // 79 characters: cut to 78
  } else if (i % 30 == 0) {
    PutText(r, 65, 79, std::string(78, 'R'));  // exactly the limit: kept whole
  } else {
    PutText(r, 65, 79, rng.Pick(kRemarks));
  }
  for (std::size_t k = 0; k < 11; ++k) PutDouble(r, 144 + 8 * k, Amount(rng));
  PutText(r, 232, 3, "P");
  if (i % 30 == 2) {
    // Fills bytes 235 to 265, so the nonzero number stored at 266 follows the text directly.
    PutFullText(r, 235, 31, 't');
  } else {
    PutText(r, 235, 31, "Claim " + std::to_string(i));
  }
  Put16(r, 266, 1);
}

void FillCondition(Rng& rng, const Ids& ids, int i, std::vector<std::uint8_t>& r) {
  Put32(r, 4, static_cast<std::uint32_t>(ids.Patient(i)));
  const auto day = static_cast<std::uint32_t>(kFirstDay + rng.Below(3650));
  // Of the 18 day numbers, those at k = 0, 3, 6, 9, 12 and 15 get a date and the others stay 0, so
  // both set and empty dates occur in every record.
  for (std::size_t k = 0; k < 18; ++k)
    Put32(r, 8 + 4 * k, k % 3 == 0 ? day + static_cast<std::uint32_t>(k) : 0);
  if (i % 20 == 0) Put32(r, 80, 0xDEADBEEF);  // not carried over
  PutDouble(r, 88, Amount(rng));
  Put16(r, 104, 1);
  Put16(r, 106, static_cast<std::uint16_t>(ids.Case(i)));
  Put16(r, 108, static_cast<std::uint16_t>(rng.Below(30)));
  for (std::size_t k = 0; k < 4; ++k) PutText(r, 126 + 11 * k, 11, rng.Pick(kDiagnoses));
  if (i % 20 == 1) {
    PutFullText(r, 170, 56, 'd');  // 56 characters: cut to 55
  } else {
    PutText(r, 170, 56, "Low back pain");
  }
  PutText(r, 394, 16, "L5");
  PutText(r, 410, 3, rng.Pick(kStates));
  Put8(r, 413, 1);
}

// The unnamed Ids is there because the signature must match FillFn; procedures refer to no patient
// or doctor.
void FillCPT(Rng& rng, const Ids&, int i, std::vector<std::uint8_t>& r) {
  char code[48];
  const int kind = i % 100;
  if (kind == 5 || kind == 6) {
    // 16-character codes that differ only in their 16th character: the new
    // unique key keeps 15 of them, so the second is refused there.
    std::snprintf(code, sizeof code, "Q%014d%c", i - (kind == 6 ? 1 : 0), kind == 5 ? 'A' : 'B');
  } else {
    std::snprintf(code, sizeof code, "C%06d", i);
  }
  // Copied without a terminator because PutText would cut a 16-character code to 15. Such a code
  // fills bytes 4 to 19, up to the description at 20; shorter codes are ended by the zeroed
  // record.
  std::memcpy(r.data() + 4, code, std::strlen(code));
  PutText(r, 20, 42, std::string("Procedure ") + rng.Pick(kProcedures));
  Put16(r, 62, 1);
  for (std::size_t k = 0; k < 10; ++k) PutText(r, 64 + 16 * k, 16, k < 2 ? rng.Pick(kProcedures) : "");
  PutText(r, 224, 16, rng.Pick(kProcedures));
  PutText(r, 256, 8, "11");
  PutText(r, 264, 8, "1");
  // Varies the two text parts at 272 and 500 through empty, one-sided, padded and overlong.
  // Because the case is the last digit of i, ten records in a row cover all the forms.
  switch (i % 10) {
    case 0:
      break;  // both parts empty
    case 1:
      PutText(r, 500, 21, rng.Pick(kDiagnoses));
      break;  // second only
    case 2:
      PutText(r, 272, 21, rng.Pick(kDiagnoses));
      break;  // first only
    case 3:
      PutText(r, 272, 21, "I10  ");
      PutText(r, 500, 21, "E11.9\t");
      break;
    case 4:  // the first part runs on into the CLIA text: cut to 44
      // The 21 characters here and the 11 of the CLIA text read as 32, and the second part adds
      // 20. That makes 52, which is over the limit of 44.
      PutFullText(r, 272, 21, 'R');
      PutText(r, 293, 21, "CLIA05D0001");
      PutText(r, 500, 21, "SSSSSSSSSSSSSSSSSSSS");
      break;
    default:
      PutText(r, 272, 21, rng.Pick(kDiagnoses));
      PutText(r, 500, 21, rng.Pick(kDiagnoses));
  }
  for (std::size_t k = 0; k < 10; ++k) PutDouble(r, 384 + 8 * k, Amount(rng));
  Put32(r, 464, static_cast<std::uint32_t>(kFirstDay + rng.Below(3650)));
  Put32(r, 468, 1);  // profile id
  Put16(r, 476, static_cast<std::uint16_t>(rng.Below(100)));
  Put8(r, 497, rng.Below(10) == 0 ? 1 : 0);
  PutText(r, 522, 21, "00000000000");
  PutText(r, 545, 55, rng.Below(3) == 0 ? "Bill with modifier" : "");
}

void FillDoctor(Rng& rng, const Ids&, int i, std::vector<std::uint8_t>& r) {
  // Numbered from 1 without gaps, so each value of Ids::Doctor finds its record in a table of the
  // same count.
  Put32(r, 4, static_cast<std::uint32_t>(i + 1));
  Put32(r, 8, 1);
  PutText(r, 12, 35, "Family Practice Clinic");
  PutText(r, 47, 16, rng.Pick(kFirstNames));
  PutText(r, 63, 26, rng.Pick(kLastNames));
  PutText(r, 89, 11, rng.Below(2) != 0 ? "MD" : "DC");
  Put16(r, 100, static_cast<std::uint16_t>(1 + rng.Below(4)));
  PutText(r, 102, 36, Address(rng));
  PutText(r, 138, 21, rng.Pick(kCities));
  PutText(r, 159, 3, rng.Pick(kStates));
  PutText(r, 162, 11, Zip(rng));
  PutText(r, 173, 13, Phone(rng));
  PutText(r, 191, 13, Phone(rng));
  PutText(r, 204, 31, "doctor" + std::to_string(i + 1) + "@practice.example");
  PutText(r, 235, 33, "Prefers morning appointments");
  PutText(r, 268, 19, "207Q00000X");
  for (std::size_t n = 0; n < 10; ++n) {
    // Ten entries of 32 bytes: 31 for the text and a last byte holding 1, 2 or 3 in the first
    // three entries and 0 in the others. A full text in one of the later entries is therefore
    // ended by that zero, while in the first three it runs on through the nonzero byte.
    const std::size_t at = 288 + 32 * n;
    if (i % 25 == 2) {
      PutFullText(r, at, 31, static_cast<char>('A' + n));  // 31 characters, no terminator
    } else if (n < 3) {
      PutText(r, at, 31, std::to_string(1000000 + rng.Below(9000000)));
    }
    Put8(r, at + 31, static_cast<std::uint8_t>(n < 3 ? n + 1 : 0));
  }
  PutText(r, 720, 16, "RETAIL" + std::to_string(i));
  Put8(r, 844, i % 10 == 0 ? 1 : 0);  // every tenth provider inactive
}

void FillEHR(Rng& rng, const Ids& ids, int i, std::vector<std::uint8_t>& r) {
  // Record 2 takes the key of record 1, and record 22 that of record 21. The date is computed from
  // the key and not drawn, since a draw would separate the pair. The doctor still follows i and is
  // not part of what they share.
  const int key = (i % 20 == 2) ? i - 1 : i;  // pairs with the same patient, case and date
  Put32(r, 4, static_cast<std::uint32_t>(ids.Patient(key)));
  Put32(r, 8, static_cast<std::uint32_t>(ids.Doctor(i)));
  Put32(r, 12, 1);
  Put32(r, 16, static_cast<std::uint32_t>(kFirstDay + key % 3650));
  Put16(r, 20, static_cast<std::uint16_t>(ids.Case(key)));
  Put16(r, 22, static_cast<std::uint16_t>(1 + rng.Below(9)));
  // Random bytes with about a quarter forced to zero, so zeros occur in the middle of the data as
  // well as at its end.
  for (std::size_t k = 24; k < 344; ++k) r[k] = static_cast<std::uint8_t>(rng.Below(4) == 0 ? 0 : rng.Next());
}

void FillPatient(Rng& rng, const Ids&, int i, std::vector<std::uint8_t>& r) {
  Put32(r, 4, static_cast<std::uint32_t>(i + 1));
  // Records 5 and 6 of each 30 test both sides of the limit: 25 characters with a terminator, then
  // 26 without one that run on into the first name at 34.
  if (i % 30 == 6) {
    PutFullText(r, 8, 26, 'L');  // 26 characters: cut to 25
  } else if (i % 30 == 5) {
    PutText(r, 8, 26, std::string(25, 'K'));  // exactly the limit: kept whole
  } else {
    PutText(r, 8, 26, rng.Pick(kLastNames));
  }
  PutText(r, 34, 16, rng.Pick(kFirstNames));
  PutText(r, 50, 2, std::string(1, static_cast<char>('A' + rng.Below(26))));
  PutText(r, 68, 36, Address(rng));
  Put32(r, 104, static_cast<std::uint32_t>(1 + rng.Below(5)));
  PutText(r, 124, 16, "Note");
  PutText(r, 140, 21, rng.Pick(kCities));
  PutText(r, 161, 3, rng.Pick(kStates));
  PutText(r, 164, 11, Zip(rng));
  PutText(r, 269, 13, Phone(rng));
  PutText(r, 282, 13, Phone(rng));
  PutText(r, 301, 13, Phone(rng));
  PutText(r, 353, 47, "patient" + std::to_string(i + 1) + "@mail.example");
  PutText(r, 514, 12, "U" + std::to_string(100000 + i));
  Put16(r, 526, static_cast<std::uint16_t>(rng.Below(5)));
  const bool inactive = i % 7 == 0;
  // Drawn even when it is replaced below, so the inactive cases do not shift the later draws of
  // the record.
  double balance = Amount(rng);
  if (inactive && i % 14 == 0) balance = 0.0;  // inactive with zero balance: not in index 8
  // Has to follow the line above, because a multiple of 98 is also a multiple of 14. Record 7
  // keeps its drawn balance, record 14 gets 0.0 and record 98 gets -0.0, which compares equal to
  // zero but has different bits.
  if (inactive && i % 98 == 0) balance = -0.0;
  PutDouble(r, 528, balance);
  // Reaches from 710000 to 734999, so it can lie long before the other dates and also slightly
  // after them.
  Put32(r, 536, static_cast<std::uint32_t>(kFirstDay - 20000 + rng.Below(25000)));
  Put32(r, 540, static_cast<std::uint32_t>(100000000 + rng.Below(800000000)));
  Put32(r, 544, static_cast<std::uint32_t>(kFirstDay + rng.Below(3650)));
  Put16(r, 568, 1);
  Put8(r, 576, static_cast<std::uint8_t>(rng.Below(2)));
  Put8(r, 577, i % 50 == 4 ? 0xA1 : 0);
  Put8(r, 578, i % 50 == 4 ? 0xB2 : 0);
  Put8(r, 580, inactive ? 1 : 0);
}

void FillPatientComments(Rng& rng, const Ids& ids, int i, std::vector<std::uint8_t>& r) {
  // Records 9, 20, 31 and so on get 0 in place of their number.
  Put32(r, 4, i % 11 == 9 ? 0 : static_cast<std::uint32_t>(i + 1));  // some without serial id
  Put32(r, 8, static_cast<std::uint32_t>(ids.Patient(i)));
  Put16(r, 12, static_cast<std::uint16_t>(ids.Case(i)));
  Put16(r, 14, static_cast<std::uint16_t>(rng.Below(5)));
  Put8(r, 16, static_cast<std::uint8_t>(1 + i % 9));  // every type 1 to 9
  if (i % 40 == 11) {
    // Fills bytes 17 to 144. Bytes 145 to 147 are never set and stay zero, so they end the text
    // for a reader that goes past the field.
    PutFullText(r, 17, 128, 'k');  // 128 bytes without terminator, copied unchanged
  } else {
    PutText(r, 17, 128, rng.Pick(kRemarks));
  }
  Put32(r, 148, static_cast<std::uint32_t>(ids.Patient(i)));
}

void FillPatientCase(Rng& rng, const Ids& ids, int i, std::vector<std::uint8_t>& r) {
  // This is the one fill function that writes into the first four bytes of a record; the others
  // leave them zero.
  if (i % 50 == 5) Put16(r, 0, 0xFFFE);
  if (i % 50 == 6) Put16(r, 0, 0x0001);
  Put16(r, 2, static_cast<std::uint16_t>(rng.Below(20)));
  Put32(r, 4, static_cast<std::uint32_t>(ids.Patient(i)));
  Put32(r, 8, static_cast<std::uint32_t>(ids.Doctor(i)));
  Put32(r, 12, 1);
  Put32(r, 28, static_cast<std::uint32_t>(1 + rng.Below(3)));  // profile
  // Four groups of 24 bytes from 40 to 135, each with two doubles, an id and a 16-bit number. Only
  // the first group carries values.
  for (std::size_t g = 0; g < 4; ++g) {
    const std::size_t at = 40 + 24 * g;
    PutDouble(r, at, g == 0 ? 500.0 : 0.0);
    PutDouble(r, at + 8, g == 0 ? Amount(rng) : 0.0);
    Put32(r, at + 16, g == 0 ? static_cast<std::uint32_t>(ids.Patient(i)) : 0);
    Put16(r, at + 20, g == 0 ? 1 : 0);
  }
  for (std::size_t k = 0; k < 6; ++k) PutDouble(r, 136 + 8 * k, Amount(rng));
  Put16(r, 188, static_cast<std::uint16_t>(ids.Case(i)));
  PutText(r, 190, 41, "HCFA box 19");
  // Must come before the switch, since case 4 replaces this text with the end of its long run.
  PutText(r, 343, 36, rng.Below(2) != 0 ? "Teacher" : "Engineer");
  switch (i % 10) {
    case 0:
      break;  // empty
    case 1:
      PutText(r, 231, 71, " \t  \r\n ");
      break;  // white space only
    case 2:
      PutText(r, 231, 71, "   Patient fell at home \t ");
      break;  // padded
    case 3:
      PutText(r, 231, 71, "Two  spaces\tand a tab");
      break;  // inner white space
    case 4:   // 71 characters without terminator running on for 130: cut to 127
      // Three adjoining fields form one text: 71 + 41 + 18 = 130 characters, with the first
      // terminator after the third.
      PutFullText(r, 231, 71, 'a');
      PutFullText(r, 302, 41, 'n');
      PutText(r, 343, 36, "Occupation runs on");
      break;
    default:
      PutText(r, 231, 71, rng.Pick(kRemarks));
  }
  // Left out for case 4, where it would put a terminator into the run and shorten it to 71 + 19 =
  // 90 characters, below the limit being tested.
  if (i % 10 != 4) PutText(r, 302, 41, "Additional services");
  PutText(r, 379, 26, "Case " + std::to_string(i + 1));
  Put32(r, 484, static_cast<std::uint32_t>(kFirstDay + rng.Below(3650)));
}

using FillFn = void (*)(Rng&, const Ids&, int, std::vector<std::uint8_t>&);

// Describes how one table is produced. An archive table is written only when Options::archives is
// set, and transactionTypes makes WriteTable store an extra resource before the first record.
struct TableWriter {
  const char* table;
  FillFn fill;
  bool archive;
  bool transactionTypes;
};

// The position in this list enters the table's seed, so inserting or moving a row changes the
// generated data of the tables behind it, while appending leaves the others as they are. An
// archive shares its fill function with the live table and so has the same edge cases, but other
// random values.
constexpr TableWriter kWriters[] = {
    {"Account", FillAccount, false, true},
    {"AccountArchive", FillAccount, true, true},
    {"Appointment", FillAppointment, false, false},
    {"AppointmentArchive", FillAppointment, true, false},
    {"Bill", FillBill, false, false},
    {"BillArchive", FillBill, true, false},
    {"Condition", FillCondition, false, false},
    {"CPT", FillCPT, false, false},
    {"Doctor", FillDoctor, false, false},
    {"EHR", FillEHR, false, false},
    {"Patient", FillPatient, false, false},
    {"PatientComments", FillPatientComments, false, false},
    {"PatientCase", FillPatientCase, false, false},
};

// The engine's answer in words, where it has some: the failures a user can
// do something about (a table already there, a folder that cannot be
// written, a full disk).
std::string CauseOf(const std::string& path, int err) {
  const int code = isam::CallerSystemCode();
  // A code of 0 or less carries no system message, so fixed words take its place.
  const std::string system = code > 0 ? platform::SystemErrorMessage(code) : "the system refused it";
  switch (err) {
    case kErrDataExists:
      return path + ".dat already exists";
    case kErrIndexExists:
      return path + ".idx already exists";
    case kErrDataCreateFailed:
      return path + ".dat cannot be created: " + system;
    case kErrIndexCreateFailed:
      return path + ".idx cannot be created: " + system;
    case kErrShortWrite:
    case kErrFlushFailed:
      return "a file of " + path + " cannot be written: " + system;
    default:
      // An empty answer tells Describe to leave out the part in parentheses.
      return {};
  }
}

// Builds texts such as "Creating data/Bill failed error: N (data/Bill.dat already exists)".
// CauseOf asks the engine for its current system code, so WriteTable calls this before it closes
// the files, which could set another.
std::string Describe(const char* what, const std::string& folder, const char* table, int err) {
  std::string text = std::string(what) + " " + folder + "/" + table + " failed error: " + std::to_string(err);
  if (const std::string cause = CauseOf(folder + "/" + table, err); !cause.empty())
    text += " (" + cause + ")";
  return text;
}

bool WriteTable(const TableWriter& w, const std::string& folder, int records, std::uint64_t seed,
                std::int64_t& done, std::int64_t total, const ProgressFn& progress, std::string& error) {
  // The result is used without a test, so each name in kWriters must have a table definition.
  const TableDefinition* d = FindTableDefinition(w.table);
  const std::string path = folder + "/" + w.table;
  // Works on a copy, so that setting the name and number leaves the shared definition unchanged.
  // The name points into path, which therefore has to live as long as the spec is in use.
  IsamFileSpec spec = *d->oldSet;
  spec.fileName = path.c_str();
  spec.fileNumber = -1;
  IsamError err = CreateIsamFiles(&spec);
  if (err != 0) {
    error = Describe("Creating", folder, w.table, err);
    return false;
  }
  const std::int16_t file = spec.openFileNumber;
  Rng rng(seed);
  if (w.transactionTypes) {
    std::vector<std::uint8_t> image(3932);
    le::Store32(image.data(), 99999);
    le::Store32(image.data() + 4, 100);
    // Uses the same generator as the records: 3924 draws are taken here before the first one. A
    // change to the image size would change the random values throughout both account tables.
    for (std::size_t k = 8; k < image.size(); ++k) image[k] = static_cast<std::uint8_t>(rng.Next());
    err = AddResource(file, image.data(), static_cast<std::int32_t>(image.size()));
    if (err != 0) {
      error = Describe("Adding transaction types to", folder, w.table, err);
      CloseIsamFiles(&spec);
      return false;
    }
  }
  const Ids ids{records};
  std::vector<std::uint8_t> record(spec.recordLength);
  for (int i = 0; i < records; ++i) {
    // The buffer is reused. Without clearing it, fields a fill function skips would keep the
    // previous record's data, and texts without terminator would run on into leftovers.
    std::fill(record.begin(), record.end(), std::uint8_t{0});
    w.fill(rng, ids, i, record);
    err = AddIsamRecord(file, record.data());
    if (err != 0) {
      error = Describe("Adding a record to", folder, w.table, err) + " (record " + std::to_string(i) + ")";
      CloseIsamFiles(&spec);
      return false;
    }
    // The counter runs on across tables and folders, so reports come every 256 records of the
    // whole job. An empty progress function is allowed.
    if (++done % 256 == 0 && progress) progress(done, total);
  }
  // Deleted slots throughout, as a practice's files have them: a walk over
  // the records deletes the ninth of every ten now and then (always the
  // first), chosen by its own generator so the records themselves stay as
  // they are. The ninth of ten carries none of the edge cases above.
  Rng deletions(seed ^ 0xDE1E7EDULL);
  int walked = 0;
  for (err = FirstIsamRecord(file, record.data()); err == 0;
       err = NextIsamRecord(file, record.data()), ++walked) {
    // Position 8 is deleted without a draw; positions 18, 28 and so on go with a chance of one in
    // three. Deleted records still count as walked, so the positions do not shift. A table of
    // eight records or fewer loses none.
    if (walked % 10 != 8 || (walked != 8 && deletions.Below(3) != 0)) continue;
    err = DeleteIsamRecord(file);
    if (err != 0) break;
  }
  // The end of the walk shows as kErrNoMoreRecords. A failed delete leaves the loop with its own
  // code, so this one test catches errors from both the walk and the delete.
  if (err != kErrNoMoreRecords) {
    error = Describe("Deleting a record of", folder, w.table, err);
    CloseIsamFiles(&spec);
    return false;
  }
  // Here an error from the close fails the table. On the paths above its result is ignored,
  // because an earlier error is already being reported.
  err = CloseIsamFiles(&spec);
  if (err != 0) {
    error = Describe("Closing", folder, w.table, err);
    return false;
  }
  return true;
}

bool MakeFolder(const std::string& folder, std::string& error) {
  // A folder that already exists counts as success, so a sample can go into an existing folder
  // without tables.
  if (folders::MakeFolder(folder) || folders::IsRealFolder(folder)) return true;
  error = "Cannot create folder " + folder + ": " +
          (folders::Exists(folder) ? std::string("a file of that name is in the way")
                                   : std::string("the system refused to create it"));
  return false;
}

}  // namespace

std::vector<std::string> FacilityNames(int count) {
  static constexpr const char* kNames[] = {"NORTH", "SOUTH", "EAST", "WEST", "CENTRAL"};
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    // The first five names are fixed, then numbering continues from the position: index 5 gives
    // SITE6.FAC. A count of 0 gives an empty list.
    names.push_back((i < 5 ? std::string(kNames[i]) : "SITE" + std::to_string(i + 1)) + ".FAC");
  }
  return names;
}

bool WriteSampleDatabase(const Options& options, const ProgressFn& progress, std::string& error) {
  if (options.records < 0 || options.facilities < 0) {
    error = "Record and facility counts must not be negative";
    return false;
  }
  // The main folder comes first because the facility folders lie inside it. Its index 0 also keeps
  // its data the same however many facilities are asked for.
  std::vector<std::string> folders{options.folder};
  for (const std::string& name : FacilityNames(options.facilities))
    folders.push_back(options.folder + "/" + name);
  int tables = 0;
  for (const TableWriter& w : kWriters) tables += (!w.archive || options.archives) ? 1 : 0;
  // With 2 facilities, archives and 1000 records this is 3 * 13 * 1000 = 39000. At the limits of
  // ParseArguments it exceeds 13 billion, hence the 64-bit arithmetic.
  const std::int64_t total = static_cast<std::int64_t>(folders.size()) * tables * options.records;
  // A sample goes only where no table is: one written over a practice's
  // files, or beside them, would mix the two.
  for (const std::string& folder : folders) {
    // Runs through all folders before anything is created, which is what makes "nothing was
    // written" true. The archive tables are checked even when they will not be written.
    for (const TableWriter& w : kWriters) {
      for (const char* extension : {".dat", ".idx"}) {
        const std::string path = folder + "/" + w.table + extension;
        if (!folders::Exists(path)) continue;
        error = path +
                " already exists: db2sample writes only into a new folder or one without tables; nothing "
                "was written";
        return false;
      }
    }
  }
  std::int64_t done = 0;
  for (std::size_t f = 0; f < folders.size(); ++f) {
    // The first failure ends the run and leaves the tables written so far in place, so a new run
    // into the same folder is refused by the check above.
    if (!MakeFolder(folders[f], error)) return false;
    for (std::size_t t = 0; t < std::size(kWriters); ++t) {
      const TableWriter& w = kWriters[t];
      if (w.archive && !options.archives) continue;
      // Gives each table of each folder its own sequence: seed 1, folder 2, table 4 makes 1000003
      // + 202 + 4 = 1000209. The factor 101 must stay above the number of tables, or two of them
      // could share a seed. Skipped archives still count in t, so leaving them out does not change
      // the other tables.
      const std::uint64_t seed = options.seed * 1000003ULL + f * 101ULL + t;
      if (!WriteTable(w, folders[f], options.records, seed, done, total, progress, error)) return false;
    }
  }
  // Brings the display to the full total, which the steps of 256 usually miss. With 0 records this
  // call passes a total of 0, so a callback must not divide by it unchecked.
  if (progress) progress(total, total);
  return true;
}

bool ParseArguments(const std::vector<std::string>& args, Options& options, std::string& error) {
  // Reads the value behind option i and moves i onto it, so the caller's loop continues after the
  // value. On failure it sets the error and leaves out unchanged.
  auto number = [&](std::size_t& i, long long low, long long high, long long& out) {
    if (i + 1 >= args.size()) {
      error = args[i] + " needs a number";
      return false;
    }
    const std::string& text = args[++i];
    char* end = nullptr;
    // Cleared first because strtoll sets errno on overflow but does not reset it on success.
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    // Text such as 12x is refused because end does not reach the terminator. An empty text needs
    // its own test, since there end already points at the terminator and the value is 0.
    if (text.empty() || *end != '\0' || errno != 0 || v < low || v > high) {
      error = "Not a valid number for " + args[i - 1] + ": " + text;
      return false;
    }
    out = v;
    return true;
  };
  bool haveFolder = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    long long v = 0;
    if (args[i] == "--records") {
      // The upper limits keep the casts to int exact. A repeated option simply overwrites the
      // earlier value.
      if (!number(i, 0, 10000000, v)) return false;
      options.records = static_cast<int>(v);
    } else if (args[i] == "--facilities") {
      if (!number(i, 0, 100, v)) return false;
      options.facilities = static_cast<int>(v);
    } else if (args[i] == "--seed") {
      if (!number(i, 0, 0x7FFFFFFFFFFFFFFFLL, v)) return false;
      options.seed = static_cast<std::uint64_t>(v);
    } else if (args[i] == "--no-archives") {
      options.archives = false;
    } else if (args[i] == "--help" || args[i] == "-h") {
      // Returns at once, so no folder is required and later arguments are not looked at. An error
      // in an earlier argument still comes first.
      options.help = true;
      return true;
    } else if (args[i] == "--version" || args[i] == "-V") {
      options.version = true;
      return true;
    } else if (!args[i].empty() && args[i][0] != '-' && !haveFolder) {
      options.folder = args[i];
      haveFolder = true;
    } else {
      error = "Unexpected argument: " + args[i];
      return false;
    }
  }
  if (!haveFolder) {
    error = "Usage: db2sample DIR [--records N] [--facilities K] [--seed S] [--no-archives]";
    return false;
  }
  return true;
}

const char* UsageText() {
  // The defaults named here repeat the initial values in Options, and the first line repeats the
  // message in ParseArguments; a change to one needs the other.
  return "Usage: db2sample DIR [--records N] [--facilities K] [--seed S] [--no-archives]\n"
         "Writes a synthetic practice data folder DIR in the old table layouts.\n"
         "  --records N     records per table (default 1000)\n"
         "  --facilities K  facility folders (*.FAC) below DIR (default 0)\n"
         "  --seed S        seed of the generated data (default 1)\n"
         "  --no-archives   leave out the three archive tables\n"
         "  -h, --help      show this text\n"
         "  -V, --version   show the version\n";
}

}  // namespace sample
