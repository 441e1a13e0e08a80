#pragma once
// Small measures and pictures made from analysis frames (1280×720 RGB).
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "base/result.hpp"

namespace pelorin::core {

// Whether the frame is not dark: the integer mean of every 291st byte triple is above 6.
bool frameBright(std::span<const std::uint8_t> frame);
// A cheap picture signature: FNV-style over every 211th byte.
std::uint64_t frameSignature(std::span<const std::uint8_t> frame);
// The frame scaled down to w×h RGB, each output pixel the box average of the pixels it covers.
std::vector<std::uint8_t> boxScale(std::span<const std::uint8_t> frame, int w, int h);
// boxScale as a JPEG.
std::vector<std::uint8_t> frameJPEG(std::span<const std::uint8_t> frame, int w, int h, int quality);
// Writes the frame as an opaque PNG, creating the folder first.
base::Status savePNG(const std::filesystem::path& folder, const std::filesystem::path& path,
                     std::span<const std::uint8_t> frame);

}  // namespace pelorin::core
