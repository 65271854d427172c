// The manifest of a folder's backup, "DB2BACKUP/<stamp>/MANIFEST": each
// file of the old pairs the replacement kept in the backup folder, and each
// file of the new pairs it put in their place, with its size and checksum.
// The restore checks the kept files against it before it moves anything
// back, and the files in place to see whether the practice application
// changed them since.
//
// A text file of lines, each ending in "\n" (no other line end, no blank
// line, single spaces between fields):
//
//   DB2CONV MANIFEST 1                     the format and its version
//   checksum crc32c                        the checksum of every file line
//   kept Account.dat 1234816 0f3a9c21      one line per file, see below
//   new Account.dat 2203648 9ab0417e
//   ...
//   end                                    the manifest is whole
//
// A file line is "kept" or "new", the file name, its size in bytes (decimal,
// no leading zeros) and its CRC-32C (eight lower-case hexadecimal digits, the
// value as a number, most significant digit first). A name is a table name
// (letters and digits only: never a path) followed by ".dat" or ".idx", and
// names each file at most once per role. The writer lists the tables in the
// order of the journal, for each its kept pair (".dat", ".idx") and then its
// new pair; a reader accepts any order.
//
// It is written as "MANIFEST~" in the backup folder, flushed, renamed to
// "MANIFEST" and the backup folder flushed, before the first old file moves
// into that folder: a manifest is only ever seen whole, and a backup folder
// that holds any kept file holds its manifest (but for a backup of an
// earlier version of this program, which wrote none).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "convert/checksum.h"

namespace manifest {

inline constexpr char kManifestName[] = "MANIFEST";
inline constexpr char kManifestTempName[] = "MANIFEST~";

// The largest manifest read: far more than thirteen tables' lines.
inline constexpr std::size_t kMaxManifestBytes = 65536;

enum class Role { kKept, kNew };

struct Entry {
  Role role = Role::kKept;
  std::string name;  // "T.dat" or "T.idx"
  checksum::FileSum sum;
  bool operator==(const Entry&) const = default;
};

struct Manifest {
  std::vector<Entry> entries;
  const Entry* Find(Role role, std::string_view name) const;
  bool operator==(const Manifest&) const = default;
};

// True for a table name followed by ".dat" or ".idx".
bool IsTableFileName(std::string_view name);

std::string Format(const Manifest& manifest);
// nullopt unless `text` is a whole manifest as drawn above.
std::optional<Manifest> Parse(std::string_view text);

// Where a manifest's file is read from: an error names the file and the
// system code (0 with `missing` set: the file is not there).
struct FileProblem {
  std::string path;
  int systemCode = 0;
};

// The manifest of `tables` (each T gives T.dat and T.idx in both roles),
// summing the kept files at `keptPath(name)` and the new ones at
// `newPath(name)` on up to `threads` threads. nullopt with `problem` set when
// a file cannot be read.
template <class KeptPath, class NewPath>
std::optional<Manifest> Build(std::span<const std::string> tables, KeptPath keptPath, NewPath newPath,
                              int threads, FileProblem& problem);

// What a file differs in from its manifest line.
enum class Difference { kSame, kMissing, kUnreadable, kSize, kChecksum };

struct Mismatch {
  std::string name;  // the manifest's name of the file
  std::string path;  // where it was read
  Difference difference = Difference::kSame;
  int systemCode = 0;  // kUnreadable: why
};

// Sums the files of `role` (at `pathOf(name)`, on up to `threads` threads)
// and answers those that differ from their lines.
template <class PathOf>
std::vector<Mismatch> Compare(const Manifest& manifest, Role role, PathOf pathOf, int threads);

// "is missing", "cannot be read (<cause>)", "has another size than the
// manifest says", "has another checksum than the manifest says".
std::string Describe(const Mismatch& mismatch);

// Writes the manifest into `backupFolder` as drawn above (temporary name,
// flush, rename, folder flush); false on any failure (the temporary file may
// be left, and is written afresh by the next writer).
bool Write(const std::string& backupFolder, const Manifest& manifest);

enum class ReadResult { kRead, kMissing, kUnreadable };
ReadResult Read(const std::string& backupFolder, Manifest& manifest);

// Where a replacement has a table's file now: the path of the kept file or
// of the new one of the file name "T.dat" or "T.idx".
using FilePlace = std::function<std::string(const std::string& name)>;

// Keeps the manifest of a replacement into `backup` (in the folder being
// converted) listing exactly `tables`, the tables whose files are where the
// journal's protocol has them: a table the manifest lists already keeps its
// lines (summed before its first file moved); every other table is summed
// where `keptPath` and `newPath` have its files and added; lines of tables
// not in `tables` are dropped. Written (as Write does) only when it
// changed; with no table left it is deleted. Called before the first old
// file of a table moves, so that a backup folder never holds a kept file
// its manifest does not list. A table one of whose files cannot be read is
// left out with a line naming the file. Answers the tables of `tables` the
// manifest on disk lists (none when it cannot be written, logged).
std::vector<std::string> KeepReplacementManifest(const std::string& backup,
                                                 std::span<const std::string> tables,
                                                 const FilePlace& keptPath, const FilePlace& newPath,
                                                 int threads);

// ---- implementation of the templates ----

namespace detail {
std::optional<Manifest> BuildFromPaths(std::span<const std::string> tables, std::span<const std::string> kept,
                                       std::span<const std::string> made, int threads, FileProblem& problem);
std::vector<Mismatch> CompareWithPaths(const Manifest& manifest, Role role,
                                       std::span<const std::string> paths, int threads);
std::vector<std::string> FileNames(std::span<const std::string> tables);
}  // namespace detail

template <class KeptPath, class NewPath>
std::optional<Manifest> Build(std::span<const std::string> tables, KeptPath keptPath, NewPath newPath,
                              int threads, FileProblem& problem) {
  const std::vector<std::string> names = detail::FileNames(tables);
  std::vector<std::string> kept, made;
  for (const std::string& name : names) {
    kept.push_back(keptPath(name));
    made.push_back(newPath(name));
  }
  return detail::BuildFromPaths(tables, kept, made, threads, problem);
}

template <class PathOf>
std::vector<Mismatch> Compare(const Manifest& manifest, Role role, PathOf pathOf, int threads) {
  std::vector<std::string> paths;
  for (const Entry& entry : manifest.entries) {
    if (entry.role == role) paths.push_back(pathOf(entry.name));
  }
  return detail::CompareWithPaths(manifest, role, paths, threads);
}

}  // namespace manifest
