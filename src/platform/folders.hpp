#pragma once
// The user's application-data folders.
#include <filesystem>
#include <optional>

#include "base/result.hpp"

namespace pelorin::platform {

// Roaming settings folder: %APPDATA% on Windows, $XDG_CONFIG_HOME (default ~/.config) on Linux.
base::Result<std::filesystem::path> roamingAppData();
// Local data folder: %LOCALAPPDATA% on Windows, $XDG_DATA_HOME (default ~/.local/share) on Linux.
std::optional<std::filesystem::path> localAppData();

}  // namespace pelorin::platform
