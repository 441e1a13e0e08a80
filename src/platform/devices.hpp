#pragma once
// Capture devices the system offers directly (Linux: v4l2 video devices and PulseAudio sources).
// On Windows the devices are listed through ffmpeg's DirectShow input instead, and these are empty.
#include <string>
#include <vector>

#include "base/result.hpp"

namespace pelorin::platform {

struct MediaDevice {
    std::string name;  // what the user sees
    std::string id;    // what ffmpeg opens: "/dev/video0", or the PulseAudio source name
};

// Video capture devices (v4l2 devices with the capture capability).
base::Result<std::vector<MediaDevice>> videoDevices();
// Sound inputs (PulseAudio sources that are not monitors of an output).
base::Result<std::vector<MediaDevice>> soundInputs();

}  // namespace pelorin::platform
