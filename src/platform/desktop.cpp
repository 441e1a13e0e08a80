// The portable rules of the desktop service.
#include "platform/desktop.hpp"

#include "base/text.hpp"

namespace pelorin::platform {

namespace {

constexpr std::string_view kSteamClass = "steam_app_1778820";

bool wineClass(std::string_view name) {
    std::string n = base::lower(name);
    return n == kSteamClass || (n.size() > 4 && n.ends_with(".exe"));
}

}  // namespace

bool x11GameClass(std::string_view instance, std::string_view cls) { return wineClass(instance) || wineClass(cls); }

std::string x11ExeFromClass(std::string_view instance) {
    std::string n = base::lower(instance);
    if (n.size() > 4 && n.ends_with(".exe")) return std::string(instance);
    return {};
}

}  // namespace pelorin::platform
