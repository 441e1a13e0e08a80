#pragma once
// The system this program is built for, so that portable code can choose between the forms it
// has for each system without conditional compilation.

namespace pelorin::platform {

inline constexpr bool onWindows() {
#ifdef _WIN32
    return true;
#else
    return false;
#endif
}

}  // namespace pelorin::platform
