// The folders a run walks: the data folder and the facility folders
// directly below it, in the one order every walk (the conversion, the
// check, the restore, the list of backups) takes them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// True for a name that ends in ".FAC" in any letter case.
bool IsFacilityFolderName(std::string_view name);

// Name order without regard to letter case; names equal but for case keep a
// fixed order by their bytes.
bool FolderNameLess(const std::string& a, const std::string& b);

// The names of the facility folders directly below `folder`, in name order;
// nullopt when `folder` cannot be listed.
std::optional<std::vector<std::string>> FacilityFolderNames(const std::string& folder);
