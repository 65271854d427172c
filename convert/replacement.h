// The replacement of a folder's tables by their converted pairs, and the
// operations it is made of: the journal, the backup folder, the moves of the
// old pairs into it, the renames of the new pairs into place, and the
// flushes that order them on the disk. A run that is cut off anywhere in it
// leaves a journal that the next run finishes.
//
// The operations work in the current folder and log what fails. They are
// public so that other ways through a folder (a look at what a run would
// do, a way back to the kept tables) follow the same protocol.
//
// Flush order of one replacement (each a promise the kill and power-loss
// tests hold):
//  (1) every converted pair is on disk (file data flushed) before its names
//      are flushed;
//  (2) the folder's entries (the converted pairs' names) are on disk before
//      the journal that lists them can be;
//  (3) the journal is on disk, whole, before the first live file is moved;
//  (4) the backup folder exists on disk before anything is moved into it;
//  (4a) the backup's MANIFEST (manifest.h) is on disk, whole, listing a
//      table before any file of that table is moved into the backup folder;
//      a table whose files cannot be read (or whose new pair is neither
//      waiting nor proven in place) is not listed and not moved, the
//      journal stays, and the run that finishes it lists the table first;
//  (5) every move into the backup folder is on disk before a new file takes
//      an old one's name;
//  (6) every rename into place is on disk before the journal is deleted, and
//      the journal's deletion is on disk before the folder is reported
//      converted.
#pragma once

#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "convert/folder_tables.h"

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

// "YYYYMMDD-HHMMSS" of `time` in local time.
std::string BackupStamp(std::time_t time);

// True for "DB2BACKUP/" followed by a stamp, optionally followed by "-N"
// with N from 2 to 99: the only backup names a journal may hold.
bool IsBackupFolderName(std::string_view name);

// The stamp ("YYYYMMDD-HHMMSS") of a backup folder name; empty when `name`
// is none.
std::string StampOfBackupFolder(std::string_view name);

struct Journal {
  std::optional<std::string> backup;  // absent in a journal of an earlier version
  std::vector<std::string> tables;
};

// What a journal holds; nullopt unless every line ends in "\n", the first
// names a valid backup folder or a table and every further line names one of
// `tables` (a journal is never trusted with a path).
std::optional<Journal> ParseJournal(std::string_view text, std::span<const TableStep> tables);
std::string JournalText(const Journal& journal);

// The journal of the folder `folder` (any path), when it has one that can be
// read; nullopt otherwise. Reads only.
std::optional<Journal> ReadJournalIn(const std::string& folder, std::span<const TableStep> tables);

// True when something is named like the journal in the current folder.
bool JournalPresent();

// True when the pair "T" in the current folder is a converted table (its
// data file names "_T" in its file-set definition, which the conversion
// writes); the engine must be started.
bool HoldsConvertedTable(std::string_view table);

// How an interrupted replacement was found and left.
enum class InterruptedReplacement {
  kFinished,      // every listed table's new pair is in place
  kConvertAgain,  // no new pair was left and the old tables are in place: the journal is gone
  kFailed,        // it could not be finished; what was found is logged, the journal stays
};

class Replacement {
 public:
  // `tables`: the steps whose tables a journal may list; `stamp`: the run's
  // "YYYYMMDD-HHMMSS", which names the backup folders; `isConverted`: tells
  // a converted pair in place (HoldsConvertedTable; tests give their own).
  Replacement(std::span<const TableStep> tables, std::string stamp,
              bool (*isConverted)(std::string_view table) = &HoldsConvertedTable);

  // Puts the converted pairs of `tables` (in step order) in place: checks
  // and flushes each pair, chooses the backup folder, writes the journal and
  // carries it out. No table: nothing to do, true.
  bool Replace(const std::vector<std::string>& tables);

  // Finishes the replacement whose journal is in the current folder; logs
  // "Cannot read DB2CONV.JNL" (and touches nothing) when the journal cannot
  // be read, "Finished replacing the tables of an interrupted run" when it
  // was finished. A table is only called replaced when its new pair is
  // proven in place; a journal whose new pairs are all gone while the old
  // tables are untouched in place is dropped, so that the folder converts
  // again; anything else is logged table by table and left as it is.
  InterruptedReplacement FinishInterrupted();

  // How many files the manifest sums side by side (1 by default).
  void SetSumThreads(int threads) { sumThreads_ = threads < 1 ? 1 : threads; }

  // The backup folder (absolute path) that old files were moved into by the
  // last Replace or FinishInterrupted; nullopt when none.
  const std::optional<std::string>& KeptIn() const { return keptIn_; }
  // The last Replace wrote its journal (from then on the next run finishes
  // it, and the new pairs must stay).
  bool JournalWritten() const { return journalWritten_; }

  // ---- The operations, in the order a replacement uses them ----

  // Both files of the converted pair "_T" exist and are flushed.
  bool FlushConvertedPair(std::string_view table);
  // The backup folder of this run in the current folder: the stamp, or with
  // "-2", "-3", ... when a folder of that name exists. nullopt, logged, when
  // "DB2BACKUP" is something other than a folder or every name is taken.
  std::optional<std::string> ChooseBackupFolder();
  // Written aside, flushed, renamed into place, flushed: rules (2) and (3).
  bool WriteJournal(const Journal& journal);
  // Creates "DB2BACKUP" and the backup folder where missing and flushes
  // their names: rule (4). A name taken by a file or a link is refused.
  bool MakeBackupFolder(const std::string& backup);
  // The backup folder, the moves and renames, the line naming the backup
  // folder, the journal's deletion.
  bool CarryOut(const Journal& journal);
  // Flushes `path` (relative to the current folder); logs a failure.
  bool FlushFolderLogged(const std::string& path);

 private:
  bool IsWaiting(const std::string& table) const;
  bool CanReplace(const Journal& journal, const std::string& table) const;
  std::vector<std::string> KeepManifest(const Journal& journal,
                                        const std::vector<std::string>& candidates) const;
  bool ReplaceWaitingPairs(const Journal& journal, const std::vector<std::string>& listed, bool& movedAny);
  bool CloseJournal(bool replacedAll);
  bool IsReplaced(const Journal& journal, const std::string& table) const;
  bool IsUntouched(const Journal& journal, const std::string& table) const;

  std::span<const TableStep> tables_;
  std::string stamp_;
  bool (*isConverted_)(std::string_view table);
  std::optional<std::string> keptIn_;
  int sumThreads_ = 1;
  bool journalWritten_ = false;
};
