#pragma once
// Taking named programs out of a ZIP archive.
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace pelorin::media {

// Extracts every entry whose final name element, in lower case, is one of names into folder under
// that lower-case name (folders inside the archive are ignored; a later entry overwrites an
// earlier one), all or none: each is first written beside its place as "<name>.part" and checked,
// and only when every one of names was found and extracted whole are they moved into place
// together. On any failure, and when a name is missing, the .part files are removed and the files
// already in folder stay as they were. Returns the names found.
base::Result<std::set<std::string>> extractNamed(const std::filesystem::path& archive,
                                                 const std::filesystem::path& folder,
                                                 const std::vector<std::string>& names);

}  // namespace pelorin::media
