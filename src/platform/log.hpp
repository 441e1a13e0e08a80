#pragma once
// The standard log: each line goes to the log file (once opened) and then to standard error, with
// the local date and time in front ("2026/12/15 14:03:07 ").
#include <string_view>

#include "platform/files.hpp"

namespace pelorin::platform {

void stdlog(std::string_view line);
void setLogFile(OutFile file);

}  // namespace pelorin::platform
