// A synthetic practice database in the old table layouts: the thirteen tables
// in a data folder and in K facility folders below it, written with the
// engine through the old file-set definitions, deterministic for a seed.
//
// The records look like a practice's (names, addresses, phone numbers,
// day-number dates, amounts; patient, doctor, case and bill ids agree across
// the tables) and carry the edge cases the conversion must handle: card
// transactions with every comment form, texts of exactly their field's limit
// and without terminator, inactive doctors, inactive patients with zero and
// nonzero balances, comments of every type and with serial id 0, claim-form
// comments empty, blank, padded and longer than 127 characters, 16-bit delete
// flags 0xFFFE and 1, procedures whose codes collide in the new layout, and
// deleted slots throughout every table of more than eight records.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sample {

struct Options {
  std::string folder;  // created when missing; must not hold tables yet
  int records = 1000;  // per table
  int facilities = 0;  // facility folders below `folder`
  std::uint64_t seed = 1;
  bool archives = true;  // write the three archive tables
  bool help = false;     // "--help" or "-h": show UsageText() and write nothing
  bool version = false;  // "--version" or "-V": show the version and write nothing
};

// Called with the records written so far and the total.
using ProgressFn = std::function<void(std::int64_t done, std::int64_t total)>;

// The facility folder names, in order ("NORTH.FAC", ...).
std::vector<std::string> FacilityNames(int count);

// Writes the database; the engine must be started. False with a message in
// `error` on the first failure.
bool WriteSampleDatabase(const Options& options, const ProgressFn& progress, std::string& error);

// Parses "DIR [--records N] [--facilities K] [--seed S] [--no-archives]"
// or "--help" ("-h") or "--version" ("-V"); false with a message for
// anything else.
bool ParseArguments(const std::vector<std::string>& args, Options& options, std::string& error);

// The usage text, several lines ending in a line break.
const char* UsageText();

}  // namespace sample
