// Capture cards: the device list and a card's sound as a paced feed.
#include "capture/card.hpp"

#include <algorithm>
#include <chrono>
#include <regex>

#include "base/format.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "capture/piped_sound.hpp"
#include "platform/devices.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"

namespace pelorin::capture {

namespace {

using namespace std::chrono_literals;

// ffmpeg's log prefix ("[dshow @ 0000…] "), and a quoted device name with an optional kind.
const std::regex& logPrefix() {
    static const std::regex re(R"(^\[[^\]]*\]\s?)");
    return re;
}
const std::regex& deviceLine() {
    static const std::regex re(R"re(^"([^"]+)"\s*(?:\(([^)]*)\))?\s*$)re");
    return re;
}

// The ffmpeg input that reads a card's sound.
std::vector<std::string> cardSoundInput(std::string_view id) {
    if (platform::onWindows()) return {"-f", "dshow", "-audio_buffer_size", "50", "-i", "audio=" + std::string(id)};
    // 9600 bytes: 50 ms of the server's 16-bit stereo at 48 kHz.
    return {"-f", "pulse", "-fragment_size", "9600", "-i", std::string(id)};
}

// Windows: ffmpeg's DirectShow list.
base::Result<std::vector<Device>> listDShow(const base::Context& ctx, const std::filesystem::path& ffmpeg) {
    constexpr auto kListTimeout = 20s;
    platform::SpawnOptions opts;
    auto r = platform::run({base::utf8(ffmpeg), "-hide_banner", "-list_devices", "true", "-f", "dshow", "-i", "dummy"},
                           kListTimeout, ctx, opts);
    if (ctx.cancelled()) return base::fail(base::ErrorKind::Cancelled, "ffmpeg: cancelled");
    // ffmpeg ends with an error after the list; only a run that did not happen is one.
    if (!r) return r.error();
    return ParseDevices(r->out + r->err);
}

// Linux: the system's video devices and sound inputs, merged by name.
base::Result<std::vector<Device>> listSystem(const base::Context& ctx) {
    auto video = platform::videoDevices();
    if (ctx.cancelled()) return base::fail(base::ErrorKind::Cancelled, "cancelled");
    auto sound = platform::soundInputs();
    if (ctx.cancelled()) return base::fail(base::ErrorKind::Cancelled, "cancelled");
    // Without a sound server the cards' pictures are still listed.
    if (!video && !sound) return video.error();
    std::vector<Device> out;
    if (video) {
        for (const platform::MediaDevice& v : *video) {
            std::string name = v.name;
            // Two cards of the same make: the later ones are told apart by their device.
            if (std::any_of(out.begin(), out.end(), [&](const Device& d) { return d.Name == name; }))
                name += " (" + v.id + ")";
            out.push_back(Device{name, true, false, v.id, ""});
        }
    }
    if (sound) {
        for (const platform::MediaDevice& a : *sound) {
            auto it = std::find_if(out.begin(), out.end(), [&](const Device& d) { return d.Name == a.name; });
            if (it != out.end() && !it->Audio) {
                it->Audio = true;
                it->AudioId = a.id;
            } else if (it == out.end()) {
                out.push_back(Device{a.name, false, true, "", a.id});
            }
        }
    }
    return out;
}

}  // namespace

std::vector<Device> ParseDevices(std::string_view text) {
    std::string all(text);
    std::erase(all, '\r');
    std::vector<Device> out;
    std::string section;
    for (std::string_view raw : base::split(all, '\n')) {
        std::string line = std::regex_replace(std::string(raw), logPrefix(), "", std::regex_constants::format_first_only);
        line = std::string(base::trim(line));
        if (line.starts_with("DirectShow video devices")) {
            section = "video";
            continue;
        }
        if (line.starts_with("DirectShow audio devices")) {
            section = "audio";
            continue;
        }
        std::smatch m;
        if (!std::regex_match(line, m, deviceLine())) continue;
        std::string kind = m[2].matched && m[2].length() > 0 ? m[2].str() : section;
        bool video = kind.find("video") != std::string::npos;
        bool audio = kind.find("audio") != std::string::npos;
        if (!video && !audio) continue;
        std::string name = m[1].str();
        auto it = std::find_if(out.begin(), out.end(), [&](const Device& d) { return d.Name == name; });
        if (it == out.end()) {
            out.push_back(Device{name, false, false, name, name});
            it = out.end() - 1;
        }
        it->Video = it->Video || video;
        it->Audio = it->Audio || audio;
    }
    return out;
}

base::Result<std::vector<Device>> ListDevices(const base::Context& ctx, const std::filesystem::path& ffmpeg) {
    return platform::onWindows() ? listDShow(ctx, ffmpeg) : listSystem(ctx);
}

base::Result<std::shared_ptr<SoundFeed>> StartCardSound(const std::filesystem::path& ffmpeg, std::string_view id) {
    return startPipedSound(ffmpeg, cardSoundInput(id), "audio.card");
}

}  // namespace pelorin::capture
