#include "core/frames.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#endif
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_NO_STDIO
#include <stb/stb_image.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

#include "support/temp_dir.hpp"

namespace pelorin::core {
namespace {

constexpr int kW = 1280, kH = 720;

std::vector<std::uint8_t> solid(std::uint8_t v) { return std::vector<std::uint8_t>(std::size_t{kW} * kH * 3, v); }

TEST(FrameMeasures, BrightnessThresholdAndSignature) {
    // The integer mean must be above 6: 6 is dark, 7 is not.
    struct Case {
        std::uint8_t v;
        bool bright;
    } cases[] = {{0, false}, {6, false}, {7, true}, {255, true}};
    for (const Case& c : cases) EXPECT_EQ(frameBright(solid(c.v)), c.bright) << int(c.v);
    EXPECT_FALSE(frameBright({}));

    auto a = solid(100), b = a;
    EXPECT_EQ(frameSignature(a), frameSignature(b));
    b[211 * 5000] = 101;  // a sampled byte
    EXPECT_NE(frameSignature(a), frameSignature(b));
    b = a;
    b[211 * 5000 + 1] = 101;  // between the samples
    EXPECT_EQ(frameSignature(a), frameSignature(b));
    EXPECT_EQ(frameSignature({}), 1469598103934665603ull);
}

// Decodes an encoded picture into RGB.
std::vector<std::uint8_t> decode(const std::vector<std::uint8_t>& bytes, int& w, int& h) {
    int comp = 0;
    unsigned char* px = stbi_load_from_memory(bytes.data(), int(bytes.size()), &w, &h, &comp, 3);
    if (!px) return {};
    std::vector<std::uint8_t> out(px, px + std::size_t(w) * h * 3);
    stbi_image_free(px);
    return out;
}

TEST(FramePictures, ScaledByBoxAverage) {
    // Columns alternate black and white on the right half, so a 480-wide pixel averages two or
    // three columns: 1/2 or 1/3 or 2/3 white, where plain subsampling would give black or white.
    // The left half is red.
    auto f = solid(0);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            std::uint8_t* p = f.data() + (std::size_t(y) * kW + x) * 3;
            if (x < kW / 2) {
                p[0] = 200;
            } else if (x % 2 == 0) {
                p[0] = p[1] = p[2] = 255;
            }
        }
    std::vector<std::uint8_t> px = boxScale(f, 480, 270);
    ASSERT_EQ(px.size(), 480u * 270 * 3);
    auto at = [&](int x, int y, int c) { return int(px[(std::size_t(y) * 480 + x) * 3 + c]); };
    EXPECT_EQ(at(100, 100, 0), 200);
    EXPECT_EQ(at(100, 100, 1), 0);
    struct Case {
        int x, grey;
    } cases[] = {{300, 127}, {301, 170}, {302, 85}, {479, 85}};
    for (const Case& c : cases)
        for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(at(c.x, 269, ch), c.grey) << c.x;

    // The JPEG is that picture.
    int w = 0, h = 0;
    std::vector<std::uint8_t> dec = decode(frameJPEG(f, 480, 270, 78), w, h);
    ASSERT_EQ(w, 480);
    ASSERT_EQ(h, 270);
    EXPECT_NEAR(dec[(100 * 480 + 100) * 3], 200, 10);
}

TEST(FramePictures, PngRoundTripAndFolderError) {
    test::TempDir dir;
    auto f = solid(0);
    for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<std::uint8_t>(i * 7);
    auto folder = dir.path() / "debug" / "deeper";
    auto path = folder / "screen_20261215_101500_1.png";
    ASSERT_TRUE(savePNG(folder, path, f));
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    int w = 0, h = 0;
    EXPECT_EQ(decode(bytes, w, h), f);

    // The folder cannot be made below a file.
    std::ofstream(dir.path() / "file") << "x";
    auto bad = savePNG(dir.path() / "file" / "debug", dir.path() / "file" / "debug" / "a.png", f);
    EXPECT_FALSE(bad);
}

}  // namespace
}  // namespace pelorin::core
