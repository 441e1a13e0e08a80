#pragma once
// Finding ffmpeg and ffprobe for the tests that run them.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/paths.hpp"
#include "platform/process.hpp"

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

// Whether ffmpeg takes "-fps_mode" (ffmpeg 5.1 and later; the Windows ffmpeg of the tests is 4.1), for
// SessionOpts::FpsMode; asked once per program.
inline bool takesFpsMode(const std::filesystem::path& ffmpeg) {
    static std::mutex mu;
    static std::map<std::filesystem::path, bool> known;
    std::lock_guard lock(mu);
    auto it = known.find(ffmpeg);
    if (it != known.end()) return it->second;
    auto help = platform::run({base::utf8(ffmpeg), "-hide_banner", "-h", "full"}, std::chrono::seconds(60));
    return known[ffmpeg] = help && help->out.find("\n-fps_mode ") != std::string::npos;
}

}  // namespace pelorin::capture::testing

#define PL_NEED_FFMPEG(ffmpeg, ffprobe)                                                   \
    auto ffmpeg##Found = ::pelorin::capture::testing::findTool("ffmpeg");                \
    auto ffprobe##Found = ::pelorin::capture::testing::findTool("ffprobe");              \
    if (!ffmpeg##Found || !ffprobe##Found) GTEST_SKIP() << "no ffmpeg and ffprobe on the search path"; \
    const std::filesystem::path ffmpeg = *ffmpeg##Found, ffprobe = *ffprobe##Found

// For the tests that measure a recording's timing to the frame. ffmpeg before 5.1 (the tests' Windows
// ffmpeg is 4.1) records, but its first segment and pictures land off the app clock's grid (measured
// under wine: a first segment of 1.5 s instead of 2, flashes 0.2 s early in the cut). The program never
// records with one: on Windows it downloads a new build unless the one found has gfxcapture (8.0).
#define PL_NEED_TIMING_FFMPEG(ffmpeg)                                                               \
    if (!::pelorin::capture::testing::takesFpsMode(ffmpeg))                                        \
    GTEST_SKIP() << "this ffmpeg is older than 5.1, whose recording timing these checks measure"
