// Administrator rights of this program and of the game.
#include "capture/elevate.hpp"

#include "platform/admin.hpp"

namespace pelorin::capture {

bool SelfAdmin() {
    static const bool self = platform::selfElevated();
    return self;
}

std::pair<bool, std::string> runsAsAdmin(const Window& w) {
    platform::ProcessRights r = platform::processElevated(w.PID);
    return {r.elevated, r.detail};
}

std::pair<bool, std::string> GameAsAdmin(const Window& w) {
    if (SelfAdmin()) return {false, "this app runs as administrator"};
    return runsAsAdmin(w);
}

base::Status RunAsAdmin(const std::filesystem::path& exe, const std::string& parameters) {
    return platform::runElevated(exe, parameters);
}

bool isCancelled(const base::Error& e) { return e.message == platform::kCancelled; }

}  // namespace pelorin::capture
