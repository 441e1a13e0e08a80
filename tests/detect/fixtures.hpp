#pragma once
// Test pictures of the game: decoded once per test program and kept.
#include <cstdint>
#include <string>
#include <vector>

#include "detect/features.hpp"

namespace pelorin::detect::test {

// A 1280x720 screen from tests/fixtures/detect (file name without ".png").
const std::vector<std::uint8_t>& Screen(const std::string& name);
inline Frame ScreenFrame(const std::string& name) { return Frame{Screen(name)}; }

// Any PNG from the fixtures folder as RGB bytes.
struct Picture {
    int w = 0, h = 0;
    std::vector<std::uint8_t> rgb;
};
Picture LoadPicture(const std::string& file);

std::string FixturePath(const std::string& file);

}  // namespace pelorin::detect::test
