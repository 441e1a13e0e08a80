#include <sys/socket.h>

#include "platform/net.hpp"

namespace pelorin::platform {

void exclusiveAddress(std::uintptr_t socket) {
    int yes = 1;
    ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

}  // namespace pelorin::platform
