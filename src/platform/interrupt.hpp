#pragma once
// Ctrl+C (and SIGTERM on Linux): calls the handler once, on a thread of its own.
#include <functional>

namespace pelorin::platform {

// Call before starting other threads.
void onInterrupt(std::function<void()> handler);

}  // namespace pelorin::platform
