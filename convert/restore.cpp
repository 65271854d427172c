/*
 * Puts the old tables of a backup back in place, in the start folder and its facility folders, and
 * describes the backups found there. A folder is locked, a leftover restore journal is finished,
 * and the files are checked against the manifest before the restore journal is written. Then two
 * passes move files: the tables in place go into the converted folder, then the kept files go
 * back. The journal is deleted last, so a restore cut off during the moves can be resumed by the
 * same passes, which skip what is done. File names are relative, so the table folder must be the
 * current one.
 */
#include "convert/restore.h"

#include <algorithm>
#include <ctime>

#include "convert/facility_folders.h"
#include "convert/manifest.h"
#include "convert/progress.h"
#include "convert/restore_journal.h"
#include "convert/replacement.h"
#include "convert/run_report.h"
#include "convert/run_messages.h"
#include "platform/folders.h"

namespace {

std::string Join(const std::string& folder, const std::string& name) { return folder + "/" + name; }

// Relative to the table folder, as the journal stores it: "20240131-120000" gives
// "DB2BACKUP/20240131-120000".
std::string BackupOf(std::string_view stamp) { return std::string(kBackupRoot) + "/" + std::string(stamp); }

std::string ConvertedOf(const std::string& backup) { return Join(backup, kConvertedFolderName); }

// The tables of a manifest, in its order: each table whose kept files it
// lists.
std::vector<std::string> ManifestTables(const manifest::Manifest& m) {
  std::vector<std::string> tables;
  for (const manifest::Entry& entry : m.entries) {
    if (entry.role != manifest::Role::kKept) continue;
    // Drops the four characters of the extension: "T.dat" and "T.idx" both give "T", and the
    // search below keeps the table once, at the place of its first entry.
    std::string table = entry.name.substr(0, entry.name.size() - 4);
    if (std::find(tables.begin(), tables.end(), table) == tables.end()) tables.push_back(std::move(table));
  }
  return tables;
}

std::vector<std::string> PairOf(const std::string& table) { return {table + ".dat", table + ".idx"}; }

bool FlushLogged(const std::string& folder) {
  if (folders::FlushFolder(folder)) return true;
  LogLine(run_text::FlushingFolderFailed(folder));
  return false;
}

// Where a kept file is while a restore goes: still in the backup folder, or
// back in place.
std::string KeptFileNow(const std::string& backup, const std::string& name) {
  // The backup folder is asked first because, halfway through a restore, the name in place may
  // still belong to the converted table. Only when the kept name is gone is the file in place
  // taken for the kept one.
  const std::string kept = Join(backup, name);
  return folders::IsFile(kept) ? kept : name;
}

// Logs each kept file that is not the one the manifest lists; true when
// there is none.
bool KeptFilesSound(const manifest::Manifest& m, const std::string& backup, bool finishing, int threads) {
  // Before a restore has begun, every kept file must still be in the backup folder; when finishing
  // one, each is looked for where the cut-off run left it.
  const std::vector<manifest::Mismatch> found = manifest::Compare(
      m, manifest::Role::kKept,
      [&](const std::string& name) { return finishing ? KeptFileNow(backup, name) : Join(backup, name); },
      threads);
  for (const manifest::Mismatch& mismatch : found) {
    LogLine("Kept file " + mismatch.path + " " + manifest::Describe(mismatch));
  }
  return found.empty();
}

std::optional<std::string> ReadRestoreJournalText() {
  return folders::ReadSmallFile(kRestoreJournalName, kMaxRestoreJournalBytes);
}

}  // namespace

// The start folder comes first, then its facility folders. A start folder without facilities gives
// a list of one; nullopt means that the folders could not be determined.
std::optional<std::vector<std::string>> TreeFolders() {
  const std::optional<std::string> start = folders::CurrentFolder();
  if (!start) return std::nullopt;
  const std::optional<std::vector<std::string>> facilities = FacilityFolderNames(*start);
  if (!facilities) return std::nullopt;
  std::vector<std::string> tree = {*start};
  for (const std::string& name : *facilities) tree.push_back(folders::PathInFolder(*start, name));
  return tree;
}

// The first 15 characters, date and time in fixed width, sort as text. The suffix is compared as a
// number, so "-2" comes before "-10", and a stamp without one counts as 1. A longer stamp must
// have digits from position 16 on, or std::stoi throws; BackupStamps only lets checked names
// through.
bool StampBefore(std::string_view a, std::string_view b) {
  const auto number = [](std::string_view stamp) {
    // "20240131-120000-12" has 18 characters; position 15 is the dash, and the text from position
    // 16 is "12".
    return stamp.size() > 16 ? std::stoi(std::string(stamp.substr(16))) : 1;
  };
  if (a.substr(0, 15) != b.substr(0, 15)) return a.substr(0, 15) < b.substr(0, 15);
  return number(a) < number(b);
}

// Gives the stamps oldest first. A missing backup root and one that cannot be listed both give an
// empty list.
std::vector<std::string> BackupStamps(const std::string& path) {
  std::vector<std::string> stamps;
  const std::string root = Join(path, kBackupRoot);
  if (!folders::IsRealFolder(root)) return stamps;
  for (std::string& name : folders::ListSubfolders(root).value_or(std::vector<std::string>{})) {
    // Other folders under the backup root are left out by the same name check that a conversion
    // journal must pass, which also guarantees StampBefore a suffix it can read.
    if (IsBackupFolderName(BackupOf(name)) && folders::IsRealFolder(Join(root, name))) {
      stamps.push_back(std::move(name));
    }
  }
  std::sort(stamps.begin(), stamps.end(),
            [](const std::string& a, const std::string& b) { return StampBefore(a, b); });
  return stamps;
}

// Needs the restore journal on disk and the folder locked. Every step looks at which files exist
// rather than at a record of progress, so the same call serves a new restore and an interrupted
// one. A failure returns before the journal is deleted, leaving the rest to the next run.
bool BackupRestore::CarryOut(const std::string& backup, const std::vector<std::string>& tables) {
  const std::string converted = ConvertedOf(backup);
  // (R2)
  if (!folders::IsRealFolder(converted)) {
    if (folders::Exists(converted) || !folders::MakeFolder(converted)) {
      LogLine(run_text::CreatingFailed(converted));
      return false;
    }
    // The converted folder's own name must be on disk before tables are moved into it.
    if (!FlushLogged(backup)) return false;
  }
  bool ok = true;
  bool movedAside = false;
  for (const std::string& table : tables) {
    for (const std::string& name : PairOf(table)) {
      // Once the kept file has left the backup folder, the name in place is the old table itself
      // and must not be moved aside. If both names are one file, the move back was cut off
      // halfway, and the second pass ends it.
      const std::string kept = Join(backup, name);
      // Moved back already, or nothing in place to move aside.
      if (!folders::IsFile(kept) || !folders::Exists(name) || folders::IsSameFile(name, kept)) continue;
      const std::string aside = Join(converted, name);
      bool moved;
      // A move aside that was cut off can leave one file under both names. Deleting the name in
      // place completes it; the data stays under the other name.
      if (folders::IsSameFile(name, aside)) {
        moved = folders::DeleteFile(name);  // (R4)
      } else {
        // A file already under the name in the converted folder is not overwritten; the move fails
        // instead.
        moved = folders::IsFile(name) && folders::RenameNoReplace(name, aside);
      }
      if (!moved) {
        LogLine("Moving " + name + " into " + converted + " failed");
        ok = false;
        // Goes on to the other files so that each failure is logged; the second pass is then not
        // started.
        continue;
      }
      movedAside = true;
    }
  }
  // (R3)
  if (movedAside && !(FlushLogged(converted) && FlushLogged("."))) return false;
  // No kept file goes back until every table in the way has been moved aside.
  if (!ok) return false;
  bool movedBack = false;
  for (const std::string& table : tables) {
    for (const std::string& name : PairOf(table)) {
      const std::string kept = Join(backup, name);
      if (!folders::IsFile(kept)) continue;
      bool moved;
      // After the first pass, a name still in place may only be the kept file under its second
      // name. Then the backup's name is deleted; any other file makes this step fail and is not
      // overwritten.
      if (folders::Exists(name)) {
        moved = folders::IsSameFile(name, kept) && folders::DeleteFile(kept);  // (R4)
      } else {
        moved = folders::RenameNoReplace(kept, name);
      }
      if (!moved) {
        LogLine("Putting " + kept + " back failed");
        ok = false;
        continue;
      }
      movedBack = true;
    }
  }
  // (R5) The table folder, which the kept files moved into, first: a power
  // loss between the two flushes leaves a kept file under both names (R4),
  // never under neither.
  if (movedBack && !(FlushLogged(".") && FlushLogged(backup))) return false;
  if (!ok) return false;
  // Comes after the flushes of the moves: were the journal gone first, a power loss could undo
  // moves that no later run would know to repeat.
  if (!folders::DeleteFile(kRestoreJournalName)) {
    LogLine(run_text::DeletingFailed(kRestoreJournalName));
    return false;
  }
  if (!FlushLogged(".")) return false;
  LogLine("Old tables put back from " + backup);
  LogLine("The tables that were in place are kept in " + converted);
  return true;
}

// Uses the backup and tables the journal names, not those asked for. The kept files are checked
// again before anything moves, and each refusal before CarryOut leaves the journal and the tables
// as they were.
BackupRestore::FolderResult BackupRestore::FinishJournal(const std::string& wanted, bool& finishedWanted) {
  const std::optional<std::string> text = ReadRestoreJournalText();
  std::optional<RestoreJournal> journal;
  if (text) journal = ParseRestoreJournal(*text);
  if (!journal) {
    LogLine(run_text::CannotRead(kRestoreJournalName));
    return FolderResult::kRefused;
  }
  // Set before the checks that can refuse. With a journal for one stamp and a request for another
  // it is false, and the caller goes on to the requested backup once this one is finished.
  finishedWanted = journal->backup == wanted;
  manifest::Manifest m;
  if (manifest::Read(journal->backup, m) != manifest::ReadResult::kRead) {
    LogLine("Cannot read " + Join(journal->backup, manifest::kManifestName) +
            ": the interrupted restore is not finished");
    return FolderResult::kRefused;
  }
  if (!KeptFilesSound(m, journal->backup, true, request_.threads)) {
    LogLine("The interrupted restore from " + journal->backup +
            " is not finished: a kept file is not the one the run kept");
    return FolderResult::kRefused;
  }
  if (!CarryOut(journal->backup, journal->tables)) return FolderResult::kRefused;
  LogLine("Finished the interrupted restore from " + journal->backup);
  return FolderResult::kRestored;
}

// All checks run before the restore journal is written, so a refusal among them leaves the tables
// unmoved, unless an earlier restore was finished first.
BackupRestore::FolderResult BackupRestore::RestoreCurrentFolder(const std::string& backup) {
  LogLine("\r\nCurrent data path:" + folders::CurrentFolder().value_or(std::string()));
  // Declared at function level so that it lives through the checks and the moves.
  folders::FolderLock lock;
  switch (lock.Lock(".")) {
    case folders::FolderLock::Result::kLocked:
      break;
    case folders::FolderLock::Result::kBusy:
      LogLine("Another conversion is using this folder");
      return FolderResult::kRefused;
    case folders::FolderLock::Result::kFailed:
      LogLine(run_text::CannotLockFolder(folders::CurrentFolder().value_or(std::string("."))));
      return FolderResult::kRefused;
  }
  // The conversion's journal still has moves to make on these same files, so it has to be finished
  // before a restore changes them.
  if (folders::Exists(kJournalName)) {
    LogLine(std::string("An interrupted conversion left ") + kJournalName +
            " here: run db2convert to finish it, then restore");
    return FolderResult::kRefused;
  }
  if (folders::Exists(kRestoreJournalName)) {
    bool finishedWanted = false;
    const FolderResult finished = FinishJournal(backup, finishedWanted);
    if (finished != FolderResult::kRestored || finishedWanted) return finished;
  }
  // Can happen in a folder that was entered only for its leftover journal: that restore is
  // finished, but the requested backup is not here, and Run leaves the folder out of its count.
  if (!folders::IsRealFolder(backup)) {
    LogLine("No backup " + backup + " in this folder");
    return FolderResult::kNoBackup;
  }
  manifest::Manifest m;
  switch (manifest::Read(backup, m)) {
    case manifest::ReadResult::kRead:
      break;
    case manifest::ReadResult::kMissing:
      LogLine(backup + " has no MANIFEST: its tables cannot be checked, nothing was restored");
      return FolderResult::kRefused;
    case manifest::ReadResult::kUnreadable:
      LogLine("Cannot read " + Join(backup, manifest::kManifestName) + ": nothing was restored");
      return FolderResult::kRefused;
  }
  const std::vector<std::string> tables = ManifestTables(m);
  const std::string converted = ConvertedOf(backup);

  // Put back already: no kept file left in the backup folder.
  const bool anyKept = std::any_of(m.entries.begin(), m.entries.end(), [&](const manifest::Entry& e) {
    return e.role == manifest::Role::kKept && folders::Exists(Join(backup, e.name));
  });
  // No kept file left and a converted folder present is what a completed restore leaves behind. If
  // the files in place match the kept sums, repeating the restore succeeds without moving
  // anything; without a converted folder, the check below reports the missing files.
  if (!anyKept && folders::IsRealFolder(converted)) {
    if (manifest::Compare(
            m, manifest::Role::kKept, [](const std::string& name) { return name; }, request_.threads)
            .empty()) {
      LogLine("The old tables of " + backup + " are in place already");
      return FolderResult::kRestored;
    }
    LogLine("The old tables of " + backup +
            " were put back before, and the tables in place are not those: nothing was restored");
    return FolderResult::kRefused;
  }

  if (!KeptFilesSound(m, backup, false, request_.threads)) {
    LogLine("Nothing was restored: the kept tables of " + backup + " are not those the run kept");
    return FolderResult::kRefused;
  }
  // Compares the files in place with what the run wrote, to find tables changed since. All
  // differences are logged before the decision, and force overrides this check alone, not the one
  // on the kept files or on names in the way.
  const std::vector<manifest::Mismatch> changed = manifest::Compare(
      m, manifest::Role::kNew, [](const std::string& name) { return name; }, request_.threads);
  for (const manifest::Mismatch& mismatch : changed) {
    const std::string what = mismatch.difference == manifest::Difference::kMissing
                                 ? " is not in place any more"
                                 : " was changed since the run: it " + manifest::Describe(mismatch);
    LogLine(mismatch.name + what);
  }
  if (!changed.empty() && !request_.force) {
    LogLine(
        "Nothing was restored: tables changed since the run (--force puts the old tables back all the same, "
        "keeping the tables in place in " +
        converted + ")");
    return FolderResult::kRefused;
  }
  // Finds beforehand what would make the first pass of CarryOut fail midway: a name in place that
  // is no file, or a name already taken in the converted folder.
  for (const std::string& table : tables) {
    for (const std::string& name : PairOf(table)) {
      if (folders::Exists(name) && !folders::IsFile(name)) {
        LogLine(name + " is not a file: nothing was restored");
        return FolderResult::kRefused;
      }
      if (folders::Exists(Join(converted, name))) {
        LogLine(Join(converted, name) + " is in the way: nothing was restored");
        return FolderResult::kRefused;
      }
    }
  }
  // (R1)
  const RestoreJournal journal{backup, tables};
  // Written under a temporary name and renamed, so that the journal's name does not appear on a
  // half-written file. The flush puts it on disk before the first table moves.
  if (!folders::WriteFileFlushed(kRestoreJournalTempName, FormatRestoreJournal(journal)) ||
      !folders::RenameReplacing(kRestoreJournalTempName, kRestoreJournalName) || !folders::FlushFolder(".")) {
    LogLine(run_text::WritingFailed(kRestoreJournalName));
    folders::DeleteFile(kRestoreJournalTempName);
    return FolderResult::kRefused;
  }
  return CarryOut(backup, tables) ? FolderResult::kRestored : FolderResult::kRefused;
}

// True only when at least one folder was concerned and none was refused. One folder's refusal does
// not stop the others.
bool BackupRestore::Run() {
  const std::optional<std::vector<std::string>> tree = TreeFolders();
  const std::string start = folders::CurrentFolder().value_or(std::string("."));
  if (!tree) {
    LogLine(run_text::CannotListFolder(start));
    return false;
  }
  std::string stamp;
  if (request_.stamp) {
    stamp = *request_.stamp;
  } else {
    // Without a requested stamp, the newest one of the whole tree is used for all folders. If the
    // start folder holds only 20240101-080000 and a facility 20240202-080000, the facility alone
    // is restored; the start folder does not fall back to its older backup.
    for (const std::string& folder : *tree) {
      for (const std::string& found : BackupStamps(folder)) {
        if (stamp.empty() || StampBefore(stamp, found)) stamp = found;
      }
    }
    if (stamp.empty()) {
      LogLine("No backup found in " + start + " or its facility folders: nothing to restore");
      return false;
    }
  }
  const std::string backup = BackupOf(stamp);
  LogLine("Restoring the old tables of " + backup);
  std::size_t holding = 0;
  std::vector<std::string> restored, refused;
  for (const std::string& folder : *tree) {
    // Only the folders that hold the backup (or a restore to finish).
    const bool concerned =
        folders::IsRealFolder(Join(folder, backup)) || folders::Exists(Join(folder, kRestoreJournalName));
    if (!concerned) continue;
    if (!folders::EnterFolder(folder)) {
      LogLine(run_text::CannotEnterFolder(folder));
      // Counted as refused, so that the summary names the folder and the result is false.
      ++holding;
      refused.push_back(folder);
      continue;
    }
    switch (RestoreCurrentFolder(backup)) {
      case FolderResult::kRestored:
        ++holding;
        restored.push_back(folder);
        break;
      case FolderResult::kRefused:
        ++holding;
        refused.push_back(folder);
        break;
      case FolderResult::kNoBackup:
        break;
    }
  }
  // The loop leaves the last folder entered as the current one.
  folders::EnterFolder(start);
  LogLine("");
  LogLine("Summary of the restore:");
  if (holding == 0) {
    LogLine("No folder holds " + backup + ": nothing was restored");
    return false;
  }
  LogLine("Folders restored from " + backup + ": " + std::to_string(restored.size()) + " of " +
          std::to_string(holding));
  for (const std::string& folder : restored) LogLine("  restored: " + folder);
  for (const std::string& folder : refused) LogLine("  NOT restored: " + folder);
  return refused.empty();
}

// Only reads, and takes no lock. Kept files are judged by presence and size, not by their sums, so
// a backup listed as complete can still be refused by a restore.
std::vector<std::string> ListBackups() {
  std::vector<std::string> lines;
  const std::optional<std::vector<std::string>> tree = TreeFolders();
  if (!tree) {
    lines.push_back(run_text::CannotListFolder(folders::CurrentFolder().value_or(std::string("."))));
    return lines;
  }
  for (const std::string& folder : *tree) {
    const std::vector<std::string> stamps = BackupStamps(folder);
    std::optional<RestoreJournal> journal;
    if (const std::optional<std::string> text =
            folders::ReadSmallFile(Join(folder, kRestoreJournalName), kMaxRestoreJournalBytes)) {
      journal = ParseRestoreJournal(*text);
    }
    lines.push_back(folder + (stamps.empty() ? ": no backup" : ":"));
    for (const std::string& stamp : stamps) {
      const std::string backup = Join(folder, BackupOf(stamp));
      manifest::Manifest m;
      std::string state;
      switch (manifest::Read(backup, m)) {
        case manifest::ReadResult::kMissing:
          state = "no MANIFEST (cannot be restored)";
          break;
        case manifest::ReadResult::kUnreadable:
          state = "MANIFEST cannot be read (cannot be restored)";
          break;
        case manifest::ReadResult::kRead: {
          // Each count is a part of the one before it. With 6 kept files listed, 5 present and 4
          // of the right size, the line says "incomplete: 2 of 6".
          std::size_t kept = 0, present = 0, sized = 0;
          for (const manifest::Entry& e : m.entries) {
            if (e.role != manifest::Role::kKept) continue;
            ++kept;
            const std::string path = Join(backup, e.name);
            if (!folders::IsFile(path)) continue;
            ++present;
            if (folders::FileSize(path) == e.sum.size) ++sized;
          }
          const std::string tables = std::to_string(ManifestTables(m).size()) + " tables";
          // Tested first, because a restore that was cut off has moved some of the kept files and
          // would otherwise be shown as incomplete or restored. The journal holds the relative
          // name, hence BackupOf and not the full path.
          if (journal && journal->backup == BackupOf(stamp)) {
            state = "restore cut off (db2convert --restore " + stamp + " finishes it)";
          } else if (present == 0 && folders::IsRealFolder(ConvertedOf(backup))) {
            state = "restored (" + tables + " put back; the tables replaced are in " +
                    ConvertedOf(BackupOf(stamp)) + ")";
          } else if (present == kept && sized == kept) {
            state = "complete (" + tables + ", " + std::to_string(kept) + " files)";
          } else {
            state = "incomplete: " + std::to_string(kept - sized) + " of " + std::to_string(kept) +
                    " kept files missing or of another size";
          }
          break;
        }
      }
      lines.push_back("  " + stamp + ": " + state);
    }
  }
  return lines;
}

bool RunRestoreWithLog(const RestoreRequest& request, std::string_view program) {
  // Made before the restore and alive until the return, so that it spans all lines logged here,
  // the one with its own path included.
  const RunLog log(program, " --restore");
  BackupRestore restore(request);
  const bool restored = restore.Run();
  if (const std::string shown = log.ShownPath(); !shown.empty()) LogLine("Log file: " + shown);
  return restored;
}
