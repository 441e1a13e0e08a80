#pragma once
// The command line and the standard streams.
#include <string>
#include <vector>

namespace pelorin::platform {

// The program's arguments in UTF-8 (on Windows from the wide command line, not the code page).
std::vector<std::string> commandLine(int argc, char** argv);

// Makes standard input carry raw bytes (no newline translation on Windows).
bool binaryStdin();

}  // namespace pelorin::platform
