#pragma once
// The analysis frame that capture delivers and recognition reads: 1280×720, RGB, rows top to bottom.
#include <cstddef>

namespace pelorin::base {

inline constexpr int kFrameW = 1280;
inline constexpr int kFrameH = 720;
inline constexpr std::size_t kFrameBytes = std::size_t{kFrameW} * kFrameH * 3;  // 2,764,800

}  // namespace pelorin::base
