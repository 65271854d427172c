// The tables of a data folder as the run sees them: their file names, the
// steps that convert them, and what one step tells the folder's run while it
// converts (the tables it converted, the records it refused, whether its
// work is still wanted).
//
// The folder being converted is always the current directory. For a table T,
// "T.dat"/"T.idx" are the live files and "_T.dat"/"_T.idx" the converted pair
// written by this run's conversion of T.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class TableRun;

// One table conversion of a folder: the table name and its conversion
// routine (true: converted or skipped, false: the folder fails).
struct TableStep {
  const char* table;
  bool (*convert)(TableRun& run);
  // The step writes the file set "_T": once every step has succeeded, the
  // set is verified (read-only, in an engine instance of its own) before
  // anything is replaced; a finding logs "Verifying T failed: ..." and fails
  // the folder.
  bool verify = false;
  // The next step goes on with this step's work (it adds to and closes a
  // set this one leaves open): the two run one after the other on the same
  // thread, in the same engine instance, with the same TableRun.
  bool sharesNext = false;
};

// What one table of a folder came to while it converted.
struct TableTally {
  std::string table;
  bool converted = false;           // its new set "_T" was closed successfully
  bool skipped = false;             // an archive whose old set could not be opened
  std::int64_t recordsRefused = 0;  // "Record %d not added error: %d" and the like
  std::int64_t oldIndexMismatches = 0;
};

// The folder's run as one or more steps that run together see it. A table
// that was skipped (an archive whose old set could not be opened) is not
// noted as converted and keeps its live files; neither is a "_T" pair left
// over from an earlier run.
class TableRun {
 public:
  TableRun() = default;
  // `cancel` (may be null) turns true once the folder failed elsewhere.
  explicit TableRun(const std::atomic<bool>* cancel) : cancel_(cancel) {}

  // True when the folder has failed already, so that what the step does is
  // not needed any more (a table converted ahead of its turn): the record
  // walk stops early.
  bool Cancelled() const { return cancel_ != nullptr && cancel_->load(std::memory_order_relaxed); }

  // Called once table's new set "_T" was closed successfully.
  void NoteConverted(std::string_view table);
  bool IsConverted(std::string_view table) const;
  void NoteSkipped(std::string_view table);
  void NoteRecordRefused(std::string_view table);
  void NoteOldIndexMismatches(std::string_view table, std::int64_t count);

  // The tables noted, in the order they were first noted.
  const std::vector<TableTally>& Tallies() const { return tallies_; }
  // The tally of `table`, or nullptr.
  const TableTally* Find(std::string_view table) const;

 private:
  TableTally& Tally(std::string_view table);

  const std::atomic<bool>* cancel_ = nullptr;
  std::vector<TableTally> tallies_;
};

std::string DataFileName(std::string_view table);   // "T.dat"
std::string IndexFileName(std::string_view table);  // "T.idx"
std::string ConvertedName(std::string_view table);  // "_T"

// True when `name` is the table of one of `steps`.
bool IsStepTable(std::span<const TableStep> steps, std::string_view name);

// The bytes of "T.dat" and "T.idx" in the current folder (0 for a file that
// is missing).
std::uint64_t TableFileBytes(std::string_view table);

// Deletes "T.dat" and "T.idx" in the current folder; failures are ignored
// (a missing file is the common case).
void DeleteTableFiles(std::string_view table);

// The file name stored in the "FC!DEF" file-set definition (slot 0) of the
// data file "T.dat" in the current folder; nullopt when the file is missing,
// cannot be opened (the engine must be started) or has no readable
// definition. The conversion writes "_T" there, so a table whose data file
// names "_T" has already been converted. The file is opened read-only.
std::optional<std::string> StoredFileSetName(std::string_view table);
