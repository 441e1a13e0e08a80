#include "i18n/i18n.hpp"
#include "media/ffmpeg.hpp"
#include "platform/files.hpp"
#include "platform/which.hpp"

namespace pelorin::media {

base::Error oldError() { return i18n::Errorf("ff.old"); }

Found findFrom(const base::Context& ctx, const std::filesystem::path& data,
               const std::optional<std::filesystem::path>& programDir) {
    std::vector<std::filesystem::path> folders{data / "ffmpeg", data};
    if (programDir) folders.push_back(*programDir);

    std::vector<std::shared_ptr<Tools>> candidates;
    for (const auto& dir : folders) {
        auto ffmpeg = dir / std::string(kFFmpegName);
        auto ffprobe = dir / std::string(kFFprobeName);
        if (platform::isProgramFile(ffmpeg) && platform::isProgramFile(ffprobe)) candidates.push_back(std::make_shared<Tools>(ffmpeg, ffprobe));
    }
    auto ffmpeg = platform::findOnPath(kFFmpegName);
    auto ffprobe = platform::findOnPath(kFFprobeName);
    if (ffmpeg && ffprobe) candidates.push_back(std::make_shared<Tools>(*ffmpeg, *ffprobe));

    if (candidates.empty()) return {nullptr, i18n::Errorf("ff.notFound"), false};
    for (const auto& t : candidates) {
        if (t->CanCapture(ctx)) return {t, std::nullopt, false};
    }
    return {candidates.front(), oldError(), true};
}

Found Find(const base::Context& ctx, const std::filesystem::path& data) {
    std::optional<std::filesystem::path> programDir;
    if (auto exe = platform::executablePath()) programDir = exe->parent_path();
    return findFrom(ctx, data, programDir);
}

}  // namespace pelorin::media
