// The portable part of process sound capture.
#include "platform/game_sound.hpp"

#include <cstdio>

#include "i18n/i18n.hpp"

namespace pelorin::platform {

base::Error hrErr(std::string_view key, std::uint32_t result) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(result));
    return base::Error{i18n::T(key) + " (" + hex + ")"};
}

}  // namespace pelorin::platform
