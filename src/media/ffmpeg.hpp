#pragma once
// Finding ffmpeg and ffprobe, and downloading them (Windows builds, as ZIP archives).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/result.hpp"
#include "media/tools.hpp"
#include "platform/system.hpp"

namespace pelorin::media {

inline constexpr std::string_view kFFmpegName = platform::onWindows() ? "ffmpeg.exe" : "ffmpeg";
inline constexpr std::string_view kFFprobeName = platform::onWindows() ? "ffprobe.exe" : "ffprobe";

// The outcome of Find: tools with no error; the first candidate with old set when no candidate
// can capture the game (the localised "too old" error); or no tools and the "not found" error.
struct Found {
    std::shared_ptr<Tools> tools;
    std::optional<base::Error> error;
    bool old = false;
};

// Looks for the tools: the folder "ffmpeg" in the data folder, the data folder, the program's
// folder, then PATH; the first candidate that can capture the game wins. The capability listings
// are killed when ctx ends.
Found Find(const base::Context& ctx, const std::filesystem::path& data);
// Find with the program's folder given (none: left out).
Found findFrom(const base::Context& ctx, const std::filesystem::path& data,
               const std::optional<std::filesystem::path>& programDir);

// The error of a build that cannot capture the game.
base::Error oldError();

// One download source: a ZIP archive and where its SHA-256 digest comes from.
struct Source {
    std::string url;        // the archive (HTTPS; plain HTTP only to the loopback address)
    std::string sha256;     // the expected digest, when known in advance
    std::string digestUrl;  // otherwise: the digest file published beside the archive
};

// The built-in sources of this system, in order of preference (none on Linux, where the system's
// package manager provides ffmpeg); for tests, only the archive at PL_TEST_FFMPEG when that is a plain
// HTTP address on this machine (its digest beside it, with ".sha256" added).
std::vector<Source> defaultSources();

// Receives (bytes so far, announced size or -1).
using Progress = std::function<void(std::int64_t, std::int64_t)>;

// The folder downloads go to: "ffmpeg" in the data folder.
std::filesystem::path downloadFolder(const std::filesystem::path& data);

// Tries the sources in order into downloadFolder(data); a build that can capture the game is
// taken at once, otherwise the last one obtained.
base::Result<std::shared_ptr<Tools>> Download(const base::Context& ctx, const std::filesystem::path& data,
                                              const std::vector<Source>& sources, const Progress& progress);
// One source: fetch, check the digest, extract ffmpeg.exe and ffprobe.exe into folder.
base::Result<std::shared_ptr<Tools>> downloadOne(const base::Context& ctx, const Source& source,
                                                 const std::filesystem::path& folder, const Progress& progress);

// The digest for archiveName in a published digest file: a line "<hex>" or "<hex> [*]<name>".
std::optional<std::string> parseDigest(std::string_view text, std::string_view archiveName);

}  // namespace pelorin::media
