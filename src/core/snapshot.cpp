// The state document of /api/state, built in one pass under the application mutex, and the two
// smaller answers beside it: the capture devices and the preview picture.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <set>

#include "base/paths.hpp"
#include "core/app.hpp"
#include "core/frames.hpp"
#include "core/jobs.hpp"
#include "core/version.hpp"
#include "detect/references.hpp"
#include "i18n/i18n.hpp"
#include "platform/admin.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"

namespace pelorin::core {
namespace {

constexpr std::size_t kStateLogs = 40;
constexpr std::size_t kStateJobs = 30;

// Two decimals, half away from zero.
double round2(double v) { return std::round(v * 100) / 100; }

// "MM/DD HH:MM" in the local zone.
std::string dayAndTime(WallTime t) {
    auto l = platform::localTime(std::chrono::floor<std::chrono::system_clock::duration>(t));
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d/%02d %02d:%02d", l.month, l.day, l.hour, l.minute);
    return buf;
}

// Written straight into the ordered document, its members already sorted by name. "driveId" (the
// uploaded clip's Drive file, empty until then) lets the page link a finished match to its clip.
// `cutAgain`: the footage of its failed cut is still held; `canUpload`: this copy can sign in to
// Google (one not from the website never uploads, so a retry of an upload cannot help). "clip" names
// its video when the clips folder holds it (as last counted), for the page to play.
nlohmann::ordered_json jobState(const Job& j, bool cutAgain, bool canUpload, const std::set<std::string>& clips) {
    // Only a stopped job with a clip is looked up on disk, so the mutex sees at most a few stats.
    const bool canRetry =
        (j.Status == JobStatus::Error && cutAgain) ||
        (canUpload && (j.Status == JobStatus::Error || j.Status == JobStatus::Waiting) && !j.ClipPath.empty() &&
         platform::isFile(j.ClipPath));
    return {{"adopted", j.Adopted},
            {"at", dayAndTime(j.StartWall)},
            {"canRetry", canRetry},
            {"clip", !j.ClipPath.empty() && clips.count(base::utf8(j.ClipPath.filename())) ? base::utf8(j.ClipPath.filename()) : ""},
            {"driveId", j.DriveID},
            {"err", j.Err},
            {"errArgs", j.ErrArgs},
            {"errDetail", j.ErrDetail},
            {"errKey", j.ErrKey},
            {"id", j.ID},
            {"len", std::llround(j.ClipLen)},
            {"me", j.Match.MeRounds},
            {"myChar", j.Match.MyChar},
            {"opp", j.Match.OppRounds},
            {"oppChar", j.Match.OppChar},
            {"progress", j.Progress},
            {"ranked", j.Match.Ranked},
            {"status", statusText(j)},
            {"thumb", !j.Thumb.empty()},
            {"win", j.Match.Win}};
}

}  // namespace

App::EncoderState App::encoderState() const {
    const std::string& choice = cfg.Encoder;
    if (!tools.enc.empty() && tools.encFor == choice) return {tools.enc, tools.fallback, false};
    if (tools.enc.empty() || recording.state != RecState::Recording) {
        // Encoder is fixed before the tools are published, so it is read without their lock.
        auto [enc, fallback] = encoderFor(choice, tools.current ? tools.current->Encoder : std::string());
        return {enc, fallback, false};
    }
    return {tools.enc, EncoderFallback::None, true};
}

nlohmann::json App::recSnapshot() const {
    const RecordingState& rs = recording;
    nlohmann::json r = {{"state", recStateText(rs.state)}, {"error", rs.err}};
    if (rs.state == RecState::Recording) {
        const auto now = seams.recClock();
        r["window"] = std::to_string(rs.win.W) + "\u00d7" + std::to_string(rs.win.H);
        r["height"] = rs.height;
        r["title"] = rs.win.Title;
        r["minimized"] = rs.win.Minimized;
        r["source"] = i18n::T(rs.src);
        r["audio"] = i18n::T(rs.soundMissing ? "audio.gameMissing" : rs.audio);
        r["encoder"] = tools.enc;
        r["seconds"] = std::chrono::floor<std::chrono::seconds>(now - rs.since).count();
        r["frameAge"] = std::chrono::duration<double>(now - frames.frameAt).count();
        r["hasFrame"] = !frames.lastFrame.empty();
    }
    // The recorder's own lock, after mu.
    if (rs.rec) r["buffered"] = static_cast<std::int64_t>(std::floor(rs.rec->Buffered()));
    return r;
}

nlohmann::ordered_json App::Snapshot() const {
    using json = nlohmann::json;
    // The system's entry is read before the lock: nobody waits on mu for a file or registry read.
    const bool startAtSignIn = StartsAtSignIn();
    std::lock_guard lock(mu);
    nlohmann::ordered_json s;
    s["version"] = kVersion;
    s["phase"] = frames.phase;

    json ff = {{"ready", tools.current != nullptr}, {"error", tools.err}, {"downloading", tools.downloading},
               {"done", tools.done},                  {"total", tools.total}};
    if (tools.current) {
        const EncoderState e = encoderState();
        ff["encoder"] = tools.current->Encoder;
        ff["using"] = e.using_;
        ff["fallback"] = fallbackText(e.fallback);
        ff["pending"] = e.pending;
    }
    s["ffmpeg"] = ff;
    s["google"] = googleState();
    s["live"] = json{{"me", frames.liveMe}, {"opp", frames.liveOpp}, {"oppChar", frames.liveOppCh}};

    if (jobs.list.empty()) {
        s["jobs"] = nullptr;
    } else {
        std::vector<const Job*> newest;
        newest.reserve(jobs.list.size());
        for (const auto& j : jobs.list) newest.push_back(j.get());
        const auto n = std::min(newest.size(), kStateJobs);
        std::partial_sort(newest.begin(), newest.begin() + static_cast<std::ptrdiff_t>(n), newest.end(),
                          [](const Job* a, const Job* b) { return a->Created > b->Created; });
        auto& list = s["jobs"] = nlohmann::ordered_json::array();
        for (std::size_t i = 0; i < n; ++i) list.push_back(jobState(*newest[i], jobs.footage.count(newest[i]->ID) > 0, !cfg.SiteURL.empty(), jobs.kept.names));
    }

    if (logs.empty()) {
        s["logs"] = nullptr;
    } else {
        auto from = logs.size() > kStateLogs ? logs.end() - kStateLogs : logs.begin();
        s["logs"] = std::vector<std::string>(from, logs.end());
    }
    s["config"] = json{{"lang", cfg.Lang},           {"resolution", cfg.Resolution}, {"encoder", cfg.Encoder},
                       {"source", sourceText(cfg.Source)},       {"cardVideo", cfg.CardVideo},   {"cardAudio", cfg.CardAudio},
                       {"keepLocal", cfg.KeepLocal},      {"keepGB", cfg.KeepGB}};
    const detect::Features& f = frames.lastFeat;
    s["detection"] = json{{"vs", round2(f.VS)}, {"result", round2(f.Rank)}, {"hud", round2(std::max(f.HUDLeft, f.HUDRight))}};
    s["clips"] = json{{"bytes", jobs.kept.bytes}, {"waitingBytes", jobs.kept.waitingBytes}};
    s["site"] = cfg.SiteURL;
    s["rec"] = recSnapshot();
    s["folder"] = i18n::T("drive.folder");
    // "restart": whether this system can restart the program elevated (the page hides the button).
    s["admin"] = json{{"self", admin.self}, {"game", admin.game}, {"restart", platform::canRunElevated()}};
    // The reference images in use: built in, or the player's own pack (counts and the day it was taught).
    const detect::PackInfo refs = detect::installedInfo();
    s["references"] = json{{"builtIn", refs.builtIn}, {"images", refs.images}, {"names", refs.names}, {"taught", refs.taught}};
    s["startAtSignIn"] = startAtSignIn;
    s["system"] = platform::onWindows() ? "windows" : "linux";
    return s;
}

base::Result<nlohmann::ordered_json> App::Devices(bool refresh) {
    std::shared_ptr<const media::Tools> t;
    std::optional<std::vector<capture::Device>> list;
    {
        std::lock_guard lock(mu);
        t = tools.current;
        list = tools.devices;
    }
    if (!t) return nlohmann::ordered_json{{"ready", false}};
    if (!list || refresh) {
        // The listing keeps to its own limits (20 s for the ffmpeg run on Windows, a few seconds for
        // the sound server on Linux) and ends with the application.
        auto got = seams.listDevices(ctx, t->FFmpeg);
        if (!got) return i18n::Errorf("card.listFailed", got.error());
        list = std::move(*got);
        std::lock_guard lock(mu);
        tools.keepDevices(*list, seams.recClock());
    }
    auto video = nlohmann::json::array(), audio = nlohmann::json::array();
    for (const capture::Device& d : *list) {
        if (d.Video) video.push_back(d.Name);
        if (d.Audio) audio.push_back(d.Name);
    }
    return nlohmann::ordered_json{{"ready", true}, {"video", video}, {"audio", audio}};
}

std::vector<std::uint8_t> App::Preview() {
    std::lock_guard lock(mu);
    return frames.previewJPEG();
}

}  // namespace pelorin::core
