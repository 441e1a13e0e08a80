#include "core/frames.hpp"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/frame.hpp"
#include "base/paths.hpp"
#include "core/app.hpp"
#include "core/unread_names.hpp"
#include "i18n/i18n.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb/stb_image_write.h>

namespace pelorin::core {

namespace {

using base::kFrameH;
using base::kFrameW;

constexpr double kCopyEvery = 1;                        // app clock: the frame copy for the preview
constexpr auto kNamesEvery = std::chrono::seconds(1);   // wall clock: reading the names
constexpr auto kUnreadNameEvery = std::chrono::minutes(1);  // keeping a name strip that did not read
constexpr double kThumbEvery = 4;                       // app clock
constexpr int kThumbW = 480, kThumbH = 270, kThumbQuality = 78;
constexpr std::size_t kThumbsKept = 100;
constexpr auto kDiagAfter = std::chrono::seconds(25);   // wall clock, after the latest versus frame
constexpr int kDiagPerRun = 3;                          // screenshots per run of the program
constexpr int kPreviewW = 480, kPreviewH = 270, kPreviewQuality = 80;

// floor(s / n) by a multiply and a shift, exact for every s ≤ 255 n while 255 n² fits in 32 bits
// (with m = ⌈2³²/n⌉ the error s·(m·n − 2³²)/2³² stays below 1/n); larger n divide.
struct Divider {
    std::uint32_t n;
    std::uint64_t m;
    bool exact;
    explicit Divider(std::uint32_t d)
        : n(d), m(((std::uint64_t{1} << 32) + d - 1) / d), exact(std::uint64_t{255} * d * d <= 0xFFFFFFFFu) {}
    std::uint32_t operator()(std::uint32_t s) const { return exact ? std::uint32_t((s * m) >> 32) : s / n; }
};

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
    if (frame.size() < std::size_t{kFrameW} * kFrameH * 3 || w <= 0 || h <= 0 || w > kFrameW || h > kFrameH) return {};
    std::vector<std::uint8_t> px(std::size_t(w) * h * 3);
    std::vector<int> xs(std::size_t(w) + 1);
    for (int j = 0; j <= w; ++j) xs[std::size_t(j)] = kFrameW * j / w;
    // Per band of source rows: first the column sums (a straight pass the compiler vectorises),
    // then the sum of each output pixel's columns.
    std::vector<std::uint32_t> col(std::size_t{kFrameW} * 3);
    for (int i = 0; i < h; ++i) {
        const int y0 = kFrameH * i / h, y1 = kFrameH * (i + 1) / h;
        std::fill(col.begin(), col.end(), 0u);
        for (int y = y0; y < y1; ++y) {
            const std::uint8_t* p = frame.data() + std::size_t(y) * kFrameW * 3;
            for (std::size_t k = 0; k < col.size(); ++k) col[k] += p[k];
        }
        // An output pixel covers kFrameW / w columns or one more.
        const int narrow = kFrameW / w;
        const Divider byNarrow(std::uint32_t((y1 - y0) * narrow)), byWide(std::uint32_t((y1 - y0) * (narrow + 1)));
        std::uint8_t* o = px.data() + std::size_t(i) * w * 3;
        for (int j = 0; j < w; ++j, o += 3) {
            const int x0 = xs[std::size_t(j)], x1 = xs[std::size_t(j) + 1];
            std::uint32_t s[3] = {0, 0, 0};
            for (const std::uint32_t* c = col.data() + std::size_t(x0) * 3; c < col.data() + std::size_t(x1) * 3; c += 3) {
                s[0] += c[0];
                s[1] += c[1];
                s[2] += c[2];
            }
            const Divider& d = x1 - x0 == narrow ? byNarrow : byWide;
            for (int c = 0; c < 3; ++c) o[c] = static_cast<std::uint8_t>(d(s[c]));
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

std::vector<std::uint8_t> encodePNG(std::span<const std::uint8_t> rgb, int w, int h) {
    std::vector<std::uint8_t> png;
    if (w <= 0 || h <= 0 || rgb.size() < std::size_t(w) * std::size_t(h) * 3) return png;
    if (!stbi_write_png_to_func(append, &png, w, h, 3, rgb.data(), w * 3)) png.clear();
    return png;
}

base::Status savePNG(const std::filesystem::path& folder, const std::filesystem::path& path,
                     std::span<const std::uint8_t> frame) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return base::fail(ec.message());
    if (frame.size() < std::size_t{kFrameW} * kFrameH * 3) return base::fail("frame too small");
    const std::vector<std::uint8_t> png = encodePNG(frame, kFrameW, kFrameH);
    if (png.empty()) return base::fail("cannot encode PNG");
    return platform::writeFileAtomic(path, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
}

void FrameState::sessionStarted(Wall n, double appNow) {
    lastBright = appNow;
    frameAt = frameChanged = n;
}

std::vector<thumbShot> FrameState::takeThumbs() { return std::exchange(thumbs, {}); }

const std::vector<std::uint8_t>& FrameState::previewJPEG() {
    // Frame handling empties the cache whenever it keeps a new frame.
    if (preview.empty() && !lastFrame.empty())
        preview = frameJPEG(lastFrame, kPreviewW, kPreviewH, kPreviewQuality);
    return preview;
}

void App::setPhase(std::string text) {
    std::lock_guard lock(mu);
    frames.setPhase(std::move(text));
}

void FrameState::frameHandled(std::span<const std::uint8_t> rgb, double t, Wall wall, const detect::Features& f,
                              bool bright, std::uint64_t sig) {
    lastFeat = f;
    frameAt = wall;
    if (f.IsEnd()) resultSeen = wall;
    if (bright) lastBright = t;
    if (f.HUD()) capProven = true;
    // A dark picture always counts as changing; darkness is judged through lastBright.
    if (sig != frameSig || !bright) {
        frameSig = sig;
        frameChanged = wall;
    }
    if (lastFrame.empty() || t - lastFrameT >= kCopyEvery || t < lastFrameT) {
        lastFrame.assign(rgb.begin(), rgb.end());
        lastFrameT = t;
        preview.clear();
    }
}

void FrameState::clearScore() {
    liveMe = liveOpp = 0;
    liveOppCh.clear();
}

void FrameState::matchGoingOn(bool in) {
    if (inMatch && !in) clearScore();
    inMatch = in;
}

void App::handleFrame(std::span<const std::uint8_t> rgb, double t) {
    if (rgb.size() != detect::kFrameBytes) return;  // the recorder only hands over whole frames
    const auto wall = seams.frameClock();
    const detect::Frame frame{rgb};
    const detect::Features f = analyzeFrame(frame, t);
    const bool bright = frameBright(rgb);
    const std::uint64_t sig = frameSignature(rgb);
    {
        std::lock_guard lock(mu);
        frames.frameHandled(rgb, t, wall, f, bright, sig);
    }

    diagFrame(wall, f, rgb);
    reader.tracker.Add(t, f);

    const bool in = reader.tracker.InMatch();
    {
        std::lock_guard lock(mu);
        frames.matchGoingOn(in);
    }
    if (!in) {
        showOutsideMatch(f);
        return;
    }
    if (f.HUD() && wall - reader.lastNames >= kNamesEvery) readNames(frame, wall);
    if (f.HUD()) matchFrame(rgb, t, f);
    setPhase(i18n::T("phase.match"));
}

detect::Features App::analyzeFrame(const detect::Frame& frame, double t) {
    detect::Features f = detect::Analyze(frame);
    reader.names.Apply(frame, f, t);
    if (!reader.namesLog && reader.names.InUse()) {
        reader.namesLog = true;
        logf("%s", i18n::T("log.namesMode"));
    }
    return f;
}

void App::showOutsideMatch(const detect::Features& f) {
    if (f.IsEnd()) {
        setPhase(i18n::T("phase.result"));
    } else if (f.IsVS()) {
        setPhase(i18n::T("phase.vs"));
        std::lock_guard lock(mu);
        frames.clearScore();
    } else {
        setPhase(i18n::T("phase.idle"));
    }
}

void App::readNames(const detect::Frame& frame, std::chrono::steady_clock::time_point wall) {
    reader.lastNames = wall;
    detect::NamePair p = detect::Names(frame);
    reader.tracker.AddNames(p.left, p.right, p.leftScore, p.rightScore);
    // A name that reads as no one is kept for the page to teach, at most one a minute on each side.
    for (int side = 0; side < 2; ++side) {
        if ((side == 0 ? p.leftScore : p.rightScore) >= detect::kVoteScore) continue;
        auto& last = reader.lastUnread[side];
        if (last != std::chrono::steady_clock::time_point{} && wall - last < kUnreadNameEvery) continue;
        last = wall;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::system_clock::now().time_since_epoch());
        if (auto st = keepUnreadName(Dirs.Data / kUnreadNamesFolder, frame.bytes, side == 0, ms.count()); !st)
            platform::stdlog("name strip: " + st.error().message);
    }
    if (p.rightScore >= detect::kVoteScore) {
        std::lock_guard lock(mu);
        frames.liveOppCh = p.right;
    }
}

void App::matchFrame(std::span<const std::uint8_t> rgb, double t, const detect::Features& f) {
    bool due;
    {
        std::lock_guard lock(mu);
        due = frames.thumbs.empty() || t - frames.thumbs.back().t >= kThumbEvery;
    }
    std::vector<std::uint8_t> jpg;
    if (due) jpg = frameJPEG(rgb, kThumbW, kThumbH, kThumbQuality);
    std::lock_guard lock(mu);
    if (due) {
        frames.thumbs.push_back({t, std::move(jpg)});
        if (frames.thumbs.size() > kThumbsKept) frames.thumbs.erase(frames.thumbs.begin());
    }
    // Markers are unreadable while the knock-out flash whitens the picture.
    if (!f.Flash) {
        frames.liveMe = int(f.L);
        frames.liveOpp = int(f.R);
    }
}

void App::diagFrame(std::chrono::steady_clock::time_point wall, const detect::Features& f,
                    std::span<const std::uint8_t> rgb) {
    bool fire = false;
    double best = 0;
    int number = 0;
    {
        std::lock_guard lock(mu);
        if (f.IsVS()) {
            frames.diag.waiting = true;
            frames.diag.vsAt = wall;
            frames.diag.bestHUD = 0;
        } else if (f.HUD() || f.IsEnd() || f.IsPractice()) {
            frames.diag.waiting = false;  // the screen after the versus screen was recognised
        } else if (frames.diag.waiting) {
            frames.diag.bestHUD = std::max(frames.diag.bestHUD, std::max(f.HUDLeft, f.HUDRight));
        }
        fire = frames.diag.waiting && wall - frames.diag.vsAt > kDiagAfter && frames.diag.saved < kDiagPerRun;
        if (fire) {
            frames.diag.waiting = false;
            number = ++frames.diag.saved;
            best = frames.diag.bestHUD;
        }
    }
    if (!fire) return;
    // wall is this frame's instant, so the local time of day is now.
    const platform::LocalTime lt = platform::localTime(std::chrono::system_clock::now());
    char name[64];
    std::snprintf(name, sizeof name, "screen_%04d%02d%02d_%02d%02d%02d_%d.png", lt.year, lt.month, lt.day, lt.hour,
                  lt.minute, lt.second, number);
    const std::filesystem::path folder = Dirs.Data / "debug";
    const std::filesystem::path path = folder / name;
    base::Status st = savePNG(folder, path, rgb);
    logf("%s", i18n::T("log.noMatchScreen", best, st ? base::utf8(path) : st.error().message));
}

}  // namespace pelorin::core
