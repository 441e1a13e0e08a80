#pragma once
// The PulseAudio side of the capture-device list (Linux only; PipeWire answers through
// pipewire-pulse). Implemented beside the process sound capture.
#include <vector>

#include "base/result.hpp"
#include "platform/devices.hpp"

namespace pelorin::platform {

// The server's sources that are not monitors of an output: name is the source's description, id
// its source name (what "ffmpeg -f pulse -i" opens). audio.noServer when no server answers in 5 s.
base::Result<std::vector<MediaDevice>> pulseSoundInputs();

}  // namespace pelorin::platform
