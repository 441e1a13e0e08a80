// Placeholder until the device lists land on this system.
#include "platform/devices.hpp"

namespace pelorin::platform {

base::Result<std::vector<MediaDevice>> videoDevices() { return std::vector<MediaDevice>{}; }
base::Result<std::vector<MediaDevice>> soundInputs() { return std::vector<MediaDevice>{}; }

}  // namespace pelorin::platform
