#pragma once
// Capture cards: the list of capture devices and a card's sound.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/result.hpp"
#include "capture/sound_feed.hpp"

namespace pelorin::capture {

// One capture device, merged by name.
struct Device {
    std::string Name;  // what the user sees and the settings keep
    bool Video = false;
    bool Audio = false;
    std::string VideoId;  // what ffmpeg opens for the picture (Windows: the name; Linux: /dev/videoN)
    std::string AudioId;  // ... for the sound (Windows: the name; Linux: the PulseAudio source)
};

// The devices: ffmpeg's DirectShow list on Windows, v4l2 and PulseAudio on Linux.
base::Result<std::vector<Device>> ListDevices(const base::Context& ctx, const std::filesystem::path& ffmpeg);
// Parses ffmpeg's DirectShow device list (both of its forms).
std::vector<Device> ParseDevices(std::string_view text);

// A card's sound through ffmpeg (DirectShow on Windows, PulseAudio on Linux); id as in Device.
// Fails when ffmpeg ends before delivering; a device that stays silent still gives a feed after 3 s.
base::Result<std::shared_ptr<SoundFeed>> StartCardSound(const std::filesystem::path& ffmpeg, std::string_view id);

}  // namespace pelorin::capture
