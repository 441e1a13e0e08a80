// Placeholder until the desktop service lands on this system.
#include "platform/desktop.hpp"

namespace pelorin::platform {

void initDesktop() {}
std::vector<TopWindow> topWindows() { return {}; }
std::uint64_t foregroundWindow() { return 0; }
bool windowExists(std::uint64_t) { return false; }
bool windowMinimized(std::uint64_t) { return false; }
WindowGeometry measureWindow(std::uint64_t) { return {}; }
std::optional<AdapterOutput> adapterOutputFor(std::uint64_t) { return std::nullopt; }
std::string displayName() { return {}; }

}  // namespace pelorin::platform
