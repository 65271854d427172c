/*
 * Lists a folder's subfolders, keeps those whose names pass the suffix test and sorts them by a
 * comparison that leaves no ties between different names, so the listing's own order never shows.
 */
#include "convert/facility_folders.h"

#include <algorithm>

#include "platform/folders.h"

namespace {

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool LowerLess(char x, char y) { return LowerAscii(x) < LowerAscii(y); }

}  // namespace

bool IsFacilityFolderName(std::string_view name) {
  constexpr std::string_view kSuffix = ".fac";
  // A shorter name would make the subtraction below wrap around and substr throw.
  if (name.size() < kSuffix.size()) return false;
  const std::string_view tail = name.substr(name.size() - kSuffix.size());
  // Only the name's side is lowered, so kSuffix must stay in lower case.
  return std::equal(tail.begin(), tail.end(), kSuffix.begin(),
                    [](char a, char b) { return LowerAscii(a) == b; });
}

bool FolderNameLess(const std::string& a, const std::string& b) {
  const bool less = std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), LowerLess);
  const bool greater = std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end(), LowerLess);
  // Neither is less when the names differ at most in ASCII case; bytes then decide: "A.FAC" comes
  // before "a.fac" (65 < 97).
  if (less || greater) return less;
  return a < b;
}

std::optional<std::vector<std::string>> FacilityFolderNames(const std::string& folder) {
  std::optional<std::vector<std::string>> names = folders::ListSubfolders(folder);
  if (!names) return std::nullopt;
  std::vector<std::string> facilities;
  for (std::string& name : *names) {
    if (IsFacilityFolderName(name)) facilities.push_back(std::move(name));
  }
  std::sort(facilities.begin(), facilities.end(), FolderNameLess);
  return facilities;
}
