#include "fixtures.hpp"

#include <map>
#include <stdexcept>

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_PNG
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#endif
#include <stb/stb_image.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace pelorin::detect::test {

std::string FixturePath(const std::string& file) { return std::string(PL_DETECT_FIXTURES) + "/" + file; }

Picture LoadPicture(const std::string& file) {
    Picture p;
    int comp = 0;
    unsigned char* px = stbi_load(FixturePath(file).c_str(), &p.w, &p.h, &comp, 3);
    if (!px) throw std::runtime_error("cannot load fixture " + file);
    p.rgb.assign(px, px + std::size_t(p.w) * p.h * 3);
    stbi_image_free(px);
    return p;
}

const std::vector<std::uint8_t>& Screen(const std::string& name) {
    static std::map<std::string, std::vector<std::uint8_t>> cache;
    auto it = cache.find(name);
    if (it == cache.end()) {
        Picture p = LoadPicture(name + ".png");
        if (p.w != kFrameW || p.h != kFrameH) throw std::runtime_error("fixture " + name + " is not 1280x720");
        it = cache.emplace(name, std::move(p.rgb)).first;
    }
    return it->second;
}

}  // namespace pelorin::detect::test
