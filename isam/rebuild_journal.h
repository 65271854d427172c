// How a rebuilt set takes the place of the old one, and how a rebuild cut
// off at any point is finished or undone by the next.
//
// Files beside NAME.dat (all in NAME's folder):
//   NAME.new.dat, NAME.new.idx   the new set while it is built and checked
//   NAME.rebuild.tmp             the journal while it is written
//   NAME.rebuild                 the journal: "isamrebuild 1\n" and the line
//                                of the backup suffix (".bak", or ".bak2" to
//                                ".bak99" when an earlier rebuild's backups
//                                hold that name)
//   NAME.dat.bak, NAME.idx.bak   the old files, once replaced
//
// The rules, each one a promise the kill test of the tool holds:
//   (1) The new files are complete, flushed, and their names flushed in the
//       folder before the journal can exist: a journal on the disk always
//       names new files that are whole.
//   (2) The journal is written aside, flushed, renamed into place and the
//       folder flushed. Before that the old set is untouched, and the next
//       rebuild removes the new files and starts again (undo). From then on
//       the next rebuild finishes the replacement (redo), and nothing else.
//   (3) Each old file is renamed to its backup name before any new file
//       takes an old name, and those renames are flushed in the folder
//       first: no moment has the old file under no name.
//   (4) A new file takes its old name only when that name is free: a new
//       file never replaces anything but an old file kept as a backup.
//   (5) The journal is deleted only after every new file is in place and
//       the folder flushed, and the folder is flushed after the deletion: a
//       journal that stays lets the next run finish; one gone means done.
#pragma once

#include <string>

#include "storage/errors.h"

namespace isam {

struct RebuildFiles {
  std::string folder;  // NAME's folder, "." when it names none
  std::string data, index;
  std::string newData, newIndex;
  std::string journal, journalTemp;
};

RebuildFiles RebuildFilesOf(const std::string& name);

// True when the journal of an interrupted rebuild is there.
bool HasRebuildJournal(const RebuildFiles& files);

// Carries out the journal in place (rules 3 to 5). Answers 0 with the
// backup names, or kErrRebuildJournal (the journal stays; `problem` says
// which step failed).
IsamError FinishRebuildJournal(const RebuildFiles& files, std::string& backupData, std::string& backupIndex,
                               std::string& problem);

// Removes what a rebuild cut off before its journal left (the new files and
// a journal being written); `removedAny` tells whether there was anything.
// False when a file could not be removed.
bool RemoveUnfinishedRebuild(const RebuildFiles& files, bool& removedAny);

// The new files are complete: flushes them (rule 1), writes the journal
// (rule 2) and carries it out. Answers as FinishRebuildJournal; before the
// journal is in place a failure removes the journal being written and
// answers kErrRebuildJournal with nothing replaced.
IsamError CommitRebuild(const RebuildFiles& files, std::string& backupData, std::string& backupIndex,
                        std::string& problem);

}  // namespace isam
