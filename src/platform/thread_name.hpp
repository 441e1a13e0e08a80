#pragma once
// Names the calling thread for debuggers, profilers and the system's task lists.
#include <string_view>

namespace pelorin::platform {

// Linux keeps the first 15 bytes of the name; Windows 10 and later keep it whole.
void nameThisThread(std::string_view name);

}  // namespace pelorin::platform
