// The conversion run: the engine start and stop around it, the data folder and
// its facility folders, and the replacement of the live table files by the
// converted ones.
//
// The folder being converted is always the current directory. For a table T,
// "T.dat"/"T.idx" are the live files and "_T.dat"/"_T.idx" the converted pair
// written by this run's conversion of T.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <span>
#include <string_view>

#include "isam/isam.h"

// One table conversion of a folder: the table name and its conversion
// routine (true: converted or skipped, false: the folder fails).
struct TableStep {
  const char* table;
  bool (*convert)();
  // The step writes the file set "_T": once every step has succeeded, the
  // set is verified (read-only, in an engine instance of its own) before
  // anything is replaced; a finding logs "Verifying T failed: ..." and fails
  // the folder.
  bool verify = false;
  // The next step goes on with this step's work (it adds to and closes a
  // set this one leaves open): when tables convert side by side, the two
  // run one after the other on the same thread, in the same engine instance.
  bool sharesNext = false;
};

// How many tables convert side by side (each on a thread and in an engine
// instance of its own): 1, the default, converts them one after another on
// the calling thread. Set before RunConversion.
void SetConversionJobs(int jobs);
int ConversionJobs();
// The number of processor cores (at least 1): the front-ends' default.
int DefaultConversionJobs();

// True when the folder whose table the calling thread converts has failed
// already, so that what the thread does is not needed any more (a table
// converted ahead of its turn): the record walk stops early.
bool ConversionCancelled();

// Sets the conversions ConvertDataFolder runs, in order. The steps must
// outlive the run. Default: none.
void SetConversionSteps(std::span<const TableStep> steps);
std::span<const TableStep> ConversionSteps();

// Called by a table conversion once its new set "_T" was closed successfully:
// only tables noted during the current folder's run are replaced. A table
// that was skipped (an archive whose old set could not be opened) is not
// noted and keeps its live files; neither is a "_T" pair left over from an
// earlier run.
void NoteTableConverted(const char* table);
bool IsTableConverted(std::string_view table);

// Deletes "T.dat" and "T.idx" in the current folder; failures are ignored
// (a missing file is the common case).
void DeleteTableFiles(std::string_view table);

// Puts "_T.dat"/"_T.idx" in place of "T.dat"/"T.idx" by renaming each over the
// live file (the old file stays until the new one takes its name). The new
// files are flushed first. Logs "Replacing T failed" and answers false when a
// file is missing, cannot be flushed or cannot be renamed. The caller flushes
// the folder afterwards.
bool ReplaceTableFiles(std::string_view table);

// The name of the journal of a replacement in progress, in the folder being
// converted: the tables being replaced, one name per line, each line ending
// in "\n". It only ever appears whole (it is written under kJournalTempName,
// flushed and renamed), and it is deleted once every listed pair is in place.
inline constexpr char kJournalName[] = "DB2CONV.JNL";
inline constexpr char kJournalTempName[] = "DB2CONV.JN~";

// The file name stored in the "FC!DEF" file-set definition (slot 0) of the
// data file "T.dat" in the current folder; nullopt when the file is missing,
// cannot be opened (the engine must be started) or has no readable
// definition. The conversion writes "_T" there, so a table whose data file
// names "_T" has already been converted. The file is opened read-only.
std::optional<std::string> StoredFileSetName(std::string_view table);

// Converts the current folder, holding an exclusive lock on it meanwhile:
//  - logs "\r\n" "Current data path:<path>";
//  - another run holding the folder: "Another conversion is using this
//    folder", false, nothing touched;
//  - a journal left by a run cut off while replacing: renames the listed
//    pairs still waiting, deletes the journal, logs "Finished replacing the
//    tables of an interrupted run" and answers true; a journal that cannot
//    be read: "Cannot read DB2CONV.JNL", false, nothing touched;
//  - tables already converted ("%s is already converted" for each): all of
//    the tables present converted answers true without any change; a mix of
//    converted and unconverted tables logs "Folder holds converted and
//    unconverted tables" and answers false without any change;
//  - otherwise runs every conversion step in order and stops at the first
//    that fails. When all succeeded, verifies the set of every converted
//    step that asks for it (a finding fails the folder, nothing replaced),
//    then checks and flushes every converted pair,
//    writes the journal, replaces the pairs in step order, flushes the
//    folder and deletes the journal.
// True when the folder ends up converted.
bool ConvertDataFolder();

// The engine calls the run makes, passed in so that the run does not tie its
// callers to one engine build (tests give their own).
struct EngineCalls {
  IsamError (*initInstanceRegistry)(int slots, int options);
  IsamError (*startIsam)(std::int16_t indexBuffers, std::int16_t maxFiles,
                         std::int16_t sectorCount);
  IsamError (*stopIsam)();
  IsamError (*setIsamLockMode)(std::int16_t mode);
};

// The whole run, as the start message of the dialog does it: set up the
// instance registry, start the engine, convert the current folder and, when
// that succeeded, each facility folder directly below it (subfolders whose
// name ends in ".FAC" in any letter case, in name order without regard to
// case), stop the engine. Reports "ISAM initialization error: %d" and
// "IMPORT FAILED" through the progress sink's boxes. The current directory
// is left at the last facility folder visited.
// True when the engine started and every folder was entered and converted.
bool RunConversion(const EngineCalls& engine);
