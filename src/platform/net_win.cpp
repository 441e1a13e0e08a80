#include <winsock2.h>

#include "platform/net.hpp"

namespace pelorin::platform {

void exclusiveAddress(std::uintptr_t socket) {
    BOOL yes = TRUE;
    ::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
                 sizeof yes);
}

}  // namespace pelorin::platform
