#pragma once
// The media tools the program runs: ffmpeg and ffprobe, and the H.264 encoder that works here.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/result.hpp"

namespace pelorin::media {

// The encoders PickEncoder tries, in order; the last is the fallback when none works.
inline constexpr std::string_view kEncoders[] = {"h264_nvenc", "h264_qsv", "h264_amf", "libx264"};
// The limit of each capability test run.
inline constexpr std::chrono::seconds kTestLimit{20};

// A pair of tools. Encoder is set once (by PickEncoder) and never changed afterwards; the
// application publishes a Tools only once its encoder is chosen, so readers of a published one may
// read Encoder directly. The capability caches are filled by the first query and kept for life.
struct Tools {
    Tools() = default;
    Tools(std::filesystem::path ffmpeg, std::filesystem::path ffprobe, std::string encoder = {})
        : FFmpeg(std::move(ffmpeg)), FFprobe(std::move(ffprobe)), Encoder(std::move(encoder)) {}
    Tools(const Tools& o);
    Tools& operator=(const Tools& o);

    std::filesystem::path FFmpeg;
    std::filesystem::path FFprobe;
    mutable std::string Encoder;  // "h264_nvenc", "h264_qsv", "h264_amf" or "libx264"; empty until chosen

    // Whether ffmpeg has the named filter ("-filters", listed once and cached). The listing is killed
    // when ctx ends; a listing cut short that way is not cached.
    bool HasFilter(std::string_view name, const base::Context& ctx) const;
    // Whether ffmpeg has the named input device ("-devices", listed once and cached), as HasFilter.
    bool HasInputDevice(std::string_view name, const base::Context& ctx) const;
    // Whether ffmpeg takes the named command-line option, "-fps_mode" say ("-h long", listed once and
    // cached), as HasFilter.
    bool HasOption(std::string_view name, const base::Context& ctx) const;
    // Whether this ffmpeg can capture the game: the "gfxcapture" filter on Windows, the "x11grab"
    // input device on Linux.
    bool CanCapture(const base::Context& ctx) const;
    // The encoder to use: the first of kEncoders that encodes a short test picture, tested once.
    std::string PickEncoder(const base::Context& ctx) const;
    // Encoder under the lock.
    std::string encoder() const;

    // Runs a tool to its end (no window, below-normal priority), within limit and ctx; the exit
    // status other than 0 is an error. Standard output and error output come back together.
    static base::Result<std::string> run(const base::Context& ctx, const std::filesystem::path& path,
                                         const std::vector<std::string>& args, std::chrono::milliseconds limit);

private:
    mutable std::mutex mu;  // guards Encoder and the caches, held for each whole query
    mutable std::optional<std::map<std::string, bool, std::less<>>> filters;
    mutable std::optional<std::map<std::string, bool, std::less<>>> devices;
    mutable std::optional<std::map<std::string, bool, std::less<>>> options;
};

// Filter names in the output of "ffmpeg -filters" (header and legend lines left out).
std::vector<std::string> parseFilters(std::string_view output);
// Names of the input (demuxing) devices in the output of "ffmpeg -devices".
std::vector<std::string> parseInputDevices(std::string_view output);
// Option names, with their dash, in the output of "ffmpeg -h long".
std::vector<std::string> parseOptions(std::string_view output);

}  // namespace pelorin::media
