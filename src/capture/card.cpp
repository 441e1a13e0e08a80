// Capture cards: the device list and a card's sound as a paced feed.
#include "capture/devices.hpp"

namespace pelorin::capture {

base::Result<std::vector<Device>> ListDevices(const base::Context&, const std::filesystem::path&) {
    return std::vector<Device>{};
}
std::vector<Device> ParseDevices(std::string_view) { return {}; }
base::Result<std::shared_ptr<Audio>> StartDeviceAudio(const std::filesystem::path&, std::string_view) {
    return base::fail("not available");
}

}  // namespace pelorin::capture
