/*
 * Turns a list of file sizes and checksums into strict line-based text and back, stores it in a
 * backup folder, and checks files against it. Format and Parse share the same fixed lines, and
 * Write and Read wrap them with the file handling. KeepReplacementManifest reads the stored
 * manifest, reuses what it can, sums the rest and writes the result back. The functions that sum
 * files collect all paths into one flat list first and hand it to SumFiles in a single call, then
 * find each result by its position, so the order in which paths are added must match the order in
 * which sums are read.
 */
#include "convert/manifest.h"

#include <algorithm>
#include <cstdio>

#include "convert/error_causes.h"
#include "convert/progress.h"
#include "convert/run_messages.h"
#include "platform/folders.h"
#include "platform/posix_file.h"

namespace manifest {

namespace {

// Parse compares these lines exactly, so changing any of them makes manifests already on disk
// unreadable to Read.
constexpr std::string_view kFirstLine = "DB2CONV MANIFEST 1";
constexpr std::string_view kChecksumLine = "checksum crc32c";
constexpr std::string_view kEndLine = "end";

bool IsAsciiAlnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

std::string_view RoleWord(Role role) { return role == Role::kKept ? "kept" : "new"; }

// A decimal number of at most 19 digits without leading zeros.
std::optional<std::uint64_t> ParseSize(std::string_view text) {
  // Nineteen digits reach at most 9999999999999999999, which is below 2^64, so the loop can't
  // overflow. "0" passes, while "007" and an empty field are refused.
  if (text.empty() || text.size() > 19 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// Exactly eight digits fill 32 bits, so no digit is shifted out. Upper-case digits are refused,
// matching the "%08x" that Format writes. "0000001f" gives 1 * 16 + 15 = 31.
std::optional<std::uint32_t> ParseCrc(std::string_view text) {
  if (text.size() != 8) return std::nullopt;
  std::uint32_t n = 0;
  for (const char c : text) {
    std::uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    } else {
      return std::nullopt;
    }
    n = n * 16 + digit;
  }
  return n;
}

// "cannot be read (<cause>)" for a file whose read failed with system code
// `code`.
std::string CannotBeRead(int code) {
  const char* cause = SystemErrorCause(code);
  return "cannot be read (" +
         (cause != nullptr ? std::string(cause) : "system error " + std::to_string(code)) + ")";
}

// The current folder, given as "" or ".", yields the bare name without a "./" prefix.
std::string Join(const std::string& folder, const std::string& name) {
  return folder.empty() || folder == "." ? name : folder + "/" + name;
}

}  // namespace

const Entry* Manifest::Find(Role role, std::string_view name) const {
  for (const Entry& entry : entries) {
    if (entry.role == role && entry.name == name) return &entry;
  }
  return nullptr;
}

bool IsTableFileName(std::string_view name) {
  // Five characters is the shortest name possible: one for the table and four for the extension.
  // It also keeps the substr below from starting before the text.
  if (name.size() < 5) return false;
  const std::string_view extension = name.substr(name.size() - 4);
  if (extension != ".dat" && extension != ".idx") return false;
  const std::string_view table = name.substr(0, name.size() - 4);
  return std::all_of(table.begin(), table.end(), IsAsciiAlnum);
}

std::string Format(const Manifest& manifest) {
  std::string text;
  text += kFirstLine;
  text += '\n';
  text += kChecksumLine;
  text += '\n';
  for (const Entry& entry : manifest.entries) {
    // Eight hexadecimal digits and the terminating null.
    char crc[9];
    std::snprintf(crc, sizeof crc, "%08x", static_cast<unsigned>(entry.sum.crc));
    text += std::string(RoleWord(entry.role)) + " " + entry.name + " " + std::to_string(entry.sum.size) +
            " " + crc + "\n";
  }
  text += kEndLine;
  text += '\n';
  return text;
}

std::optional<Manifest> Parse(std::string_view text) {
  // With a final newline guaranteed, the find below succeeds on every pass, so end + 1 never runs
  // past the text.
  if (text.empty() || text.back() != '\n') return std::nullopt;
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  // A manifest with no file lines is still whole: its two opening lines and the end line make the
  // minimum of three.
  if (lines.size() < 3 || lines[0] != kFirstLine || lines[1] != kChecksumLine || lines.back() != kEndLine) {
    return std::nullopt;
  }
  Manifest manifest;
  for (std::size_t i = 2; i + 1 < lines.size(); ++i) {
    std::string_view line = lines[i];
    std::string_view fields[4];
    for (std::size_t k = 0; k < 4; ++k) {
      const std::size_t space = line.find(' ');
      // A space must follow each of the first three fields and none may follow the fourth. "kept
      // A.dat 12" fails at k = 2, where no space is left, and a fifth field fails at k = 3.
      if ((space == std::string_view::npos) != (k == 3)) return std::nullopt;
      fields[k] = line.substr(0, space);
      line.remove_prefix(space == std::string_view::npos ? line.size() : space + 1);
    }
    Entry entry;
    if (fields[0] == "kept") {
      entry.role = Role::kKept;
    } else if (fields[0] == "new") {
      entry.role = Role::kNew;
    } else {
      return std::nullopt;
    }
    const std::optional<std::uint64_t> size = ParseSize(fields[2]);
    const std::optional<std::uint32_t> crc = ParseCrc(fields[3]);
    // The duplicate check covers role and name together, so "A.dat" may appear once as kept and
    // once as new, but not twice as kept.
    if (!IsTableFileName(fields[1]) || !size || !crc || manifest.Find(entry.role, fields[1]) != nullptr) {
      return std::nullopt;
    }
    entry.name = fields[1];
    entry.sum.size = *size;
    entry.sum.crc = *crc;
    manifest.entries.push_back(std::move(entry));
  }
  return manifest;
}

std::string Describe(const Mismatch& mismatch) {
  switch (mismatch.difference) {
    case Difference::kSame:
      return "is as the manifest says";
    case Difference::kMissing:
      return "is missing";
    case Difference::kUnreadable:
      return CannotBeRead(mismatch.systemCode);
    case Difference::kSize:
      return "has another size than the manifest says";
    case Difference::kChecksum:
      return "has another checksum than the manifest says";
  }
  // Each enumerator returns above; this serves only a value outside the enumeration.
  return "";
}

bool Write(const std::string& backupFolder, const Manifest& manifest) {
  const std::string temp = Join(backupFolder, kManifestTempName);
  // The chain stops at the first failure, so a temporary file that couldn't be written whole is
  // never renamed over an existing manifest.
  return folders::WriteFileFlushed(temp, Format(manifest)) &&
         folders::RenameReplacing(temp, Join(backupFolder, kManifestName)) &&
         folders::FlushFolder(backupFolder);
}

ReadResult Read(const std::string& backupFolder, Manifest& manifest) {
  const std::string path = Join(backupFolder, kManifestName);
  // Asked first so that an absent manifest is told apart from one that is present but can't be
  // read or parsed. The caller's manifest is assigned only on success.
  if (!folders::Exists(path)) return ReadResult::kMissing;
  const std::optional<std::string> text = folders::ReadSmallFile(path, kMaxManifestBytes);
  if (!text) return ReadResult::kUnreadable;
  std::optional<Manifest> parsed = Parse(*text);
  if (!parsed) return ReadResult::kUnreadable;
  manifest = std::move(*parsed);
  return ReadResult::kRead;
}

// Works in three passes: take over complete sets of old lines, sum the files of the remaining
// tables, then join the lines in the order of `tables`. A table whose lines are empty after the
// second pass is left out of both the manifest and the answer.
std::vector<std::string> KeepReplacementManifest(const std::string& backup,
                                                 std::span<const std::string> tables,
                                                 const FilePlace& keptPath, const FilePlace& newPath,
                                                 int threads) {
  const std::string path = Join(backup, kManifestName);
  Manifest old;
  // A missing manifest and an unreadable one count the same here: nothing is reused and every
  // table is summed afresh.
  const bool haveOld = Read(backup, old) == ReadResult::kRead;
  // Per table its four lines: kept .dat, kept .idx, new .dat, new .idx.
  std::vector<std::vector<Entry>> lines(tables.size());
  std::vector<std::size_t> toSum;
  std::vector<std::string> paths;
  for (std::size_t t = 0; t < tables.size(); ++t) {
    for (const Role role : {Role::kKept, Role::kNew}) {
      for (const char* extension : {".dat", ".idx"}) {
        const std::string name = tables[t] + extension;
        const Entry* listed = haveOld ? old.Find(role, name) : nullptr;
        if (listed != nullptr) lines[t].push_back(*listed);
      }
    }
    // Lines are reused only as a full set of four. A table with fewer starts over, so its old and
    // fresh lines don't mix.
    if (lines[t].size() == 4) continue;
    lines[t].clear();
    toSum.push_back(t);
    // Adds four paths per table in the order of its lines, so the k-th table in toSum owns
    // positions 4k to 4k + 3. For k = 1, the new .dat is at 4 + 2 = 6.
    for (const FilePlace* place : {&keptPath, &newPath}) {
      for (const char* extension : {".dat", ".idx"}) paths.push_back((*place)(tables[t] + extension));
    }
  }
  std::vector<checksum::FileSum> sums(paths.size());
  std::vector<int> codes(paths.size());
  checksum::SumFiles(paths, threads, sums, codes);
  for (std::size_t k = 0; k < toSum.size(); ++k) {
    const std::size_t t = toSum[k];
    // Four stands for "none", as the file positions are 0 to 3. The search ends at the first
    // unreadable file, so one line is logged per table.
    std::size_t unreadable = 4;
    for (std::size_t f = 0; f < 4 && unreadable == 4; ++f) {
      if (codes[4 * k + f] != 0) unreadable = f;
    }
    if (unreadable != 4) {
      const int code = codes[4 * k + unreadable];
      LogLine(run_text::WritingFailed(path) + ": " + paths[4 * k + unreadable] + " " + CannotBeRead(code));
      continue;
    }
    std::size_t f = 0;
    for (const Role role : {Role::kKept, Role::kNew}) {
      for (const char* extension : {".dat", ".idx"}) {
        lines[t].push_back(Entry{role, tables[t] + extension, sums[4 * k + f]});
        ++f;
      }
    }
  }
  Manifest kept;
  std::vector<std::string> covered;
  for (std::size_t t = 0; t < tables.size(); ++t) {
    if (lines[t].empty()) continue;
    covered.push_back(tables[t]);
    kept.entries.insert(kept.entries.end(), lines[t].begin(), lines[t].end());
  }
  // The comparison includes the order of entries, so the same lines in another table order count
  // as a change and are written again.
  if (haveOld && kept == old) return covered;
  // Also removes a manifest that exists but couldn't be read. A failed deletion is only logged,
  // and the answer is empty either way.
  if (kept.entries.empty()) {
    if (folders::Exists(path) && !(folders::DeleteFile(path) && folders::FlushFolder(backup))) {
      LogLine(run_text::DeletingFailed(path));
    }
    return covered;
  }
  if (!Write(backup, kept)) {
    LogLine(run_text::WritingFailed(path));
    // After a failed write no table is reported, not even one whose lines were reused.
    return {};
  }
  return covered;
}

namespace detail {

std::vector<std::string> FileNames(std::span<const std::string> tables) {
  std::vector<std::string> names;
  for (const std::string& table : tables) {
    names.push_back(table + ".dat");
    names.push_back(table + ".idx");
  }
  return names;
}

// `kept` and `made` must each run parallel to FileNames(tables), two paths per table, as Build
// prepares them. The first file that can't be read ends the work and is the one reported.
std::optional<Manifest> BuildFromPaths(std::span<const std::string> tables, std::span<const std::string> kept,
                                       std::span<const std::string> made, int threads, FileProblem& problem) {
  const std::vector<std::string> names = FileNames(tables);
  std::vector<std::string> paths(kept.begin(), kept.end());
  paths.insert(paths.end(), made.begin(), made.end());
  std::vector<checksum::FileSum> sums(paths.size());
  std::vector<int> codes(paths.size());
  checksum::SumFiles(paths, threads, sums, codes);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (codes[i] != 0) {
      problem = FileProblem{paths[i], codes[i]};
      return std::nullopt;
    }
  }
  Manifest manifest;
  const std::size_t n = names.size();
  // Per table: its kept pair, then its new pair.
  for (std::size_t t = 0; t < tables.size(); ++t) {
    for (const Role role : {Role::kKept, Role::kNew}) {
      for (std::size_t k = 2 * t; k < 2 * t + 2; ++k) {
        // Kept sums fill positions 0 to n - 1 and new sums follow from n. With three tables n is
        // 6, so table 1 has its kept pair at 2 and 3 and its new pair at 8 and 9.
        manifest.entries.push_back(Entry{role, names[k], sums[role == Role::kKept ? k : n + k]});
      }
    }
  }
  return manifest;
}

// `paths` must hold one path for each entry of `role`, in manifest order, as Compare builds it.
// The index i therefore advances only on entries of that role.
std::vector<Mismatch> CompareWithPaths(const Manifest& manifest, Role role,
                                       std::span<const std::string> paths, int threads) {
  std::vector<checksum::FileSum> sums(paths.size());
  std::vector<int> codes(paths.size());
  checksum::SumFiles(paths, threads, sums, codes);
  std::vector<Mismatch> found;
  std::size_t i = 0;
  for (const Entry& entry : manifest.entries) {
    if (entry.role != role) continue;
    Mismatch m{entry.name, paths[i], Difference::kSame, 0};
    if (codes[i] != 0) {
      m.difference = platform::IsNotFound(codes[i]) ? Difference::kMissing : Difference::kUnreadable;
      m.systemCode = codes[i];
    } else if (sums[i].size != entry.sum.size) {
      m.difference = Difference::kSize;
    } else if (sums[i].crc != entry.sum.crc) {
      m.difference = Difference::kChecksum;
    }
    if (m.difference != Difference::kSame) found.push_back(std::move(m));
    ++i;
  }
  return found;
}

}  // namespace detail

}  // namespace manifest
