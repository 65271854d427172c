// A small patient table on the engine's public interface: it creates the
// file set Patients (Patients.dat, Patients.idx) in the current folder with
// two indexes, adds records, finds one by key, walks the set in key order,
// updates a record (its name key moves), deletes one, closes the set, opens
// it again and checks it. Every step prints one line; any failure prints the
// error number and ends with exit status 1.
//
// The record (48 bytes, little-endian):
//   0 u32       patient number      index 1, unique
//   4 char[20]  surname             index 2, duplicates allowed
//  24 char[16]  first name
//  40 u32       date of birth (yyyymmdd)
//  44 u32       reserved (0)
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "isam/isam.h"

namespace {

constexpr std::uint16_t kRecordLength = 48;

// Index 1: the patient number, a mode 1 segment (an unsigned number, kept
// big-endian in the key so that keys sort as numbers). Index 2: the surname
// as its bytes (mode 0); an index with duplicates has a 4-byte suffix beyond
// its segments.
const KeySegmentSpec kByNumber[] = {{0, 4, 1}};
const KeySegmentSpec kBySurname[] = {{4, 20, 0}};
const IsamIndexSpec kIndexes[] = {
    {4, 0, 0, 0, 0, 1, kByNumber, "PatientNumber", nullptr, nullptr, nullptr},
    {24, 0, 1, 0, 0, 1, kBySurname, "Surname", nullptr, nullptr, nullptr},
};

// The schema the set stores with its records, for the tools (isamdump) and
// the index conditions.
const FieldSpec kFields[] = {
    {"PatientNumber", 0, 59, 0}, {"Surname", 0, 144, 20}, {"FirstName", 0, 144, 16},
    {"BirthDate", 0, 59, 0},     {"Reserved", 0, 59, 0},
};

struct Patient {
  std::uint32_t number;
  const char* surname;
  const char* firstName;
  std::uint32_t birth;
};

const Patient kPatients[] = {
    {1001, "Miller", "Anna", 19610412}, {1002, "Baker", "Tom", 19780930},  {1003, "Miller", "Jon", 19900102},
    {1004, "Clark", "Ruth", 19551117},  {1005, "Adams", "Lena", 20010623},
};

void Store32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t Load32(const std::uint8_t* at) {
  return std::uint32_t{at[0]} | std::uint32_t{at[1]} << 8 | std::uint32_t{at[2]} << 16 |
         std::uint32_t{at[3]} << 24;
}
// A text into a fixed field: at most size - 1 characters and a zero.
void StoreText(std::uint8_t* at, std::size_t size, const char* text) {
  std::memset(at, 0, size);
  std::strncpy(reinterpret_cast<char*>(at), text, size - 1);
}

void Fill(std::uint8_t* record, const Patient& p) {
  std::memset(record, 0, kRecordLength);
  Store32(record, p.number);
  StoreText(record + 4, 20, p.surname);
  StoreText(record + 24, 16, p.firstName);
  Store32(record + 40, p.birth);
}

void Print(const char* what, const std::uint8_t* record) {
  std::printf("%s %u %s, %s, born %u\n", what, Load32(record), reinterpret_cast<const char*>(record + 4),
              reinterpret_cast<const char*>(record + 24), Load32(record + 40));
}

bool Check(IsamError err, const char* step) {
  if (err == kErrNone) return true;
  std::printf("%s failed: error %d (file %d)\n", step, err, isam::CallerIsamErrorFile());
  return false;
}

// Every record in the order of the surname index.
bool Walk(std::int16_t bySurname, const char* title) {
  std::printf("%s:\n", title);
  std::uint8_t record[kRecordLength];
  IsamError err = FirstIsamRecord(bySurname, record);
  for (; err == kErrNone; err = NextIsamRecord(bySurname, record)) Print(" ", record);
  return err == kErrNoMoreRecords || Check(err, "walk");
}

int Run() {
  IsamFileSpec spec;
  spec.fileName = "Patients";
  spec.recordLength = kRecordLength;
  spec.dataExtendSize = 4096;
  spec.indexCount = 2;
  spec.indexExtendSize = 4096;
  spec.indexes = kIndexes;
  if (!Check(CreateIsamFiles(&spec), "create")) return 1;
  const std::int16_t data = spec.openFileNumber;  // the data file; its indexes follow
  const auto byNumber = static_cast<std::int16_t>(data + 1);
  const auto bySurname = static_cast<std::int16_t>(data + 2);
  if (!Check(PutRecordSchema(data, kFields, 5), "schema")) return 1;
  std::printf("created Patients with indexes PatientNumber and Surname\n");

  std::uint8_t record[kRecordLength];
  for (const Patient& p : kPatients) {
    Fill(record, p);
    if (!Check(AddIsamRecord(data, record), "add")) return 1;
  }
  std::printf("added %zu records\n", sizeof kPatients / sizeof kPatients[0]);

  // A second record with number 1003 is refused: the index is unique.
  Fill(record, {1003, "Other", "Someone", 20000101});
  std::printf("adding number 1003 again: error %d\n", AddIsamRecord(data, record));

  // Find by number: the key in its stored form (mode 1: big-endian).
  const std::uint8_t number1004[4] = {0x00, 0x00, 0x03, 0xEC};
  if (!Check(FindIsamRecord(byNumber, number1004, 0, kFindEqual, record), "find 1004")) return 1;
  Print("found", record);
  // Find by surname: the first "Miller" (the surname field's 20 bytes).
  std::uint8_t miller[20];
  StoreText(miller, sizeof miller, "Miller");
  if (!Check(FindIsamRecord(bySurname, miller, 0, kFindEqual, record), "find Miller")) return 1;
  Print("found", record);
  // The next in surname order is the other Miller.
  if (!Check(NextIsamRecord(bySurname, record), "next")) return 1;
  Print("next", record);
  if (!Walk(bySurname, "in surname order")) return 1;

  // Update: Tom Baker (1002) becomes Tom Young; his surname key moves.
  const std::uint8_t number1002[4] = {0x00, 0x00, 0x03, 0xEA};
  if (!Check(FindIsamRecord(byNumber, number1002, 0, kFindEqual, record), "find 1002")) return 1;
  StoreText(record + 4, 20, "Young");
  if (!Check(UpdateIsamRecord(data, record), "update")) return 1;
  Print("updated", record);

  // Delete: the first patient at or after number 1005 (Lena Adams).
  const std::uint8_t number1005[4] = {0x00, 0x00, 0x03, 0xED};
  if (!Check(FindIsamRecord(byNumber, number1005, 0, kFindGreaterEqual, record), "find 1005")) return 1;
  if (!Check(DeleteIsamRecord(data), "delete")) return 1;
  Print("deleted", record);
  if (!Walk(bySurname, "in surname order")) return 1;
  if (!Check(CloseIsamFiles(&spec), "close")) return 1;
  std::printf("closed\n");

  // Open again: the walk from the back in number order, and the count.
  if (!Check(OpenIFile(&spec), "open")) return 1;
  std::printf("in number order from the last:\n");
  IsamError err = LastIsamRecord(static_cast<std::int16_t>(spec.openFileNumber + 1), record);
  for (; err == kErrNone;
       err = PreviousIsamRecord(static_cast<std::int16_t>(spec.openFileNumber + 1), record))
    Print(" ", record);
  if (err != kErrNoMoreRecords && !Check(err, "walk back")) return 1;
  std::uint64_t count = 0;
  if (!Check(GetLiveRecordCount(static_cast<std::int16_t>(spec.openFileNumber), &count), "count")) return 1;
  std::printf("live records: %llu\n", static_cast<unsigned long long>(count));
  if (!Check(CloseIsamFiles(&spec), "close")) return 1;

  isam::VerifyReport report;
  isam::VerifyFileSet("Patients", report);
  std::printf("check: %llu records, %llu keys, %llu findings\n",
              static_cast<unsigned long long>(report.records), static_cast<unsigned long long>(report.keys),
              static_cast<unsigned long long>(report.findingCount));
  return report.Sound() ? 0 : 1;
}

}  // namespace

int main() {
  // One registry for the process, then the engine of this thread: 6 index
  // buffers, up to 250 open files, 1024-byte index nodes (8 sectors).
  const IsamError registry = InitInstanceRegistry(0, 3);
  if (registry != kErrNone && registry != kErrAlreadyStarted) return Check(registry, "registry"), 1;
  if (!Check(StartIsam(6, 250, 8), "start")) return 1;
  const int status = Run();
  StopIsam();
  return status;
}
