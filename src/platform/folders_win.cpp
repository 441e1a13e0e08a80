#include "platform/folders.hpp"
#include "platform/win_util.hpp"

namespace pelorin::platform {

base::Result<std::filesystem::path> roamingAppData() {
    std::wstring v = win::env(L"APPDATA");
    if (v.empty()) return base::fail("%AppData% is not defined");
    return std::filesystem::path(v);
}

std::optional<std::filesystem::path> localAppData() {
    std::wstring v = win::env(L"LOCALAPPDATA");
    if (v.empty()) return std::nullopt;
    return std::filesystem::path(v);
}

}  // namespace pelorin::platform
