#include "core/unread_names.hpp"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "base/read_file.hpp"
#include "core/frames.hpp"
#include "detect/features.hpp"
#include "detect/namehud.hpp"
#include "platform/files.hpp"

namespace fs = std::filesystem;

namespace pelorin::core {

namespace {

int stripX0(bool left) { return left ? detect::kLeftX0 : detect::kRightX0; }
int stripW(bool left) { return left ? detect::kLeftX1 - detect::kLeftX0 : detect::kRightX1 - detect::kRightX0; }

// "<digits>l" or "<digits>r", as keepUnreadName names them.
bool validId(std::string_view id, bool* left) {
    if (id.size() < 2 || id.size() > 24) return false;
    const char side = id.back();
    if (side != 'l' && side != 'r') return false;
    if (!std::all_of(id.begin(), id.end() - 1, [](char c) { return c >= '0' && c <= '9'; })) return false;
    if (left) *left = side == 'l';
    return true;
}

}  // namespace

base::Status keepUnreadName(const fs::path& folder, std::span<const std::uint8_t> frame, bool left, std::int64_t unixMs) {
    if (frame.size() < detect::kFrameBytes) return base::fail(base::ErrorKind::Refused, "not a whole frame");
    const int x0 = stripX0(left), w = stripW(left), h = detect::kStripRows;
    std::vector<std::uint8_t> strip(std::size_t(w) * h * 3);
    for (int y = 0; y < h; ++y)
        std::copy_n(frame.data() + (std::size_t(detect::kStripY0 + y) * detect::kFrameW + x0) * 3, std::size_t(w) * 3,
                    strip.data() + std::size_t(y) * w * 3);
    const std::vector<std::uint8_t> png = encodePNG(strip, w, h);
    if (png.empty()) return base::fail(base::ErrorKind::WriteFailed, "cannot encode the name strip");
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return base::fail(base::ErrorKind::WriteFailed, folder.string() + ": " + ec.message());
    char name[40];
    std::snprintf(name, sizeof name, "%013lld%c.png", static_cast<long long>(unixMs), left ? 'l' : 'r');
    auto st = platform::writeFileAtomic(folder / name, {reinterpret_cast<const char*>(png.data()), png.size()});
    if (!st) return st;
    const auto kept = unreadNames(folder);
    for (std::size_t i = kUnreadNamesKept; i < kept.size(); ++i) fs::remove(folder / (kept[i].id + ".png"), ec);
    return {};
}

std::vector<UnreadName> unreadNames(const fs::path& folder) {
    std::vector<UnreadName> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() != ".png") continue;
        UnreadName n;
        n.id = it->path().stem().string();
        if (validId(n.id, &n.left)) out.push_back(std::move(n));
    }
    // The ids are fixed-width times: newest first.
    std::sort(out.begin(), out.end(), [](const UnreadName& a, const UnreadName& b) { return a.id > b.id; });
    return out;
}

base::Result<std::string> unreadNamePNG(const fs::path& folder, std::string_view id) {
    const auto none = base::fail(base::ErrorKind::Refused, "no name strip \"" + std::string(id) + "\" is kept");
    if (!validId(id, nullptr)) return none;
    auto png = base::readFile(folder / (std::string(id) + ".png"));
    if (!png) return none;
    return png;
}

base::Result<StripFrame> unreadNameFrame(const fs::path& folder, std::string_view id) {
    auto png = unreadNamePNG(folder, id);
    if (!png) return png.error();
    StripFrame f;
    validId(id, &f.left);
    auto img = detect::decodeRGB({reinterpret_cast<const unsigned char*>(png->data()), png->size()});
    if (!img || img->w != stripW(f.left) || img->h != detect::kStripRows)
        return base::fail(base::ErrorKind::Refused, "the name strip \"" + std::string(id) + "\" is damaged");
    f.rgb.assign(detect::kFrameBytes, 0);
    const int x0 = stripX0(f.left);
    for (int y = 0; y < img->h; ++y)
        std::copy_n(img->rgb.data() + std::size_t(y) * img->w * 3, std::size_t(img->w) * 3,
                    f.rgb.data() + (std::size_t(detect::kStripY0 + y) * detect::kFrameW + x0) * 3);
    return f;
}

}  // namespace pelorin::core
