#pragma once
// Administrator rights of this program and of the game.
#include <string>
#include <utility>

#include "base/result.hpp"
#include "capture/game.hpp"

namespace pelorin::capture {

// Whether this program runs elevated; asked once per run.
bool SelfAdmin();
// (elevated, detail): whether the game runs elevated while this program does not.
std::pair<bool, std::string> GameAsAdmin(const Window& w);
std::pair<bool, std::string> runsAsAdmin(const Window& w);
// Starts exe elevated; an error whose message is platform::kCancelled when the user declined.
base::Status RunAsAdmin(const std::filesystem::path& exe, const std::string& parameters);
bool isCancelled(const base::Error& e);

}  // namespace pelorin::capture
