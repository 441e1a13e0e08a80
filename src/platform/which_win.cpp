#include "platform/which.hpp"
#include "platform/win_util.hpp"

namespace pelorin::platform {

std::optional<std::filesystem::path> findOnPath(std::string_view name) {
    std::wstring env = win::env(L"PATH");
    std::wstring file = win::wide(name);
    if (env.empty() || file.empty()) return std::nullopt;
    std::wstring_view rest(env);
    while (true) {
        auto sep = rest.find(L';');
        std::wstring dir(rest.substr(0, sep));
        if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
        if (!dir.empty()) {
            std::filesystem::path p = std::filesystem::path(dir) / file;
            std::error_code ec;
            if (std::filesystem::is_regular_file(p, ec)) return p;
        }
        if (sep == std::wstring_view::npos) break;
        rest.remove_prefix(sep + 1);
    }
    return std::nullopt;
}

}  // namespace pelorin::platform
