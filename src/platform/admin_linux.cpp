// Administrator rights on Linux: "elevated" is running with the effective user id 0 (root).
#include "platform/admin.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/format.hpp"

namespace pelorin::platform {

bool selfElevated() { return ::geteuid() == 0; }

ProcessRights processElevated(std::uint32_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    std::ifstream in(path);
    if (!in) return {false, base::format("pid %d: cannot open the process (%v)", pid, std::strerror(errno))};
    // "Uid:\t<real>\t<effective>\t<saved>\t<filesystem>"
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("Uid:")) continue;
        std::istringstream fields(line.substr(4));
        long real = -1, effective = -1;
        if (!(fields >> real >> effective)) break;
        bool root = effective == 0;
        return {root, base::format("pid %d: elevated=%v", pid, root)};
    }
    return {false, base::format("pid %d: its rights cannot be read (%v)", pid, "no user id in " + path)};
}

bool canRunElevated() { return false; }

base::Status runElevated(const std::filesystem::path&, const std::string&) {
    return base::fail(base::ErrorKind::Refused, "running elevated is not supported on this system");
}

}  // namespace pelorin::platform
