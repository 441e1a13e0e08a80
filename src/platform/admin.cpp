// Administrator rights: the checks built on the system's answers.
#include "platform/admin.hpp"

namespace pelorin::platform {

bool selfAdmin() {
    static const bool self = selfElevated();
    return self;
}

std::pair<bool, std::string> runsAsAdmin(std::uint32_t pid) {
    ProcessRights r = processElevated(pid);
    return {r.elevated, r.detail};
}

std::pair<bool, std::string> gameAsAdmin(std::uint32_t pid) {
    if (selfAdmin()) return {false, "this app runs as administrator"};
    return runsAsAdmin(pid);
}

bool isCancelled(const base::Error& e) { return e.is(base::ErrorKind::Cancelled); }

}  // namespace pelorin::platform
