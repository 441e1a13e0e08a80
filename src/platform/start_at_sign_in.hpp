#pragma once
// Starting the program when the user signs in, kept by the system itself so that what it says is
// what the system will do: the current user's Run entry "Pelorin" on Windows, the XDG autostart
// entry "pelorin.desktop" on Linux.
#include <filesystem>

#include "base/result.hpp"

namespace pelorin::platform {

// Whether the system starts the program at exe when the user signs in.
bool startsAtSignIn(const std::filesystem::path& exe);
// Writes the entry that starts the program at exe, or removes it.
base::Status setStartAtSignIn(bool on, const std::filesystem::path& exe);

}  // namespace pelorin::platform
