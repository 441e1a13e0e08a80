#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/which.hpp"

namespace pelorin::platform {

std::optional<std::filesystem::path> findOnPath(std::string_view name) {
    const char* env = std::getenv("PATH");
    if (!env || name.empty()) return std::nullopt;
    std::string_view rest(env);
    while (true) {
        auto sep = rest.find(':');
        std::string_view dir = rest.substr(0, sep);
        if (!dir.empty()) {
            std::filesystem::path p = std::filesystem::path(std::string(dir)) / std::string(name);
            std::error_code ec;
            if (std::filesystem::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0) return p;
        }
        if (sep == std::string_view::npos) break;
        rest.remove_prefix(sep + 1);
    }
    return std::nullopt;
}

}  // namespace pelorin::platform
