// The journal of a restore in progress, "DB2RESTORE.JNL" in the folder being
// restored: which backup folder's kept pairs are being put back, and the
// tables concerned. A text file of lines, each ending in "\n":
//
//   restore DB2BACKUP/20270105-012256     the backup folder (as the
//                                         conversion's journal names one)
//   Account                               one table per line, at least one:
//   AccountArchive                        letters and digits only, each once
//   ...
//
// It is written as "DB2RESTORE.JN~", flushed, renamed into place and the
// folder flushed before the first file moves, so it is only ever seen whole;
// it is deleted once every listed table's kept pair is back in place and the
// pair that was in place is in "<backup>/converted". While it is there, the
// next "--restore" finishes it and a conversion run refuses the folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr char kRestoreJournalName[] = "DB2RESTORE.JNL";
inline constexpr char kRestoreJournalTempName[] = "DB2RESTORE.JN~";
inline constexpr std::size_t kMaxRestoreJournalBytes = 16384;

struct RestoreJournal {
  std::string backup;  // "DB2BACKUP/<stamp>"
  std::vector<std::string> tables;
  bool operator==(const RestoreJournal&) const = default;
};

std::string FormatRestoreJournal(const RestoreJournal& journal);
// nullopt unless `text` is a whole journal as drawn above.
std::optional<RestoreJournal> ParseRestoreJournal(std::string_view text);

// True when the current folder holds a restore's journal: a conversion
// refuses the folder with the line of RestoreCutOffLine.
bool RestoreCutOff();
std::string_view RestoreCutOffLine();
