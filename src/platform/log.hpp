#pragma once
// The standard log: each line goes to the log file (once opened) and then to standard error, with
// the local date and time in front ("2026/12/15 14:03:07 ").
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/result.hpp"

namespace pelorin::platform {

// The log file's size from which it is moved to "<name>.1" (replacing the one there) and begun anew.
inline constexpr std::uintmax_t kLogFileCap = 10 * 1024 * 1024;

void stdlog(std::string_view line);
// Opens the log file at path, emptied; lines then go to it as well.
base::Status openLogFile(const std::filesystem::path& path, std::uintmax_t cap = kLogFileCap);
// Lines go to standard error only from here on.
void closeLogFile();

}  // namespace pelorin::platform
