#pragma once
// Finding ffmpeg and ffprobe for the tests that run them.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace pelorin::capture::testing {

inline std::optional<std::filesystem::path> findTool(const std::string& name) {
#ifdef _WIN32
    const char sep = ';';
    const std::string file = name + ".exe";
#else
    const char sep = ':';
    const std::string file = name;
#endif
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    std::size_t at = 0;
    while (at <= dirs.size()) {
        auto end = dirs.find(sep, at);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(at, end - at);
        at = end + 1;
        if (dir.empty()) continue;
        std::error_code ec;
        auto p = std::filesystem::path(dir) / file;
        if (std::filesystem::is_regular_file(p, ec)) return p;
    }
    return std::nullopt;
}

}  // namespace pelorin::capture::testing

#define PL_NEED_FFMPEG(ffmpeg, ffprobe)                                                   \
    auto ffmpeg##Found = ::pelorin::capture::testing::findTool("ffmpeg");                \
    auto ffprobe##Found = ::pelorin::capture::testing::findTool("ffprobe");              \
    if (!ffmpeg##Found || !ffprobe##Found) GTEST_SKIP() << "no ffmpeg and ffprobe on the search path"; \
    const std::filesystem::path ffmpeg = *ffmpeg##Found, ffprobe = *ffprobe##Found
