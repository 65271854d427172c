// The way back: "--restore [STAMP]" puts the old tables a run kept in
// "DB2BACKUP/<stamp>/" back in place, in the data folder and in every
// facility folder that holds that backup, and "--list-backups" says which
// backups each folder holds.
//
// One folder's restore (the folder being the current directory, held with
// the same exclusive lock as a conversion):
//  1. A conversion's journal left in the folder refuses it (the run must be
//     finished first); a restore's journal left is finished first.
//  2. The backup's manifest is read; every kept file must be in the backup
//     folder with the size and checksum the manifest gives, or the folder is
//     refused with the file named, and nothing moves.
//  3. Each file now in place is compared with the manifest's new file: one
//     the practice application changed since (or deleted) is named, and the
//     folder refused unless "--force" is given.
//  4. The journal is written (DB2RESTORE.JNL, restore_journal.h) and carried
//     out: the files in place move into "<backup>/converted/" (never
//     deleted), the kept files move back, the journal is deleted.
//
// The promises the file changes keep, each one held by the kill and
// power-loss tests of the restore:
//  (R1) The journal is on the disk whole (written aside, flushed, renamed,
//       the folder flushed) before the first file moves.
//  (R2) "converted/" is made and its name flushed in the backup folder
//       before anything moves into it.
//  (R3) Every file in place is in "converted/" on the disk (that folder and
//       the table folder flushed) before the first kept file takes its name:
//       a move back kept without the move aside before it would find the
//       name taken, or, on a disk that lost the move aside, replace nothing
//       only because the move back itself is refused.
//  (R4) A file found under two names (a move between folders that reached
//       the disk in one folder only) is one file: the older name is dropped,
//       never taken for a clash.
//  (R5) The kept files are back on the disk (the table folder flushed, then
//       the backup folder: a move kept in one folder only leaves the file
//       under both names, never under neither) before the journal is
//       deleted, and the deletion is flushed before the folder is reported
//       restored.
// A journal found is finished by the same steps: each step looks at where
// each file is and does only what is left, so that a restore cut off
// anywhere is finished by the next "--restore", and its kept files are
// checked against the manifest where they are before anything more moves.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the command line asks of a restore.
struct RestoreRequest {
  std::optional<std::string> stamp;  // nullopt: the newest stamp of the tree
  bool force = false;                // put back also over tables changed since the run
  int threads = 1;                   // files summed side by side
};

// "DB2BACKUP/<stamp>/converted": where a restore keeps the tables it took
// out of their place.
inline constexpr char kConvertedFolderName[] = "converted";

class BackupRestore {
 public:
  explicit BackupRestore(RestoreRequest request) : request_(std::move(request)) {}

  enum class FolderResult { kRestored, kNoBackup, kRefused };

  // The restore of the tree below the current folder (the folder itself and
  // its facility folders), with log lines and a summary; the current
  // directory is back at the start when it ends. True when at least one
  // folder holds the backup and every one that does was restored.
  bool Run();

  // The restore of the current folder from `backup` ("DB2BACKUP/<stamp>").
  FolderResult RestoreCurrentFolder(const std::string& backup);

 private:
  bool CarryOut(const std::string& backup, const std::vector<std::string>& tables);
  FolderResult FinishJournal(const std::string& wanted, bool& finishedWanted);

  RestoreRequest request_;
};

// The starting folder and its facility folders (subfolders whose name ends
// in ".FAC" in any letter case), absolute, in the order a run visits them;
// nullopt when the starting folder cannot be read.
std::optional<std::vector<std::string>> TreeFolders();

// The backup stamps of folder `path` ("YYYYMMDD-HHMMSS" with perhaps
// "-N"), oldest first.
std::vector<std::string> BackupStamps(const std::string& path);
// True when stamp `a` was made before `b` ("-N" counted as a number).
bool StampBefore(std::string_view a, std::string_view b);

// The lines of "--list-backups" for the tree below the current folder: per
// folder its path, then each backup with its manifest's state.
std::vector<std::string> ListBackups();

// The restore with its log also in "DB2CONV.LOG" in the current folder,
// under a first line that names it ("<date> <time> <program> --restore").
bool RunRestoreWithLog(const RestoreRequest& request, std::string_view program);
