#pragma once
// UTF-8 text <-> filesystem paths (wide on Windows, so non-ASCII folders work there too).
#include <filesystem>
#include <string>
#include <string_view>

namespace pelorin::base {

inline std::filesystem::path pathFromUtf8(std::string_view s) {
    return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

inline std::string utf8(const std::filesystem::path& p) {
    auto u = p.u8string();
    return std::string(u.begin(), u.end());
}

}  // namespace pelorin::base
