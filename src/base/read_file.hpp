#pragma once
// Reading a whole file as a value: a file that cannot be read is an error, never an exception.
#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace pelorin::base {

// The bytes of the file at path. Fails (NotFound) when nothing is there, (Other) when it cannot be
// read (a folder, no right to it, an I/O error), with the path and the reason.
Result<std::string> readFile(const std::filesystem::path& path);

}  // namespace pelorin::base
