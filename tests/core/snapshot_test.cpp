// The state document of /api/state, the device answer and the preview picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "core/app.hpp"
#include "core/jobs.hpp"
#include "detect/features.hpp"
#include "i18n/i18n.hpp"
#include "platform/clock.hpp"
#include "support/app_access.hpp"
#include "support/app_state.hpp"
#include "support/served_app.hpp"
#include "support/temp_dir.hpp"

using namespace pelorin;
using namespace std::chrono_literals;
using core::App;
using Access = core::App::TestAccess;
using test::TempDir;

namespace {

// A copy from the website (it can sign in to Google) unless site is empty.
std::shared_ptr<App> newApp(const TempDir& dir, const std::string& site = "https://pelorin.example") {
    // Both roots lie under the test's own temporary directory, so tests share no files. Declare
    // the TempDir before the app, as the tests here do, so that the app is destroyed before its
    // directories are.
    auto dirs = core::makeDirs(dir / "roam", dir / "local");
    EXPECT_TRUE(dirs);
    return App::New(base::Context(), *dirs, site, "");
}

// The names come back sorted, so a list compared with them must be written in alphabetical order.
// A null value has no items and gives an empty list.
std::vector<std::string> keys(const nlohmann::json& j) {
    std::vector<std::string> out;
    for (const auto& [k, v] : j.items()) out.push_back(k);
    std::sort(out.begin(), out.end());
    return out;
}

// Only the encoder differs between tests; the two program names are plain strings, and no test
// here runs them.
std::shared_ptr<const media::Tools> toolsWith(std::string encoder) {
    return std::make_shared<const media::Tools>("ffmpeg", "ffprobe", std::move(encoder));
}

// The job starts as Done with both times equal; a test that needs another status sets it on the
// returned copy.
core::Job job(std::string id, core::WallTime created) {
    core::Job j;
    j.ID = std::move(id);
    j.Status = core::JobStatus::Done;
    j.Created = created;
    j.StartWall = created;
    return j;
}

// 4 March 2026, 05:06 UTC. Month, day, hour and minute are four different one-digit numbers, which
// helps to show a swapped or unpadded field.
const core::WallTime kBase = std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + 5h + 6min;

// Width and height from a baseline JPEG's frame header.
std::pair<int, int> jpegSize(const std::vector<std::uint8_t>& b) {
    // The scan starts after the two-byte start marker. The bound is i + 8 because the width's low
    // byte is read there.
    for (std::size_t i = 2; i + 8 < b.size(); ++i) {
        // After the marker FF C0 come two length bytes and one precision byte, then height and
        // width, high byte first. A width of 480 is stored as 01 E0: 1 << 8 | 0xE0. The height is
        // stored first but returned second.
        if (b[i] == 0xFF && b[i + 1] == 0xC0) return {b[i + 7] << 8 | b[i + 8], b[i + 5] << 8 | b[i + 6]};
    }
    // No baseline header found; 0 by 0 then fails the caller's size comparison.
    return {0, 0};
}

}  // namespace

TEST(Snapshot, JobsAreTheThirtyNewestByCreation) {
    TempDir dir;
    auto app = newApp(dir);
    // With no jobs the member is null, not an empty list, so a reader of the document has to
    // accept both.
    EXPECT_TRUE(app->Snapshot()["jobs"].is_null());

    // 31 jobs out of creation order; job i was created i seconds after kBase.
    std::vector<core::Job> list;
    for (int k = 0; k < 31; ++k) {
        // 17 and 31 have no common factor, so k * 17 % 31 takes each value from 0 to 30 once, in
        // the order 0, 17, 3, 20 and so on.
        int i = k * 17 % 31;
        list.push_back(job(std::to_string(i), kBase + std::chrono::seconds(i)));
    }
    test::setJobs(*app, list);
    auto jobs = app->Snapshot()["jobs"];
    ASSERT_EQ(jobs.size(), 30u);
    // Position 0 holds job 30 and position 29 holds job 1; job 0, the oldest, is the one left out.
    for (int n = 0; n < 30; ++n) EXPECT_EQ(jobs[n]["id"], std::to_string(30 - n)) << n;
}

TEST(Snapshot, JobMembers) {
    TempDir dir;
    auto app = newApp(dir);
    const auto clip = dir / "clip.mp4";
    // The clip has to exist on disk, because canRetry depends on it: the Error case with gone.mp4
    // differs from the first case in its missing file and expects false.
    test::writeFile(clip, "x");
    struct Case {
        core::JobStatus status;
        std::filesystem::path path;
        double len;
        bool canRetry;
        std::int64_t wantLen;
    };
    // A retry is offered for Error and Waiting jobs whose clip exists, not for Done or Uploading
    // ones. Lengths are rounded to whole seconds with halves going up: 59.5 gives 60, 59.49 gives
    // 59 and 0.5 gives 1.
    const Case cases[] = {
        {core::JobStatus::Error, clip, 59.5, true, 60},         {core::JobStatus::Waiting, clip, 59.49, true, 59},
        {core::JobStatus::Error, dir / "gone.mp4", 0.5, false, 1}, {core::JobStatus::Waiting, "", 0, false, 0},
        {core::JobStatus::Done, clip, 2, false, 2},             {core::JobStatus::Uploading, clip, 2, false, 2},
    };
    std::vector<core::Job> list;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Each job is created a second before the previous one, so the newest-first order of the
        // document matches the table and jobs[i] belongs to cases[i].
        core::Job j = job(std::to_string(i), kBase - std::chrono::seconds(i));
        j.Status = cases[i].status;
        j.ClipPath = cases[i].path;
        j.ClipLen = cases[i].len;
        list.push_back(j);
    }
    core::setError(list[0], "job.driveRefused", {"no network"}, "detail");
    list[0].Match.Ranked = true;
    // One byte is enough: the document only says whether there is a thumbnail, not what it holds.
    list[0].Thumb = {1};
    list[0].Progress = 0.25;
    list[0].Match.Win = true;
    list[0].Match.MeRounds = 3;
    list[0].Match.OppRounds = 1;
    list[0].Match.MyChar = "KAZUYA";
    list[0].Match.OppChar = "JIN";
    list[0].DriveID = "1AbC";
    test::setJobs(*app, list);

    auto jobs = app->Snapshot()["jobs"];
    ASSERT_EQ(jobs.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(jobs[i]["id"], std::to_string(i));
        EXPECT_EQ(jobs[i]["canRetry"], cases[i].canRetry) << i;
        EXPECT_EQ(jobs[i]["len"], cases[i].wantLen) << i;
    }
    // A copy that cannot sign in offers no retry of an upload: it could not help.
    {
        TempDir other;
        auto offline = newApp(other, "");
        test::setJobs(*offline, list);
        // The document is kept in a variable because the loop below walks a reference into it.
        const auto state = offline->Snapshot();
        for (const auto& j : state["jobs"]) EXPECT_FALSE(j["canRetry"].get<bool>()) << j["id"];
    }
    // "at" is written in local time, so the expected text goes through the same conversion and the
    // test holds in any time zone.
    auto l = platform::localTime(std::chrono::floor<std::chrono::system_clock::duration>(kBase));
    char at[32];
    std::snprintf(at, sizeof at, "%02d/%02d %02d:%02d", l.month, l.day, l.hour, l.minute);
    // The whole object is compared, so a member added to or removed from a job's entry must be
    // changed here too. Note that clip is empty although the job has a ClipPath, and that err is
    // the translated text while errKey and errArgs carry its parts.
    const nlohmann::json want = {{"id", "0"},         {"status", "error"}, {"err", i18n::T("job.driveRefused", "no network")},
                                 {"errKey", "job.driveRefused"}, {"errArgs", {"no network"}}, {"errDetail", "detail"},
                                 {"progress", 0.25},  {"win", true},      {"me", 3},
                                 {"opp", 1},          {"oppChar", "JIN"}, {"myChar", "KAZUYA"},
                                 {"at", at},          {"len", 60},        {"canRetry", true},
                                 {"driveId", "1AbC"}, {"adopted", false}, {"ranked", true},
                                 {"thumb", true},     {"clip", ""}};
    EXPECT_EQ(jobs[0], want);
}

TEST(Snapshot, Logs) {
    TempDir dir;
    auto app = newApp(dir);
    std::vector<std::string> lines;
    for (int i = 1; i <= 41; ++i) lines.push_back("line " + std::to_string(i));
    // The log is emptied first, so that lines the app may have written while being built do not
    // count. An empty log is null, like an empty job list.
    test::setLogs(*app, {});
    EXPECT_TRUE(app->Snapshot()["logs"].is_null());
    test::setLogs(*app, {lines.begin(), lines.begin() + 3});
    EXPECT_EQ(app->Snapshot()["logs"], nlohmann::json({"line 1", "line 2", "line 3"}));
    test::setLogs(*app, lines);
    EXPECT_EQ(app->Snapshot()["logs"], nlohmann::json(std::vector<std::string>(lines.begin() + 1, lines.end())));
}

// The members about the encoder (encoder, fallback, pending, using) appear only once the tools are
// known; before that a reader finds just the five about readiness and download.
TEST(Snapshot, FFmpegMembers) {
    TempDir dir;
    auto app = newApp(dir);
    auto ff = app->Snapshot()["ffmpeg"];
    EXPECT_EQ(keys(ff), (std::vector<std::string>{"done", "downloading", "error", "ready", "total"}));
    EXPECT_EQ(ff["ready"], false);
    test::setTools(*app, toolsWith("libx264"));
    ff = app->Snapshot()["ffmpeg"];
    EXPECT_EQ(keys(ff), (std::vector<std::string>{"done", "downloading", "encoder", "error", "fallback", "pending",
                                                  "ready", "total", "using"}));
    EXPECT_EQ(ff["encoder"], "libx264");
}

// What is in use depends on the choice, the encoder found and a running recording. With "cpu"
// chosen while a recording made for "auto" runs on h264_nvenc, that encoder stays in use and
// pending is true. Once the state is Game, the same leftover enc and encFor are ignored: libx264
// is in use and nothing is pending.
TEST(Snapshot, EncoderState) {
    struct Case {
        const char* name;
        const char* choice;
        const char* found;
        test::RecFields rec;
        // The underscore is there because "using" is a C++ keyword.
        const char* using_;
        const char* fallback;
        bool pending;
    };
    const Case cases[] = {
        {"gpu without a recording", "gpu", "libx264", {}, "libx264", "noGpu", false},
        {"auto without a recording", "auto", "h264_nvenc", {}, "h264_nvenc", "", false},
        {"recording for the choice in force", "gpu", "libx264",
         {.state = core::RecState::Recording, .enc = "libx264", .encFor = "gpu", .fallback = core::EncoderFallback::GpuFailed},
         "libx264", "gpuFailed",
         false},
        {"recording for an earlier choice", "cpu", "h264_nvenc",
         {.state = core::RecState::Recording, .enc = "h264_nvenc", .encFor = "auto"}, "h264_nvenc", "", true},
        {"that recording stopped", "cpu", "h264_nvenc", {.state = core::RecState::Game, .enc = "h264_nvenc", .encFor = "auto"},
         "libx264", "", false},
    };
    for (const Case& c : cases) {
        TempDir dir;
        auto app = newApp(dir);
        // The current configuration is read and changed in one field, so the other settings keep
        // their values.
        auto cfg = app->Config();
        cfg.Encoder = c.choice;
        ASSERT_TRUE(app->SetConfig(cfg));
        test::setTools(*app, toolsWith(c.found));
        test::setRec(*app, c.rec);
        auto ff = app->Snapshot()["ffmpeg"];
        EXPECT_EQ(ff["using"], c.using_) << c.name;
        EXPECT_EQ(ff["fallback"], c.fallback) << c.name;
        EXPECT_EQ(ff["pending"], c.pending) << c.name;
    }
}

TEST(Snapshot, DetectionRoundsHalfAwayFromZero) {
    TempDir dir;
    auto app = newApp(dir);
    detect::Features f;
    // 0.125 is exact in binary, so it is a true tie: 12.5 hundredths become 13, and for the
    // negative value -13. A value such as 0.135 is not stored exactly and would not test the tie.
    f.VS = 0.125;
    f.Rank = -0.125;
    // The two sides tell apart how "hud" is formed: 0.44 comes from the higher value, 0.444,
    // whereas their mean of 0.372 would give 0.37.
    f.HUDLeft = 0.3;
    f.HUDRight = 0.444;
    Access::change(*app, [&](Access::Parts p) { p.frames.lastFeat = f; });
    auto d = app->Snapshot()["detection"];
    EXPECT_DOUBLE_EQ(d["vs"].get<double>(), 0.13);
    EXPECT_DOUBLE_EQ(d["result"].get<double>(), -0.13);
    EXPECT_DOUBLE_EQ(d["hud"].get<double>(), 0.44);
}

// The document grows in steps: error and state are present in each case, buffered is added once
// there is a recorder, and the remaining members only while recording. Starting is reported as an
// empty state.
TEST(Snapshot, Recording) {
    auto recorder = std::make_shared<capture::Recorder>();
    // The newest run holds 3.9 s of picture; its sound and the older run do not count.
    recorder->segs = {{"a", 0, 2, 1, false}, {"b", 10, 12, 2, false}, {"c", 12, 13.9, 2, false}, {"d", 10, 14, 2, true}};
    const std::vector<std::string> base = {"error", "state"};
    std::vector<std::string> buffered = {"buffered", "error", "state"};
    std::vector<std::string> all = {"audio",  "buffered", "encoder", "error",  "frameAge", "hasFrame", "height",
                                    "minimized", "seconds", "source",  "state", "title",    "window"};
    using enum core::RecState;
    struct Case {
        core::RecState set;
        const char* state;
        bool recorder;
        std::vector<std::string> keys;
    };
    const Case cases[] = {
        {Starting, "", false, base},      {Game, "game", false, base},           {Game, "game", true, buffered},
        {Error, "error", true, buffered}, {Recording, "recording", true, all},
    };
    for (const Case& c : cases) {
        TempDir dir;
        auto app = newApp(dir);
        const auto now = std::chrono::steady_clock::now();
        // The clock is pinned to one instant, so the ages worked out from recSince and frameAt are
        // exact however slowly the test runs.
        Access::seams(*app).recClock = [now] { return now; };
        test::setPicture(*app, {.recSince = now - 12700ms, .frameAt = now - 500ms});
        capture::Window w;
        w.W = 1920;
        w.H = 1080;
        w.Title = "TEKKEN 8";
        test::setRec(*app, {.state = c.set, .err = "boom", .enc = "libx264", .src = "src.window",
                              .audio = "audio.game", .win = w, .height = 720});
        if (c.recorder) test::setRecorder(*app, recorder);
        auto r = app->Snapshot()["rec"];
        EXPECT_EQ(keys(r), c.keys) << c.state;
        EXPECT_EQ(r["state"], c.state);
        EXPECT_EQ(r["error"], "boom");
        if (c.recorder) {
            // Segments b and c make 2 + 1.9 = 3.9 s, and the part of a second is cut off, not
            // rounded to 4.
            EXPECT_EQ(r["buffered"], 3) << c.state;
        }
        // Only the Recording case has the full set of members; looking up the values below in the
        // others would find nothing to compare.
        if (c.keys != all) continue;
        EXPECT_EQ(r["window"], "1920\u00d71080");
        EXPECT_EQ(r["height"], 720);
        EXPECT_EQ(r["title"], "TEKKEN 8");
        EXPECT_EQ(r["minimized"], false);
        EXPECT_EQ(r["source"], i18n::T("src.window"));
        EXPECT_EQ(r["audio"], i18n::T("audio.game"));
        EXPECT_EQ(r["encoder"], "libx264");
        // 12.7 s since the start are shown as 12: whole seconds that have passed.
        EXPECT_EQ(r["seconds"], 12);
        EXPECT_DOUBLE_EQ(r["frameAge"].get<double>(), 0.5);
        // Setting frameAt alone does not count as having a frame; no picture was stored here.
        EXPECT_EQ(r["hasFrame"], false);
    }
}

TEST(Snapshot, DevicesAreListedOnceAndKeptAfterAFailedRefresh) {
    TempDir dir;
    auto app = newApp(dir);
    std::atomic<int> calls{0};
    std::atomic<bool> fail{false};
    // The first flag marks a video device and the second an audio device, so Card must appear in
    // both lists.
    std::vector<capture::Device> devices = {{"Card", true, true, "", ""}, {"Cam", true, false, "", ""},
                                            {"Mic", false, true, "", ""}};
    Access::seams(*app).listDevices = [&](const base::Context&, const std::filesystem::path&)
                                     -> base::Result<std::vector<capture::Device>> {
        ++calls;
        if (fail) return base::fail("no devices today");
        return devices;
    };
    // Without the tools the answer is only that they are not ready, and no listing is tried.
    auto got = app->Devices(false);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->dump(), R"({"ready":false})");
    EXPECT_EQ(calls, 0);

    test::setTools(*app, toolsWith("libx264"));
    // The answers are compared as text, which also fixes the order of the members: ready, video,
    // audio.
    const std::string want = R"({"ready":true,"video":["Card","Cam"],"audio":["Card","Mic"]})";
    for (int i = 0; i < 2; ++i) {
        got = app->Devices(false);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->dump(), want);
    }
    EXPECT_EQ(calls, 1);

    fail = true;
    // Passing true asks for a new listing even though one is kept. Its failure is returned to this
    // caller but does not replace the kept list, which the next call with false still answers.
    got = app->Devices(true);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, i18n::T("card.listFailed", "no devices today"));
    got = app->Devices(false);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->dump(), want);
    // Two listings so far: the first one and the failed refresh. The call in between the checks
    // came from the kept list.
    EXPECT_EQ(calls, 2);

    // An empty listing is kept as well and written as empty lists.
    fail = false;
    devices.clear();
    got = app->Devices(true);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->dump(), R"({"ready":true,"video":[],"audio":[]})");
    got = app->Devices(false);
    // Still three: an empty kept list is not mistaken for one that was never made, which would
    // list again.
    EXPECT_EQ(calls, 3);
}

TEST(Snapshot, PreviewIsMadeOncePerKeptFrame) {
    TempDir dir;
    auto app = newApp(dir);
    // Before a first frame there is no picture, and the answer is empty instead of an error.
    EXPECT_TRUE(app->Preview().empty());

    std::vector<std::uint8_t> grey(detect::kFrameBytes, 90), light(detect::kFrameBytes, 200);
    Access::handleFrame(*app, grey, 0);
    auto first = app->Preview();
    // An assertion that ends the test, since the next lines index the first two bytes, the start
    // marker of a JPEG.
    ASSERT_GT(first.size(), 2u);
    EXPECT_EQ(first[0], 0xFF);
    EXPECT_EQ(first[1], 0xD8);
    EXPECT_EQ(jpegSize(first), std::make_pair(480, 270));

    // A changed picture that no frame handling kept: the cached JPEG is answered, not a new one.
    Access::change(*app, [&](Access::Parts p) { p.frames.lastFrame = light; });
    EXPECT_EQ(app->Preview(), first);

    // Frame handling keeps a new frame a second later and the next preview shows it.
    Access::handleFrame(*app, light, 1);
    auto second = app->Preview();
    EXPECT_EQ(jpegSize(second), std::make_pair(480, 270));
    // The two flat pictures differ in brightness, so their JPEGs must differ; equal bytes would
    // mean the old preview was still being answered.
    EXPECT_NE(second, first);
    EXPECT_EQ(app->Preview(), second);
}

// The document is read over HTTP here because the order of members is a matter of the text sent,
// which the other tests, looking members up by name, do not see.
TEST(Snapshot, ServedMembersInOrder) {
    test::ServedApp s;
    test::setJobs(*s.app, {job("1", kBase)});
    s.app->logf("hello");
    auto r = s.client().Get("/api/state");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    // ordered_json keeps the order of the text; the plain json type sorts its keys and would hide
    // a change of order.
    auto state = nlohmann::ordered_json::parse(r->body);
    std::vector<std::string> order;
    for (const auto& [k, v] : state.items()) order.push_back(k);
    EXPECT_EQ(order, (std::vector<std::string>{"version", "phase", "ffmpeg", "google", "live", "jobs", "logs",
                                               "config", "detection", "clips", "site", "rec", "folder", "admin", "references", "startAtSignIn", "system"}));
    EXPECT_EQ(state["jobs"].size(), 1u);
    // Only the number of settings is fixed here, so adding or removing one in the served
    // configuration means changing this count.
    EXPECT_EQ(state["config"].size(), 8u);
}
