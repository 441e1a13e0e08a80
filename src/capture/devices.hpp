#pragma once
// Game sound and capture cards: the feeds that record the game's own sound or a card's sound, and
// the list of capture devices.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/result.hpp"
#include "capture/stream.hpp"

namespace pelorin::capture {

// Records the sound of the process and its children. Returns once the capture runs; after that
// nothing is reported: a lost capture is reopened every second while silence keeps the timing.
base::Result<std::shared_ptr<Audio>> StartAudio(std::uint32_t pid);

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
base::Result<std::shared_ptr<Audio>> StartDeviceAudio(const std::filesystem::path& ffmpeg, std::string_view id);
// The sound of a video file, looped and read in real time ("audio.test"); fails when the file has no
// sound or cannot be read.
base::Result<std::shared_ptr<Audio>> StartFileAudio(const std::filesystem::path& ffmpeg,
                                                    const std::filesystem::path& file);
// The feed behind both: ffmpeg reads the input given by its arguments and writes the feed format to a
// pipe; the feed's description is desc.
base::Result<std::shared_ptr<Audio>> startPipedAudio(const std::filesystem::path& ffmpeg,
                                                     std::vector<std::string> input, std::string desc);

}  // namespace pelorin::capture
