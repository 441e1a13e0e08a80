#pragma once
// Socket options for the program's own listener.
#include <cstdint>

namespace pelorin::platform {

// Makes a listening socket the only one on its address: SO_EXCLUSIVEADDRUSE on Windows;
// SO_REUSEADDR (quick rebind after a hand-over, no second listener) on Linux.
void exclusiveAddress(std::uintptr_t socket);

}  // namespace pelorin::platform
