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
// earlier one). Each file is written beside its place and renamed over it once complete.
// Returns the names found.
base::Result<std::set<std::string>> extractNamed(const std::filesystem::path& archive,
                                                 const std::filesystem::path& folder,
                                                 const std::vector<std::string>& names);

}  // namespace pelorin::media
