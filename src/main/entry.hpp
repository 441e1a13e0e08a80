#pragma once
// The program's start: single instance on the loopback port, hand-over, log, application, server.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "core/server.hpp"

namespace pelorin::main {

bool hasArg(const std::vector<std::string>& args, std::string_view name);
base::Result<core::Listener> Listen();
// Asks the copy at baseURL for its version and, when older (or force), to quit; true when asked.
bool replaceRunning(const std::string& baseURL, bool force);
// The site URL in the configuration trailer at the end of the running executable, or "".
std::string embeddedSite();
// The site URL in a file's trailer, or "".
std::string trailerSite(const std::filesystem::path& file);
void openBrowser(const std::string& url);

// The start sequence; the process's exit status.
int run(const std::vector<std::string>& args);

}  // namespace pelorin::main
