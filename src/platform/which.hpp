#pragma once
// Looks a program up on the executable search path (PATH).
#include <filesystem>
#include <optional>
#include <string_view>

namespace pelorin::platform {

// The first entry of PATH that holds a file of this name (executable, on Linux); empty when none.
std::optional<std::filesystem::path> findOnPath(std::string_view name);

}  // namespace pelorin::platform
