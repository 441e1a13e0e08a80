#pragma once
// A clip's picture (small, grey, with its frames' times) and sound, read with ffmpeg and ffprobe,
// and the KO flashes in it, for the end-to-end tests.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "support/tone.hpp"

namespace pelorin::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;


struct Media {
    std::vector<double> frameTimes;           // presentation times of the video frames
    std::vector<std::vector<std::uint8_t>> frames;  // kSmallW × kSmallH grey
    test::Samples sound;
    double soundStart = 0;
    std::string error;
};
inline constexpr int kSmallW = 32, kSmallH = 18;

inline std::vector<std::uint8_t> greyBytes(const std::string& raw, std::size_t at) {
    return std::vector<std::uint8_t>(raw.begin() + static_cast<long>(at),
                                     raw.begin() + static_cast<long>(at + kSmallW * kSmallH));
}

// A clip's picture, small and grey, with its frames' times, and its sound unless `withSound` is false.
// With `byTimestamps` the sound is laid out by its timestamps rather than sample after sample: a
// capture's sample clock drifts from the wall clock that stamps it.
inline Media analyse(const fs::path& ffmpeg, const fs::path& ffprobe, const fs::path& clip, bool byTimestamps = false,
                     bool withSound = true) {
    Media m;
    auto probe = platform::run({ffprobe.string(), "-v", "error", "-select_streams", "v:0", "-show_entries",
                                "packet=pts_time", "-of", "csv=p=0", clip.string()},
                               120s);
    if (!probe || probe->exitCode != 0) {
        m.error = "ffprobe cannot read the clip: " + (probe ? probe->err : probe.error().message);
        return m;
    }
    std::size_t from = 0;
    const std::string& out = probe->out;
    for (std::size_t nl; (nl = out.find('\n', from)) != std::string::npos; from = nl + 1)
        if (nl > from) m.frameTimes.push_back(std::atof(out.substr(from, nl - from).c_str()));
    std::sort(m.frameTimes.begin(), m.frameTimes.end());
    auto a = platform::run({ffprobe.string(), "-v", "error", "-select_streams", "a:0", "-read_intervals", "%+#1",
                            "-show_entries", "packet=pts_time", "-of", "csv=p=0", clip.string()},
                           60s);
    if (a && a->exitCode == 0) m.soundStart = std::max(0.0, std::atof(a->out.c_str()));
    auto v = platform::run({ffmpeg.string(), "-hide_banner", "-nostdin", "-loglevel", "error", "-i", clip.string(),
                            "-an", "-fps_mode", "passthrough", "-vf",
                            "scale=" + std::to_string(kSmallW) + ":" + std::to_string(kSmallH) + ",format=gray", "-f",
                            "rawvideo", "-"},
                           300s);
    if (!v || v->exitCode != 0) {
        m.error = "ffmpeg cannot decode the clip's picture: " + (v ? v->err : v.error().message);
        return m;
    }
    for (std::size_t at = 0; at + kSmallW * kSmallH <= v->out.size(); at += kSmallW * kSmallH)
        m.frames.push_back(greyBytes(v->out, at));
    if (m.frames.size() != m.frameTimes.size()) {
        m.error = "decoded " + std::to_string(m.frames.size()) + " frames of " + std::to_string(m.frameTimes.size());
        return m;
    }
    if (!withSound) return m;
    std::vector<std::string> in = {"-i", clip.string()};
    if (byTimestamps) in.insert(in.end(), {"-af", "aresample=async=1000"});
    m.sound = test::decodeMono(ffmpeg, in, 16000, 300s);
    if (!m.sound.error.empty()) m.error = m.sound.error;
    return m;
}

inline double meanOf(const std::vector<std::uint8_t>& f) {
    double s = 0;
    for (auto v : f) s += v;
    return f.empty() ? 0 : s / static_cast<double>(f.size());
}

// The first frame of each KO flash (the whole picture blended towards white).
inline std::vector<double> flashes(const Media& m) {
    std::vector<double> out;
    bool in = false;
    for (std::size_t i = 0; i < m.frames.size(); ++i) {
        const bool bright = meanOf(m.frames[i]) >= 195;
        if (bright && !in) out.push_back(m.frameTimes[i]);
        in = bright;
    }
    return out;
}

}  // namespace pelorin::e2e
