// The lines the run logs about folders, the journal and the replacement,
// each written here once. The table conversions' own lines are in
// table_conversion.cpp and the table units.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace run_text {

// "812 bytes", "4.0 KiB", "37.5 MiB", "1.2 GiB".
inline std::string ByteSize(std::uint64_t bytes) {
  constexpr std::uint64_t kKiB = 1024;
  // Counts below 1024 are printed exactly, with the plural word throughout: 0 gives "0 bytes" and
  // 1 gives "1 bytes".
  if (bytes < kKiB) return std::to_string(bytes) + " bytes";
  const char* unit = "KiB";
  double value = static_cast<double>(bytes) / kKiB;
  // One division per unit, stopping once the value is below 1024: 39321600 bytes is 38400 KiB,
  // then 37.5 MiB. TiB is the last unit, so larger amounts just grow in it. The unit is chosen
  // before "%.1f" rounds, so 1048575 bytes reads "1024.0 KiB".
  for (const char* larger : {"MiB", "GiB", "TiB"}) {
    if (value < 1024) break;
    value /= 1024;
    unit = larger;
  }
  // The longest text, for the largest 64-bit count, is "16777216.0 TiB", 14 characters, so nothing
  // is cut off.
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, unit);
  return text;
}

inline constexpr char kImportFailed[] = "IMPORT FAILED";
inline constexpr char kIsamErrorCaption[] = "ISAM Error";
inline constexpr char kAnotherRunHoldsTheFolder[] = "Another conversion is using this folder";
inline constexpr char kFinishedInterruptedRun[] = "Finished replacing the tables of an interrupted run";
inline constexpr char kMixedFolder[] = "Folder holds converted and unconverted tables";
inline constexpr char kMixedFolderWayOn[] =
    "To go on, put the old tables kept in DB2BACKUP back in place of the converted ones and run again";
// Appended to the first line of a log file by a run that another run
// holding the folder refuses; nothing more of it goes there.
inline constexpr char kRefusedRunLogLine[] = ": refused, another conversion is using this folder";
inline constexpr char kNewFilesDeleted[] = "The new files written for this folder were deleted";
inline constexpr char kConvertingAgain[] =
    "Nothing was replaced: the folder is converted again from its old tables";

// The line break in front belongs to the text: it leaves an empty line before the folder's part of
// the log. As in the builders below, the result is a string of its own, so `folder` need only live
// through the call.
inline std::string DataPath(std::string_view folder) {
  return "\r\nCurrent data path:" + std::string(folder);
}
inline std::string CannotEnterFolder(std::string_view path) {
  return "Cannot enter folder " + std::string(path);
}
inline std::string CannotListFolder(std::string_view path) {
  return "Cannot list folder " + std::string(path);
}
inline std::string CannotLockFolder(std::string_view path) {
  return "Cannot lock folder " + std::string(path);
}
// Goes with kIsamErrorCaption as the text of an error box; the log file joins the two, as in "ISAM
// Error: ISAM initialization error: 10".
inline std::string IsamInitializationError(int error) {
  return "ISAM initialization error: " + std::to_string(error);
}
inline std::string CannotRead(std::string_view file) { return "Cannot read " + std::string(file); }
inline std::string WritingFailed(std::string_view file) { return "Writing " + std::string(file) + " failed"; }
inline std::string DeletingFailed(std::string_view file) {
  return "Deleting " + std::string(file) + " failed";
}
inline std::string CreatingFailed(std::string_view folder) {
  return "Creating " + std::string(folder) + " failed";
}
inline std::string FlushingFolderFailed(std::string_view folder) {
  return "Flushing folder " + std::string(folder) + " failed";
}
inline std::string OldTablesKeptIn(std::string_view backup) {
  return "Old tables kept in " + std::string(backup);
}
inline std::string ReplacingFailed(std::string_view table) {
  return "Replacing " + std::string(table) + " failed";
}
inline std::string NewPairMissingOldInPlace(std::string_view table) {
  return std::string(table) +
         ": the new files of the interrupted run are missing; the old files are in place";
}
inline std::string NeitherPairInPlace(std::string_view table) {
  return std::string(table) + ": the files in place are neither the old nor the new table";
}
inline std::string CannotFinishInterrupted(std::string_view backup) {
  return "Cannot finish replacing the tables of an interrupted run: put the tables kept in " +
         std::string(backup) + " back in place, or the missing new files, and run again";
}
// The two spaces in front indent it as a detail line. Both lists go in as they are given, so the
// caller joins the names, and an empty list leaves nothing after its colon.
inline std::string MixedFolderTables(std::string_view converted, std::string_view unconverted) {
  return "  converted: " + std::string(converted) + "; not converted: " + std::string(unconverted);
}
inline std::string CannotDeleteNewFile(std::string_view file) { return "Cannot delete " + std::string(file); }
inline std::string AlreadyConverted(std::string_view table) {
  return std::string(table) + " is already converted";
}
// Only words the result; the caller compares the numbers. Each amount picks its own unit, so they
// can differ: 1288490189 needed and 39321600 free read "1.2 GiB needed, 37.5 MiB free".
inline std::string NotEnoughFreeSpace(std::string_view folder, std::uint64_t needed, std::uint64_t free) {
  return "Not enough free space for " + std::string(folder) + ": " + ByteSize(needed) + " needed, " +
         ByteSize(free) + " free";
}
inline std::string FreeSpace(std::string_view folder, std::uint64_t needed, std::uint64_t free) {
  return "Free space for " + std::string(folder) + ": " + ByteSize(needed) + " needed, " + ByteSize(free) +
         " free";
}
inline constexpr char kCheckFindsJournal[] =
    "A run was cut off here (DB2CONV.JNL): a real run finishes it first; the folder is not checked";
// The check's line of one table.
inline std::string CheckedTable(std::string_view table, std::int64_t refused, std::int64_t mismatches,
                                bool sound, double seconds, std::uint64_t newBytes) {
  // snprintf bounds the text to the buffer, so an absurdly large time would be cut, not written
  // past the end.
  char time[32];
  std::snprintf(time, sizeof time, "%.1f s", seconds);
  // For "Bill", 3, 0, true, 12.34 s and 39321600 bytes: "Checked Bill: 3 refused, 0 not matching
  // its old index, new set sound, 12.3 s, new files 37.5 MiB". The conditional needs its
  // parentheses, since + binds tighter than ?: and would take the text before it into the
  // condition.
  return "Checked " + std::string(table) + ": " + std::to_string(refused) + " refused, " +
         std::to_string(mismatches) + " not matching its old index, " +
         (sound ? "new set sound, " : "new set NOT sound, ") + time + ", new files " + ByteSize(newBytes);
}
// Takes the place of CheckedTable's line when the table was not converted: it carries the time
// alone, with no counts and no size of new files.
inline std::string CheckedTableNotConverted(std::string_view table, double seconds) {
  char time[32];
  std::snprintf(time, sizeof time, "%.1f s", seconds);
  return "Checked " + std::string(table) + ": NOT converted, " + std::string(time);
}
// Left open at the end: the caller appends the cause directly after the colon and space.
inline std::string VerifyingFailed(std::string_view table) {
  return "Verifying " + std::string(table) + " failed: ";
}

}  // namespace run_text
