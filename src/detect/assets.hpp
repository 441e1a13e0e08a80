#pragma once
// The reference images built into the program.
#include <span>

namespace pelorin::detect {

struct EmbeddedFile {
    const char* path;  // "assets/vs.png", "assets/names/JIN.png", ...
    std::span<const unsigned char> data;
};

std::span<const EmbeddedFile> embeddedAssets();

}  // namespace pelorin::detect
