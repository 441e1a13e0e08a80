#pragma once
// The limit on match videos kept on this PC: the oldest uploaded clips go first, a clip not yet on
// Drive never goes.
#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/jobs.hpp"

namespace pelorin::core {

struct KeptClip {
    std::filesystem::path path;
    std::uintmax_t bytes = 0;
    bool uploaded = false;  // on Drive: it may go
    WallTime created;
};

struct ClipsWithin {
    std::vector<std::filesystem::path> remove;  // oldest first
    std::uintmax_t keptBytes = 0;               // what stays
    std::uintmax_t waitingBytes = 0;            // of that, clips not yet on Drive
};

// Which clips go for the rest to fit in limit bytes.
ClipsWithin clipsWithin(std::vector<KeptClip> clips, std::uintmax_t limit);

}  // namespace pelorin::core
