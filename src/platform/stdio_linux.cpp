#include "platform/stdio.hpp"

namespace pelorin::platform {

std::vector<std::string> commandLine(int argc, char** argv) { return {argv, argv + argc}; }

bool binaryStdin() { return true; }

}  // namespace pelorin::platform
