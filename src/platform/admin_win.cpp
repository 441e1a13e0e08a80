// Placeholder until the administrator service lands on this system.
#include "platform/admin.hpp"

namespace pelorin::platform {

bool selfElevated() { return false; }
ProcessRights processElevated(std::uint32_t pid) { return {false, "pid " + std::to_string(pid) + ": unknown"}; }
bool canRunElevated() { return false; }
base::Status runElevated(const std::filesystem::path&, const std::string&) { return base::fail("not supported"); }

}  // namespace pelorin::platform
