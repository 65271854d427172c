// The replacement of a rebuilt set (see rebuild_journal.h for its rules).
#include "isam/rebuild_journal.h"

#include <optional>
#include <string_view>

#include "platform/folders.h"

namespace isam {
namespace {

// The first line of a journal, compared byte for byte; a journal with another number after the
// word is refused.
constexpr std::string_view kJournalFirstLine = "isamrebuild 1";
// Ample for a valid journal: the first line takes 14 bytes with its newline and ".bak99" 7 more,
// 21 in all.
constexpr std::size_t kMaxJournalBytes = 256;
// Shared by the choice of a suffix and the check of one read back, so a suffix that a rebuild
// writes is accepted later.
constexpr int kMaxBackupNames = 99;

// The first suffix has no number: 1 gives ".bak", 2 gives ".bak2", and ".bak1" does not occur.
std::string Suffix(int n) { return n == 1 ? std::string(".bak") : ".bak" + std::to_string(n); }

// Compares with the names Suffix can make, so ".bak1", ".bak02" and ".bak100" are refused and the
// text of a journal cannot steer a rename to some other name.
bool IsBackupSuffix(std::string_view s) {
  for (int n = 1; n <= kMaxBackupNames; ++n) {
    if (s == Suffix(n)) return true;
  }
  return false;
}

// The backup suffix a journal names; nullopt unless it is exactly the two
// lines a rebuild writes.
std::optional<std::string> ParseJournal(std::string_view text) {
  const std::string head = std::string(kJournalFirstLine) + "\n";
  if (text.substr(0, head.size()) != head) return std::nullopt;
  text.remove_prefix(head.size());
  if (text.empty() || text.back() != '\n') return std::nullopt;
  // Takes off one newline only. A further line or a blank one stays in the text and fails the
  // suffix check.
  text.remove_suffix(1);
  if (!IsBackupSuffix(text)) return std::nullopt;
  return std::string(text);
}

// The first suffix under which neither old file has a namesake.
std::optional<std::string> ChooseBackupSuffix(const RebuildFiles& f) {
  // Both files get the same suffix, so a pair of backups stays recognisable: if only NAME.idx.bak
  // exists, ".bak2" is chosen for both.
  for (int n = 1; n <= kMaxBackupNames; ++n) {
    const std::string s = Suffix(n);
    if (!folders::Exists(f.data + s) && !folders::Exists(f.index + s)) return s;
  }
  return std::nullopt;
}

bool FlushFolder(const RebuildFiles& f, std::string& problem) {
  if (folders::FlushFolder(f.folder)) return true;
  problem = "flushing the folder " + f.folder + " failed";
  return false;
}

// Decides each step from what is on the disk, so it serves both the first attempt and a repeat
// after a cut at any point.
IsamError CarryOut(const RebuildFiles& f, const std::string& suffix, std::string& backupData,
                   std::string& backupIndex, std::string& problem) {
  struct Pair {
    const std::string& now;
    const std::string& fresh;
    std::string kept;
  };
  Pair pairs[] = {{f.data, f.newData, f.data + suffix}, {f.index, f.newIndex, f.index + suffix}};
  // Rule 3: the old files out of the way first. A pair whose new file is
  // gone was finished before.
  for (Pair& p : pairs) {
    // Suppose a run stopped after the new data file took its place but before the index did.
    // NAME.new.dat is gone, so the data pair is skipped and the new data file is not mistaken for
    // an old one. An old file that is absent was already moved or never existed.
    if (!folders::IsFile(p.fresh) || !folders::Exists(p.now)) continue;
    // When both names lead to one file, the backup name already holds it: dropping the old name
    // completes the move, whereas a rename that refuses to replace would meet a taken name.
    if (folders::IsSameFile(p.now, p.kept)) {
      if (!folders::DeleteFile(p.now)) {
        problem = "removing the second name of " + p.kept + " failed";
        return kErrRebuildJournal;
      }
      continue;
    }
    if (!folders::IsFile(p.now) || !folders::RenameNoReplace(p.now, p.kept)) {
      problem = "moving " + p.now + " to " + p.kept + " failed";
      return kErrRebuildJournal;
    }
  }
  // Done even when the loop moved nothing, since renames of an interrupted run may not have
  // reached the disk.
  if (!FlushFolder(f, problem)) return kErrRebuildJournal;
  // Rule 4.
  for (Pair& p : pairs) {
    if (!folders::IsFile(p.fresh)) continue;
    if (!folders::RenameNoReplace(p.fresh, p.now)) {
      problem = "renaming " + p.fresh + " to " + p.now + " failed";
      return kErrRebuildJournal;
    }
  }
  // Rule 5.
  if (!FlushFolder(f, problem)) return kErrRebuildJournal;
  // If this fails, the next run finds no new files left to move and comes straight back to the
  // deletion.
  if (!folders::DeleteFile(f.journal)) {
    problem = "deleting " + f.journal + " failed";
    return kErrRebuildJournal;
  }
  if (!FlushFolder(f, problem)) return kErrRebuildJournal;
  // Empty when there was no old file to keep, such as a missing index file.
  backupData = folders::Exists(pairs[0].kept) ? pairs[0].kept : std::string();
  backupIndex = folders::Exists(pairs[1].kept) ? pairs[1].kept : std::string();
  return kErrNone;
}

}  // namespace

RebuildFiles RebuildFilesOf(const std::string& name) {
  RebuildFiles f;
  const std::size_t slash = name.find_last_of('/');
  // "data/orders" gives "data", "/orders" gives "/", and a bare "orders" gives ".", so there is
  // always a folder to flush.
  f.folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : name.substr(0, slash));
  f.data = name + ".dat";
  f.index = name + ".idx";
  f.newData = name + ".new.dat";
  f.newIndex = name + ".new.idx";
  f.journal = name + ".rebuild";
  f.journalTemp = name + ".rebuild.tmp";
  return f;
}

// Looks at the name only. A journal with unreadable content counts as well and leads to an error
// in FinishRebuildJournal, before any file is moved.
bool HasRebuildJournal(const RebuildFiles& files) { return folders::Exists(files.journal); }

IsamError FinishRebuildJournal(const RebuildFiles& files, std::string& backupData, std::string& backupIndex,
                               std::string& problem) {
  const std::optional<std::string> text = folders::ReadSmallFile(files.journal, kMaxJournalBytes);
  const std::optional<std::string> suffix = text ? ParseJournal(*text) : std::nullopt;
  if (!suffix) {
    problem = "the journal " + files.journal + " cannot be read";
    return kErrRebuildJournal;
  }
  return CarryOut(files, *suffix, backupData, backupIndex, problem);
}

// Leaves the journal itself alone, so callers must first know there is none: with one present, the
// new files may be the only way to finish. A failed deletion does not stop the others, and the
// folder is flushed only after all deletions worked.
bool RemoveUnfinishedRebuild(const RebuildFiles& files, bool& removedAny) {
  removedAny = false;
  bool all = true;
  for (const std::string* name : {&files.newData, &files.newIndex, &files.journalTemp}) {
    if (!folders::Exists(*name)) continue;
    removedAny = true;
    if (!folders::DeleteFile(*name)) all = false;
  }
  if (removedAny && all) all = folders::FlushFolder(files.folder);
  return all;
}

// The steps of rules 1 and 2 are joined by &&, so a failed flush keeps the later ones from running
// and no journal can appear for files that were not flushed.
IsamError CommitRebuild(const RebuildFiles& files, std::string& backupData, std::string& backupIndex,
                        std::string& problem) {
  const std::optional<std::string> suffix = ChooseBackupSuffix(files);
  if (!suffix) {
    problem = "every backup name of " + files.data + " is taken";
    return kErrRebuildJournal;
  }
  // Rule 1, then rule 2.
  const bool written =
      folders::FlushFile(files.newData) && folders::FlushFile(files.newIndex) &&
      folders::FlushFolder(files.folder) &&
      folders::WriteFileFlushed(files.journalTemp, std::string(kJournalFirstLine) + "\n" + *suffix + "\n") &&
      folders::RenameReplacing(files.journalTemp, files.journal) && folders::FlushFolder(files.folder);
  if (!written) {
    // The disk tells how far the chain got. With no journal the old set is untouched and the
    // caller may drop the new files; Rebuild::Run asks the same question to decide whether to keep
    // them.
    if (!folders::Exists(files.journal)) {
      folders::DeleteFile(files.journalTemp);
      problem = "writing the journal " + files.journal + " failed";
      return kErrRebuildJournal;
    }
    // The rename was done; whether it reached the disk is not known: the
    // journal stays and the next rebuild finishes the replacement.
    problem = "flushing the journal " + files.journal + " failed";
    return kErrRebuildJournal;
  }
  return CarryOut(files, *suffix, backupData, backupIndex, problem);
}

}  // namespace isam
