#include <cstdlib>

#include "platform/folders.hpp"

namespace pelorin::platform {
namespace {

// An XDG base folder: the variable when it holds an absolute path, else HOME/fallback.
std::optional<std::filesystem::path> xdgFolder(const char* var, const char* fallback) {
    if (const char* v = std::getenv(var); v && v[0] == '/') return std::filesystem::path(v);
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') return std::nullopt;
    return std::filesystem::path(home) / fallback;
}

}  // namespace

base::Result<std::filesystem::path> roamingAppData() {
    if (auto p = xdgFolder("XDG_CONFIG_HOME", ".config")) return *p;
    return base::fail("neither $XDG_CONFIG_HOME nor $HOME is defined");
}

std::optional<std::filesystem::path> localAppData() { return xdgFolder("XDG_DATA_HOME", ".local/share"); }

}  // namespace pelorin::platform
