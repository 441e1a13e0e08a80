#include "core/frames.hpp"

#include <string_view>
#include <system_error>

#include "platform/files.hpp"

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb/stb_image_write.h>

namespace pelorin::core {

namespace {

constexpr int kW = 1280, kH = 720;

void append(void* ctx, void* data, int size) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(ctx);
    const auto* p = static_cast<const std::uint8_t*>(data);
    out->insert(out->end(), p, p + size);
}

}  // namespace

bool frameBright(std::span<const std::uint8_t> frame) {
    std::uint64_t sum = 0, samples = 0;
    for (std::size_t i = 0; i + 2 < frame.size(); i += 291) {
        sum += std::uint64_t{frame[i]} + frame[i + 1] + frame[i + 2];
        ++samples;
    }
    return samples > 0 && sum / (3 * samples) > 6;
}

std::uint64_t frameSignature(std::span<const std::uint8_t> frame) {
    std::uint64_t h = 1469598103934665603ull;
    for (std::size_t k = 0; k < frame.size(); k += 211) h = (h ^ frame[k]) * 1099511628211ull;
    return h;
}

std::vector<std::uint8_t> boxScale(std::span<const std::uint8_t> frame, int w, int h) {
    if (frame.size() < std::size_t{kW} * kH * 3 || w <= 0 || h <= 0 || w > kW || h > kH) return {};
    std::vector<std::uint8_t> px(std::size_t(w) * h * 3);
    for (int i = 0; i < h; ++i) {
        int y0 = kH * i / h, y1 = kH * (i + 1) / h;
        for (int j = 0; j < w; ++j) {
            int x0 = kW * j / w, x1 = kW * (j + 1) / w;
            std::uint32_t s[3] = {0, 0, 0};
            for (int y = y0; y < y1; ++y) {
                const std::uint8_t* p = frame.data() + (std::size_t(y) * kW + x0) * 3;
                for (int x = x0; x < x1; ++x, p += 3) {
                    s[0] += p[0];
                    s[1] += p[1];
                    s[2] += p[2];
                }
            }
            std::uint32_t n = std::uint32_t(y1 - y0) * std::uint32_t(x1 - x0);
            std::uint8_t* o = px.data() + (std::size_t(i) * w + j) * 3;
            for (int c = 0; c < 3; ++c) o[c] = static_cast<std::uint8_t>(s[c] / n);
        }
    }
    return px;
}

std::vector<std::uint8_t> frameJPEG(std::span<const std::uint8_t> frame, int w, int h, int quality) {
    std::vector<std::uint8_t> px = boxScale(frame, w, h);
    if (px.empty()) return {};
    std::vector<std::uint8_t> out;
    stbi_write_jpg_to_func(append, &out, w, h, 3, px.data(), quality);
    return out;
}

base::Status savePNG(const std::filesystem::path& folder, const std::filesystem::path& path,
                     std::span<const std::uint8_t> frame) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return base::fail(ec.message());
    if (frame.size() < std::size_t{kW} * kH * 3) return base::fail("frame too small");
    std::vector<std::uint8_t> png;
    if (!stbi_write_png_to_func(append, &png, kW, kH, 3, frame.data(), kW * 3)) return base::fail("cannot encode PNG");
    return platform::writeFileAtomic(path, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
}

}  // namespace pelorin::core
