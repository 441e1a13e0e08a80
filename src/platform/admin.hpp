#pragma once
// Administrator rights: whether this program or another process runs elevated, and starting a
// program elevated (the Windows elevation prompt). On Linux "elevated" means running as root.
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace pelorin::platform {

// Whether this program runs elevated (asked of the system on every call).
bool selfElevated();

struct ProcessRights {
    bool elevated = false;
    std::string detail;  // for the diagnostic log: "pid N: elevated=true", "pid N: cannot open the process (...)", ...
};
// Whether the process runs elevated. A process whose rights this program may not read counts as
// elevated.
ProcessRights processElevated(std::uint32_t pid);

// Whether runElevated can work on this system (false on Linux).
bool canRunElevated();
// The text of the error runElevated answers when the user declines the prompt.
inline constexpr const char* kCancelled = "cancelled";
// Starts exe with the parameters, elevated; returns once the user has answered the prompt. Does
// not wait for the started program.
base::Status runElevated(const std::filesystem::path& exe, const std::string& parameters);

}  // namespace pelorin::platform
