#pragma once
// Administrator rights: whether this program or another process runs elevated, and starting a
// program elevated (the Windows elevation prompt). On Linux "elevated" means running as root.
// The system calls are in admin_win.cpp and admin_linux.cpp.
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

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
// not wait for the started program. An error of kind Cancelled (message kCancelled) when the user
// declined; a plain detail otherwise (on Linux: not supported).
base::Status runElevated(const std::filesystem::path& exe, const std::string& parameters);

// The checks built on these (admin.cpp).

// Whether this program runs elevated; asked of the system once per run.
bool selfAdmin();
// (elevated, detail): whether the process runs elevated.
std::pair<bool, std::string> runsAsAdmin(std::uint32_t pid);
// (elevated, detail): whether the game's process runs elevated while this program does not.
std::pair<bool, std::string> gameAsAdmin(std::uint32_t pid);
// Whether runElevated's error means that the user declined.
bool isCancelled(const base::Error& e);

}  // namespace pelorin::platform
