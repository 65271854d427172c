// The conversion run: the engine start and stop around it, the data folder and
// its facility folders, and the replacement of the live table files by the
// converted ones.
//
// The folder being converted is always the current directory. For a table T,
// "T.dat"/"T.idx" are the live files and "_T.dat"/"_T.idx" the converted pair
// written by this run's conversion of T.
#pragma once

#include <cstdint>
#include <ctime>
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
// instance of its own; at most 16 at once, for memory): 1, the default,
// converts them one after another on the calling thread. Set before
// RunConversion.
void SetConversionJobs(int jobs);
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

// The name of the journal of a replacement in progress, in the folder being
// converted: first the backup folder that receives the old pairs
// ("DB2BACKUP/YYYYMMDD-HHMMSS", perhaps with "-N"), then the tables being
// replaced, one name per line, each line ending in "\n". It only ever
// appears whole (it is written under kJournalTempName, flushed and renamed),
// and it is deleted once every listed pair is in place and every old pair in
// the backup folder. A journal without the backup line (written by an
// earlier version of this program) is finished as that version did: the new
// pairs are renamed over the old ones.
inline constexpr char kJournalName[] = "DB2CONV.JNL";
inline constexpr char kJournalTempName[] = "DB2CONV.JN~";

// The folder, inside each converted folder, that keeps the old pairs: one
// subfolder per run, named by the run's start time.
inline constexpr char kBackupRoot[] = "DB2BACKUP";

// Sets the run's start time, which names the backup folders of all the
// folders the run converts. RunConversion sets it at its start; without it,
// the time of the first folder's replacement is taken.
void SetRunStartTime(std::time_t start);

// "YYYYMMDD-HHMMSS" of `time` in local time.
std::string BackupStamp(std::time_t time);

// True for "DB2BACKUP/" followed by a stamp, optionally followed by "-N"
// with N from 2 to 99: the only backup names a journal may hold.
bool IsBackupFolderName(std::string_view name);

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
//  - a journal left by a run cut off while replacing: moves the old files
//    of the listed pairs that are not in the backup folder yet and renames
//    the new files still waiting, logs "Old tables kept in <backup>",
//    deletes the journal, logs "Finished replacing the tables of an
//    interrupted run" and answers true; a journal that cannot be read
//    (or names any other backup folder): "Cannot read DB2CONV.JNL", false,
//    nothing touched;
//  - tables already converted ("%s is already converted" for each): all of
//    the tables present converted answers true without any change; a mix of
//    converted and unconverted tables logs "Folder holds converted and
//    unconverted tables" and answers false without any change;
//  - otherwise runs every conversion step in order and stops at the first
//    that fails. When all succeeded, verifies the set of every converted
//    step that asks for it (a finding fails the folder, nothing replaced),
//    then checks and flushes every converted pair, chooses the backup folder
//    "DB2BACKUP/<run start>" (with "-2", "-3", ... when that name is taken),
//    writes the journal, creates the backup folder, and for each table in
//    step order moves its old pair into the backup folder and renames the
//    new pair into place; logs "Old tables kept in <backup>" (relative to
//    the folder), flushes the backup folder and the folder, and deletes the
//    journal. A file is only moved while its new file waits beside it, so
//    a file moved (or renamed) once is never moved again.
// True when the folder ends up converted.
bool ConvertDataFolder();

// The engine calls the run makes, passed in so that the run does not tie its
// callers to one engine build (tests give their own).
struct EngineCalls {
  IsamError (*initInstanceRegistry)(int slots, int options);
  IsamError (*startIsam)(std::int16_t indexBuffers, std::int16_t maxFiles, std::int16_t sectorCount);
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
