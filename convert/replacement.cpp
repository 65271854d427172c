#include "convert/replacement.h"

#include <algorithm>
#include <utility>

#include "convert/manifest.h"
#include "convert/progress.h"
#include "convert/run_messages.h"
#include "platform/folders.h"

namespace {

// A journal holds at most the backup name and the names of the conversion
// steps.
constexpr std::size_t kMaxJournalBytes = 16384;

// Backup folders tried per folder and run: the stamp, then "-2" to "-99".
constexpr int kMaxBackupNames = 99;

constexpr std::string_view kBackupPrefix = "DB2BACKUP/";

bool IsDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool PathExists(const char* path) { return folders::Exists(path); }

std::string CurrentFolderOrEmpty() { return folders::CurrentFolder().value_or(std::string()); }

// The path of the kept file `name` in the backup folder `backup` (a path
// relative to the current folder, as the journal names it).
std::string KeptFile(const std::string& backup, const std::string& name) { return backup + "/" + name; }

// The path of `name` inside the current folder.
std::string InCurrentFolder(const std::string& name) {
  return folders::PathInFolder(CurrentFolderOrEmpty(), name);
}

}  // namespace

std::string BackupStamp(std::time_t time) {
  std::tm parts{};
  char text[32] = "";
  if (localtime_r(&time, &parts) == nullptr && gmtime_r(&time, &parts) == nullptr) {
    return "00000000-000000";
  }
  if (std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &parts) != 15) return "00000000-000000";
  return text;
}

bool IsBackupFolderName(std::string_view name) {
  if (name.substr(0, kBackupPrefix.size()) != kBackupPrefix) return false;
  name.remove_prefix(kBackupPrefix.size());
  if (name.size() < 15 || !IsDigits(name.substr(0, 8)) || name[8] != '-' || !IsDigits(name.substr(9, 6))) {
    return false;
  }
  const std::string_view suffix = name.substr(15);
  if (suffix.empty()) return true;
  // "-2" to "-99"
  const std::string_view number = suffix.substr(1);
  return suffix[0] == '-' && IsDigits(number) && number.size() <= 2 && number[0] != '0' && number != "1";
}

std::string StampOfBackupFolder(std::string_view name) {
  if (!IsBackupFolderName(name)) return {};
  return std::string(name.substr(kBackupPrefix.size(), 15));
}

std::optional<Journal> ParseJournal(std::string_view text, std::span<const TableStep> tables) {
  Journal journal;
  if (text.empty() || text.back() != '\n') return std::nullopt;
  bool first = true;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (first && IsBackupFolderName(line)) {
      journal.backup.emplace(line);
    } else if (IsStepTable(tables, line)) {
      journal.tables.emplace_back(line);
    } else {
      return std::nullopt;
    }
    first = false;
  }
  if (journal.tables.empty()) return std::nullopt;
  return journal;
}

std::string JournalText(const Journal& journal) {
  std::string text = journal.backup ? *journal.backup + "\n" : std::string();
  for (const std::string& table : journal.tables) text += table + "\n";
  return text;
}

std::optional<Journal> ReadJournalIn(const std::string& folder, std::span<const TableStep> tables) {
  const std::optional<std::string> text =
      folders::ReadSmallFile(folders::PathInFolder(folder, kJournalName), kMaxJournalBytes);
  if (!text) return std::nullopt;
  return ParseJournal(*text, tables);
}

bool HoldsConvertedTable(std::string_view table) {
  const std::optional<std::string> stored = StoredFileSetName(table);
  return stored && *stored == ConvertedName(table);
}

Replacement::Replacement(std::span<const TableStep> tables, std::string stamp,
                         bool (*isConverted)(std::string_view table))
    : tables_(tables), stamp_(std::move(stamp)), isConverted_(isConverted) {}

bool Replacement::FlushFolderLogged(const std::string& path) {
  if (folders::FlushFolder(path)) return true;
  const std::string shown = path == "." ? CurrentFolderOrEmpty() : InCurrentFolder(path);
  LogLine(run_text::FlushingFolderFailed(shown));
  return false;
}

// The engine's clean close flushed each file after its last header already,
// so this flush finds nothing left to write (the power-loss test cannot tell
// it gone); it keeps the replacement from relying on how the engine closes.
bool Replacement::FlushConvertedPair(std::string_view table) {
  const std::string data = DataFileName(ConvertedName(table));
  const std::string index = IndexFileName(ConvertedName(table));
  return folders::IsFile(data) && folders::IsFile(index) && folders::FlushFile(data) &&
         folders::FlushFile(index);
}

std::optional<std::string> Replacement::ChooseBackupFolder() {
  const std::string base = std::string(kBackupRoot) + "/" + stamp_;
  if (folders::Exists(kBackupRoot) && !folders::IsRealFolder(kBackupRoot)) {
    LogLine(run_text::CreatingFailed(base));
    return std::nullopt;
  }
  for (int n = 1; n <= kMaxBackupNames; ++n) {
    const std::string name = n == 1 ? base : base + "-" + std::to_string(n);
    if (!folders::Exists(name)) return name;
    // An empty folder of ours (made by a run cut off before its first
    // move) is taken again.
    if (folders::IsRealFolder(name) && folders::IsEmptyFolder(name)) return name;
  }
  LogLine(run_text::CreatingFailed(base));
  return std::nullopt;
}

bool Replacement::WriteJournal(const Journal& journal) {
  // Written aside and renamed, so that a journal is only ever seen whole.
  // The first folder flush puts the converted pairs' names on disk before
  // the journal that lists them can be: a journal whose pairs were lost
  // would have the next run take them for renamed and leave the old tables
  // (or one old file of a pair) behind. The second puts the journal on disk
  // before the first live file is moved.
  if (!folders::WriteFileFlushed(kJournalTempName, JournalText(journal)) || !folders::FlushFolder(".") ||
      !folders::RenameReplacing(kJournalTempName, kJournalName) || !folders::FlushFolder(".")) {
    LogLine(run_text::WritingFailed(kJournalName));
    folders::DeleteFile(kJournalTempName);
    return false;
  }
  return true;
}

bool Replacement::MakeBackupFolder(const std::string& backup) {
  bool created = false;
  for (const std::string& folder : {std::string(kBackupRoot), backup}) {
    if (folders::IsRealFolder(folder)) continue;
    if (!folders::MakeFolder(folder)) {
      LogLine(run_text::CreatingFailed(backup));
      return false;
    }
    created = true;
  }
  return !created || (FlushFolderLogged(kBackupRoot) && FlushFolderLogged("."));
}

// True when some file of the new pair of `table` still waits under "_T".
bool Replacement::IsWaiting(const std::string& table) const {
  return folders::IsFile("_" + DataFileName(table)) || folders::IsFile("_" + IndexFileName(table));
}

// True when each waiting file of `table` can take its place: its old file
// in place is a file and its place in the backup folder is free. A file
// that is in the backup folder and still here under its old name was moved
// by a run whose move reached the disk in the backup folder only: the old
// name is dropped, nothing is moved again.
bool Replacement::CanReplace(const Journal& journal, const std::string& table) const {
  for (const std::string& name : {DataFileName(table), IndexFileName(table)}) {
    if (!folders::IsFile("_" + name) || !folders::Exists(name)) continue;
    if (journal.backup && folders::IsSameFile(name, KeptFile(*journal.backup, name))) continue;
    if (!folders::IsFile(name) || (journal.backup && folders::Exists(KeptFile(*journal.backup, name)))) {
      return false;
    }
  }
  return true;
}

// Rule (4a): the manifest lists `candidates` (the tables whose files are
// where the protocol has them) before any of their files moves; answers the
// tables it lists. A journal without a backup folder has no manifest.
std::vector<std::string> Replacement::KeepManifest(const Journal& journal,
                                                   const std::vector<std::string>& candidates) const {
  if (!journal.backup) return candidates;
  const std::string& backup = *journal.backup;
  // A kept file not moved yet is still in place while its new file waits.
  const manifest::FilePlace keptPath = [&](const std::string& name) {
    const std::string kept = KeptFile(backup, name);
    const bool notMoved =
        folders::IsFile("_" + name) && folders::Exists(name) && !folders::IsSameFile(name, kept);
    return notMoved ? name : kept;
  };
  const manifest::FilePlace newPath = [](const std::string& name) {
    return folders::IsFile("_" + name) ? "_" + name : name;
  };
  return manifest::KeepReplacementManifest(backup, candidates, keptPath, newPath, sumThreads_);
}

// Replaces the pairs of the tables of `listed` (the journal's tables its
// manifest lists): for each file of a pair whose new file still waits under
// "_T", the old file is moved into the backup folder (when the journal names
// one) and the new file renamed into place. A file whose new file is gone
// was finished before: its old file is in the backup folder and the new one
// in place, and neither is moved again. A table with a file waiting that is
// not listed (or cannot be replaced) is left as it is and logged.
// `movedAny` tells whether an old file went into the backup folder.
bool Replacement::ReplaceWaitingPairs(const Journal& journal, const std::vector<std::string>& listed,
                                      bool& movedAny) {
  // A table that fails still lets the other tables be replaced: stopping
  // would not undo the tables already replaced, only leave more behind.
  bool replacedAll = true;
  std::vector<const std::string*> ready;  // tables whose old files are out of the way
  for (const std::string& table : journal.tables) {
    const bool isListed = std::find(listed.begin(), listed.end(), table) != listed.end();
    if (!isListed && !IsWaiting(table)) continue;  // nothing to move; the finish's proof judges it
    // Checked for both files first, so that a table that cannot be replaced
    // is left as it is.
    bool replaceable = isListed && CanReplace(journal, table);
    if (replaceable && journal.backup) {
      for (const std::string& name : {DataFileName(table), IndexFileName(table)}) {
        if (!folders::IsFile("_" + name) || !folders::Exists(name)) continue;
        const std::string kept = KeptFile(*journal.backup, name);
        const bool moved = folders::IsSameFile(name, kept) ? folders::DeleteFile(name)
                                                           : folders::RenameNoReplace(name, kept);
        if (!moved) {
          replaceable = false;
          break;
        }
        movedAny = true;
      }
    }
    if (replaceable) {
      ready.push_back(&table);
    } else {
      LogLine(run_text::ReplacingFailed(table));
      replacedAll = false;
    }
  }
  // Rule (5): the moves reach the disk in the backup folder before a new
  // file takes an old one's name: a folder's changes may reach the disk in
  // any order, and a rename into place kept without the move before it
  // would lose the old file. This folder's own flush is not needed for that
  // (a rename into place replaces the old name whether its removal reached
  // the disk or not); it keeps a power loss from leaving the old files
  // under both names.
  if (movedAny && !(FlushFolderLogged(*journal.backup) && FlushFolderLogged("."))) return false;
  for (const std::string* table : ready) {
    for (const std::string& name : {DataFileName(*table), IndexFileName(*table)}) {
      if (!folders::IsFile("_" + name)) continue;
      const bool renamed = journal.backup ? folders::RenameNoReplace("_" + name, name)
                                          : folders::RenameReplacing("_" + name, name);
      if (!renamed) {
        LogLine(run_text::ReplacingFailed(*table));
        replacedAll = false;
        break;
      }
    }
  }
  return replacedAll;
}

// Rule (6): deletes the journal once every pair it lists is in place (the
// backup folder was flushed after the moves, and nothing changed there
// since): the renames reach the disk before the journal goes. A journal that
// stays (a file could not be moved) lets the next run finish the
// replacement. The last flush makes a folder reported converted stay so:
// without it a power loss could bring the journal back, which the next run
// would only finish again.
bool Replacement::CloseJournal(bool replacedAll) {
  if (!FlushFolderLogged(".") || !replacedAll) return false;
  if (!folders::DeleteFile(kJournalName)) {
    LogLine(run_text::DeletingFailed(kJournalName));
    return false;
  }
  return FlushFolderLogged(".");
}

bool Replacement::CarryOut(const Journal& journal) {
  if (journal.backup && !MakeBackupFolder(*journal.backup)) return false;
  // Rule (4a). A table whose files cannot be read (or cannot be replaced)
  // is left out of the manifest and stays as it is; the journal stays, and
  // the run that finishes it adds the table to the manifest first.
  std::vector<std::string> candidates;
  for (const std::string& table : journal.tables) {
    if (CanReplace(journal, table)) candidates.push_back(table);
  }
  bool movedAny = false;
  const bool replacedAll = ReplaceWaitingPairs(journal, KeepManifest(journal, candidates), movedAny);
  if (journal.backup && (replacedAll || movedAny)) keptIn_ = InCurrentFolder(*journal.backup);
  if (journal.backup && replacedAll) LogLine(run_text::OldTablesKeptIn(*journal.backup));
  return CloseJournal(replacedAll);
}

// The new pair of `table` is in place: the data file in place is a
// converted one, the index file is there, no part of the new pair still
// waits, and (with a backup folder) both old files are in it.
bool Replacement::IsReplaced(const Journal& journal, const std::string& table) const {
  const std::string data = DataFileName(table);
  const std::string index = IndexFileName(table);
  if (folders::Exists("_" + data) || folders::Exists("_" + index) || !folders::IsFile(index)) return false;
  if (journal.backup && !(folders::IsFile(KeptFile(*journal.backup, data)) &&
                          folders::IsFile(KeptFile(*journal.backup, index)))) {
    return false;
  }
  return isConverted_(table);
}

// The old pair of `table` is in place and was never moved: no part of the
// new pair is left, nothing of it is in the backup folder, and the data file
// in place is no converted one.
bool Replacement::IsUntouched(const Journal& journal, const std::string& table) const {
  const std::string data = DataFileName(table);
  const std::string index = IndexFileName(table);
  if (folders::Exists("_" + data) || folders::Exists("_" + index)) return false;
  if (!folders::IsFile(data) || !folders::IsFile(index)) return false;
  if (journal.backup && (folders::Exists(KeptFile(*journal.backup, data)) ||
                         folders::Exists(KeptFile(*journal.backup, index)))) {
    return false;
  }
  return !isConverted_(table);
}

InterruptedReplacement Replacement::FinishInterrupted() {
  keptIn_.reset();
  const std::optional<Journal> journal = ReadJournalIn(".", tables_);
  if (!journal) {
    LogLine(run_text::CannotRead(kJournalName));
    return InterruptedReplacement::kFailed;
  }
  // Cut off after its journal, with every new pair gone since (deleted by
  // hand, say): nothing was replaced, and the old tables convert again.
  const bool untouched = std::all_of(journal->tables.begin(), journal->tables.end(),
                                     [&](const std::string& table) { return IsUntouched(*journal, table); });
  if (untouched) {
    for (const std::string& table : journal->tables) LogLine(run_text::NewPairMissingOldInPlace(table));
    // A manifest written before the new pairs went lists none of what is
    // there: it is deleted, and the rerun writes its own (into this backup
    // folder, empty again, or one of a new name if it cannot be deleted).
    if (journal->backup && folders::IsRealFolder(*journal->backup)) KeepManifest(*journal, {});
    if (!folders::DeleteFile(kJournalName)) {
      LogLine(run_text::DeletingFailed(kJournalName));
      return InterruptedReplacement::kFailed;
    }
    if (!FlushFolderLogged(".")) return InterruptedReplacement::kFailed;
    LogLine(run_text::kConvertingAgain);
    return InterruptedReplacement::kConvertAgain;
  }
  if (journal->backup && !MakeBackupFolder(*journal->backup)) return InterruptedReplacement::kFailed;
  // The manifest lists the tables whose new pair waits or is proven in
  // place, as their files are now; the others are left as they are.
  std::vector<std::string> candidates;
  for (const std::string& table : journal->tables) {
    if ((IsWaiting(table) && CanReplace(*journal, table)) || IsReplaced(*journal, table)) {
      candidates.push_back(table);
    }
  }
  const std::vector<std::string> listed = KeepManifest(*journal, candidates);
  bool movedAny = false;
  bool replacedAll = ReplaceWaitingPairs(*journal, listed, movedAny);
  if (journal->backup && movedAny) keptIn_ = InCurrentFolder(*journal->backup);
  // Only a table whose new pair is proven in place (and listed in the
  // manifest) counts as replaced.
  if (replacedAll) {
    for (const std::string& table : journal->tables) {
      const bool isListed = std::find(listed.begin(), listed.end(), table) != listed.end();
      if (isListed && IsReplaced(*journal, table)) continue;
      replacedAll = false;
      // A table left out of the manifest for a file it could not read was
      // named by that line.
      if (IsReplaced(*journal, table)) continue;
      LogLine(IsUntouched(*journal, table) ? run_text::NewPairMissingOldInPlace(table)
                                           : run_text::NeitherPairInPlace(table));
    }
    if (!replacedAll) {
      LogLine(run_text::CannotFinishInterrupted(journal->backup.value_or(std::string(kBackupRoot))));
    }
  }
  if (journal->backup && replacedAll) {
    keptIn_ = InCurrentFolder(*journal->backup);
    LogLine(run_text::OldTablesKeptIn(*journal->backup));
  }
  if (!CloseJournal(replacedAll)) return InterruptedReplacement::kFailed;
  LogLine(run_text::kFinishedInterruptedRun);
  return InterruptedReplacement::kFinished;
}

bool Replacement::Replace(const std::vector<std::string>& tables) {
  keptIn_.reset();
  journalWritten_ = false;
  // Rule (1): every converted pair is checked and flushed before the first
  // live file is replaced, so that a missing or unwritable pair leaves the
  // folder as a whole unconverted.
  for (const std::string& table : tables) {
    if (!FlushConvertedPair(table)) {
      LogLine(run_text::ReplacingFailed(table));
      return false;
    }
  }
  if (tables.empty()) return true;
  Journal journal;
  journal.tables = tables;
  journal.backup = ChooseBackupFolder();
  if (!journal.backup) return false;
  // The backup folder is created after the journal, so that a run cut off
  // before it leaves no empty folder.
  if (!WriteJournal(journal)) return false;
  journalWritten_ = true;
  return CarryOut(journal);
}

bool JournalPresent() { return PathExists(kJournalName); }
