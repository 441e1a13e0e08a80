// Frames for the page to teach the reference images from: about one a second over the last
// minutes of the rolling recording, cut with ffmpeg from the recording's segments.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "base/paths.hpp"
#include "base/read_file.hpp"
#include "core/app.hpp"
#include "core/references.hpp"
#include "i18n/i18n.hpp"
#include "media/tools.hpp"

namespace fs = std::filesystem;

namespace pelorin::core {

namespace {

constexpr double kMaxTeachSeconds = 480;  // as far back as the recording keeps
constexpr auto kFramesTimeout = std::chrono::minutes(3);

// "t123" for the frame at app-clock second 123.
std::string frameId(double t) {
    char id[32];
    std::snprintf(id, sizeof id, "t%lld", static_cast<long long>(std::llround(std::max(t, 0.0))));
    return id;
}

bool plainId(std::string_view id) {
    return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
    });
}

base::Result<std::string> readOffered(const fs::path& folder, std::string_view id, const char* suffix) {
    const auto none = base::fail(base::ErrorKind::Refused, "no frame \"" + std::string(id) + "\" is offered");
    if (!plainId(id)) return none;
    auto jpeg = base::readFile(folder / (std::string(id) + suffix));
    if (!jpeg) return none;
    return jpeg;
}

}  // namespace

base::Result<std::string> App::OfferedFrame(std::string_view id) const {
    return readOffered(Dirs.Data / kTeachFramesFolder, id, ".jpg");
}

base::Result<std::string> App::OfferedFrameSmall(std::string_view id) const {
    return readOffered(Dirs.Data / kTeachFramesFolder, id, ".small.jpg");
}

void App::dropTeachFrames() {
    std::error_code ec;
    fs::remove_all(Dirs.Data / kTeachFramesFolder, ec);
    fs::remove_all(Dirs.Data / (std::string(kTeachFramesFolder) + ".new"), ec);
}

base::Result<nlohmann::ordered_json> App::CutTeachFrames(double seconds) {
    std::lock_guard cutting(refsMu);
    std::shared_ptr<capture::Recorder> r;
    {
        std::lock_guard lock(mu);
        r = recording.rec;
    }
    double first = 0, last = -1;
    if (r) {
        std::lock_guard lock(r->mu);
        for (const capture::Segment& s : r->segs) {
            if (s.Audio) continue;
            first = last < 0 ? s.Start : std::min(first, s.Start);
            last = std::max(last, s.End);
        }
    }
    if (last < 0) return i18n::Errorf("refs.noFrames");
    const double from = std::max(first, last - std::clamp(seconds, 1.0, kMaxTeachSeconds));

    // Cut into a new folder, which then replaces the frames cut before whole.
    const fs::path dir = Dirs.Data / kTeachFramesFolder;
    const fs::path work = Dirs.Data / (std::string(kTeachFramesFolder) + ".new");
    std::error_code ec;
    fs::remove_all(work, ec);
    fs::create_directories(work, ec);
    if (ec) return base::fail(base::ErrorKind::WriteFailed, base::utf8(work) + ": " + ec.message());
    const fs::path span = work / "span.mp4";
    auto cut = r->Cut(ctx, span, from, last);
    if (!cut) {
        fs::remove_all(work, ec);
        return cut.error();
    }
    // Full size for teaching, small for the page to show.
    auto ran = media::Tools::run(
        ctx, r->FFmpeg,
        {"-hide_banner", "-loglevel", "error", "-nostdin", "-i", base::utf8(span), "-an", "-filter_complex",
         "[0:v]fps=1,scale=1280:720,split[full][in];[in]scale=320:180[small]", "-map", "[full]", "-q:v", "3",
         base::utf8(work / "%05d.jpg"), "-map", "[small]", "-q:v", "5", base::utf8(work / "%05d.small.jpg")},
        kFramesTimeout);
    fs::remove(span, ec);
    if (!ran) {
        fs::remove_all(work, ec);
        return ran.error();
    }
    auto list = nlohmann::ordered_json::array();
    for (int n = 1;; ++n) {
        char name[16];
        std::snprintf(name, sizeof name, "%05d", n);
        const fs::path full = work / (std::string(name) + ".jpg");
        if (!fs::is_regular_file(full, ec)) break;
        const double t = cut->base + (n - 1);
        const std::string id = frameId(t);
        fs::rename(full, work / (id + ".jpg"), ec);
        fs::rename(work / (std::string(name) + ".small.jpg"), work / (id + ".small.jpg"), ec);
        if (ec) return base::fail(base::ErrorKind::WriteFailed, base::utf8(work) + ": " + ec.message());
        list.push_back({{"id", id}, {"t", t}});
    }
    fs::remove_all(dir, ec);
    fs::rename(work, dir, ec);
    if (ec) return base::fail(base::ErrorKind::WriteFailed, base::utf8(dir) + ": " + ec.message());
    return nlohmann::ordered_json{{"frames", list}};
}

}  // namespace pelorin::core
