// Kept match videos: the clips folder against the limit the player set.
#include "core/kept_clips.hpp"

#include <algorithm>
#include <map>

#include "base/paths.hpp"
#include "core/app.hpp"
#include "core/clip_files.hpp"
#include "i18n/i18n.hpp"
#include "platform/process.hpp"

namespace pelorin::core {

namespace fs = std::filesystem;

ClipsWithin clipsWithin(std::vector<KeptClip> clips, std::uintmax_t limit) {
    std::stable_sort(clips.begin(), clips.end(), [](const KeptClip& a, const KeptClip& b) { return a.created < b.created; });
    ClipsWithin out;
    for (const KeptClip& c : clips) {
        out.keptBytes += c.bytes;
        if (!c.uploaded) out.waitingBytes += c.bytes;
    }
    for (const KeptClip& c : clips) {
        if (out.keptBytes <= limit) break;
        if (!c.uploaded) continue;
        out.remove.push_back(c.path);
        out.keptBytes -= c.bytes;
    }
    return out;
}

void App::keepClipsWithin() {
    // Clips by file name: whether their match is on Drive. A clip no job names is an uploaded one when
    // it is older than the done matches kept in the list (trimmed from it), else one to be taken back.
    std::map<std::string, bool> uploaded;
    WallTime trimmedBefore{};
    std::uintmax_t limit = 0;
    {
        std::lock_guard lock(mu);
        for (const auto& j : jobs.list) {
            const std::string name = j->ClipPath.empty() ? j->ID + ".mp4" : base::utf8(j->ClipPath.filename());
            uploaded[name] = j->Status == JobStatus::Done;
        }
        trimmedBefore = trimmedDoneBefore();
        limit = static_cast<std::uintmax_t>(cfg.KeepGB) << 30;
    }
    std::vector<KeptClip> clips;
    std::error_code ec;
    for (auto it = fs::directory_iterator(clipsFolder(Dirs), ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const fs::path& p = it->path();
        auto created = clipCreated(p);  // only clips of this program count
        if (!created) continue;
        std::error_code sizeErr;
        const auto bytes = fs::file_size(p, sizeErr);
        if (sizeErr) continue;
        auto named = uploaded.find(base::utf8(p.filename()));
        const bool up = named != uploaded.end() ? named->second : *created < trimmedBefore;
        clips.push_back({p, bytes, up, *created});
    }
    std::set<std::string> names;
    for (const KeptClip& c : clips) names.insert(base::utf8(c.path.filename()));
    ClipsWithin w = clipsWithin(std::move(clips), limit);
    std::int64_t removed = 0;
    for (const fs::path& p : w.remove) {
        std::error_code rm;
        if (!fs::remove(p, rm)) continue;
        ++removed;
        names.erase(base::utf8(p.filename()));
    }
    {
        std::lock_guard lock(mu);
        jobs.kept = {w.keptBytes, w.waitingBytes, std::move(names)};
    }
    if (removed > 0) logf("%s", i18n::T("log.clipsTrimmed", removed, static_cast<std::int64_t>(limit >> 30)));
}

void App::ShowClipsFolder() const { platform::openFolder(clipsFolder(Dirs)); }

}  // namespace pelorin::core
