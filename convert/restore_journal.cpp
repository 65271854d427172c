/*
 * Writes a restore's journal as text and reads it back. The writer takes the names as they are
 * given; the reader is the strict side, where one bad line gives nullopt for the whole text and
 * never a partial list of tables.
 */
#include "convert/restore_journal.h"

#include <algorithm>

#include "convert/replacement.h"
#include "platform/folders.h"

namespace {

constexpr std::string_view kRestoreWord = "restore ";

bool IsTableName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

}  // namespace

std::string FormatRestoreJournal(const RestoreJournal& journal) {
  std::string text = std::string(kRestoreWord) + journal.backup + "\n";
  for (const std::string& table : journal.tables) text += table + "\n";
  return text;
}

std::optional<RestoreJournal> ParseRestoreJournal(std::string_view text) {
  // With the last byte known to be a newline, each find below succeeds and end + 1 stays within
  // the text.
  if (text.empty() || text.back() != '\n') return std::nullopt;
  RestoreJournal journal;
  bool first = true;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (first) {
      if (line.substr(0, kRestoreWord.size()) != kRestoreWord) return std::nullopt;
      const std::string_view backup = line.substr(kRestoreWord.size());
      if (!IsBackupFolderName(backup)) return std::nullopt;
      journal.backup = backup;
      first = false;
      continue;
    }
    // An empty line, or one like "../A", fails the name test, so a listed table cannot lead out of
    // the folder.
    if (!IsTableName(line) ||
        std::find(journal.tables.begin(), journal.tables.end(), line) != journal.tables.end()) {
      return std::nullopt;
    }
    journal.tables.emplace_back(line);
  }
  if (journal.tables.empty()) return std::nullopt;
  return journal;
}

bool RestoreCutOff() { return folders::Exists(kRestoreJournalName); }

std::string_view RestoreCutOffLine() {
  return "A restore was cut off in this folder (DB2RESTORE.JNL): run db2convert --restore to finish it";
}
