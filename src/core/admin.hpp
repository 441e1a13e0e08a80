#pragma once
// Administrator rights as the application sees them: the recording loop's check of the game
// process, and restarting this program elevated (App::checkGameAdmin, App::RestartAsAdmin).
#include <cstdint>

namespace pelorin::core {

// Administrator rights as the state document shows them, guarded by the application's mutex and
// written in admin.cpp.
struct AdminState {
    bool self = false;  // this program runs elevated
    bool game = false;  // the game found runs elevated
};

// What the recording loop remembers between checks.
struct AdminCheck {
    std::uint32_t adminPID = 0;   // the game process last checked; 0 after the flag was cleared
    std::uint32_t loggedPID = 0;  // the elevated process the user was told of (once per process)
};

}  // namespace pelorin::core
