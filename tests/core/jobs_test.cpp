// Match jobs: the cut through the real recorder and ffmpeg (skipped where there is none), the JSON
// of a job and of "jobs.json", the repairs after a restart, the newest-60 rule and retries.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "base/format.hpp"
#include "base/paths.hpp"
#include "capture/segment_store.hpp"
#include "capture/tools.hpp"
#include "core/app.hpp"
#include "core/jobs.hpp"
#include "i18n/i18n.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "support/app_access.hpp"
#include "support/app_state.hpp"
#include "support/temp_dir.hpp"

using namespace pelorin;
using namespace std::chrono_literals;
using core::App;
using core::Job;
using core::WallTime;
using test::readFile;
using test::TempDir;
using test::writeFile;
namespace fs = std::filesystem;
using Access = App::TestAccess;

namespace {

std::shared_ptr<App> newApp(const TempDir& dir) {
    auto dirs = core::makeDirs(dir / "roam", dir / "local");
    EXPECT_TRUE(dirs);
    return App::New(base::Context(), *dirs, "", "");
}

detect::Match match(double start, double resultAt, std::vector<double> roundStarts = {}) {
    detect::Match m;
    m.Start = start;
    m.ResultAt = resultAt;
    m.RoundStarts = std::move(roundStarts);
    m.Win = true;
    m.MeRounds = 3;
    m.OppRounds = 1;
    m.OppChar = "KAZUYA";
    m.Rounds = {{start + 30, "me"}, {start + 60, "opp"}};
    return m;
}

WallTime at(std::int64_t ns) { return WallTime(std::chrono::nanoseconds(ns)); }

Job job(std::string id, std::string status, std::string clip = "") {
    Job j;
    j.ID = std::move(id);
    j.Match = match(100, 300, {130});
    j.StartWall = at(1714564800123456789);
    j.Status = *core::parseStatus(status);
    j.ClipPath = clip;
    j.Created = at(1714565000000000000);
    return j;
}

template <class F>
bool waitUntil(F pred, std::chrono::seconds limit = 120s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Seven 2-second picture segments "<prefix>_00000N.ts" in dir; false when ffmpeg fails.
bool makeSegments(const fs::path& ffmpeg, const fs::path& dir, const std::string& prefix) {
    fs::create_directories(dir);
    auto made = platform::run({base::utf8(ffmpeg), "-v", "error", "-f", "lavfi", "-i", "testsrc2=s=320x180:r=30", "-t",
                               "14", "-c:v", "libx264", "-preset", "ultrafast", "-g", "30", "-force_key_frames",
                               "expr:eq(mod(n,60),0)", "-f", "segment", "-segment_time", "2", "-segment_format", "mpegts",
                               base::utf8(dir / (prefix + "_%06d.ts"))},
                              120s);
    return made.ok() && made->exitCode == 0;
}

bool loggedLine(const App& app, const std::string& text) {
    for (const auto& l : app.Logs()) {
        if (l.size() > 9 && l.substr(9) == text) return true;
    }
    return false;
}

}  // namespace

TEST(Jobs, ClipRange) {
    struct Case {
        std::vector<double> roundStarts;
        double from, to;
    } cases[] = {
        {{130, 170}, 118, 302.5},  // 12 s before the first round
        {{101}, 99, 302.5},        // never more than 1 s before the start
        {{}, 99, 302.5},
    };
    for (const auto& c : cases) {
        auto [from, to] = core::clipRange(match(100, 300, c.roundStarts));
        EXPECT_DOUBLE_EQ(from, c.from);
        EXPECT_DOUBLE_EQ(to, c.to);
    }
}

TEST(Jobs, ThumbnailNearestToAThirdOfTheMatch) {
    struct Case {
        std::vector<double> times;
        std::optional<std::size_t> want;
    } cases[] = {
        {{90, 150, 168, 175}, 2},  // target 170; 90 lies before the match
        {{90, 310}, std::nullopt}, // none inside
        {{}, std::nullopt},
        {{165, 175}, 0},           // equal distance: the earlier
        {{100, 300}, 0},           // the ends count
        {{300}, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(core::thumbFor(c.times, match(100, 300)), c.want);
}

TEST(Jobs, JSONKeysAndOmittedEmptyOnes) {
    Job bare = job("1714565000000000000", "saving");
    auto j = core::toJSON(bare);
    std::vector<std::string> keys;
    for (auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "match", "startWall", "status", "progress", "clipLen", "clipBase",
                                               "fps", "created"}));

    Job full = bare;
    full.Err = "e";
    full.ClipPath = fs::path("clips") / "x.mp4";
    full.DriveID = "d1";
    full.UploadSession = "https://www.googleapis.com/upload/drive/v3/files?uploadType=resumable&upload_id=u1";
    full.Thumb = {0xFF, 0xD8, 0xFF};
    full.Progress = 0.5;
    full.ClipLen = 184.5;
    full.ClipBase = 117;
    j = core::toJSON(full);
    keys.clear();
    for (auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "match", "startWall", "status", "err", "progress", "clipPath",
                                               "clipLen", "clipBase", "driveId", "uploadSession", "thumb", "fps",
                                               "created"}));
    EXPECT_EQ(j["thumb"], "/9j/");
    EXPECT_EQ(j["match"]["oppChar"], "KAZUYA");
    EXPECT_EQ(j["match"]["roundStarts"], nlohmann::ordered_json::array({130.0}));
    EXPECT_EQ(j["clipPath"], base::utf8(full.ClipPath));

    // Read back: the same job, also through the file's text.
    auto back = core::jobFromJSON(nlohmann::json::parse(j.dump()));
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(*back, full);
    auto list = core::parseJobs(core::jobsText({std::make_shared<Job>(full), std::make_shared<Job>(bare)}));
    ASSERT_TRUE(list.ok()) << list.error().message;
    EXPECT_EQ(*list, (std::vector<Job>{full, bare}));
}

TEST(Jobs, TimesAreRFC3339WithTheLocalOffset) {
    // Read: fractions of up to nine digits, "Z" or an offset.
    struct Read {
        const char* text;
        std::optional<std::int64_t> ns;
    } reads[] = {
        {"2024-05-01T12:00:00Z", 1714564800000000000},
        {"2024-05-01T12:00:00.5Z", 1714564800500000000},
        {"2024-05-01T12:00:00.123456789Z", 1714564800123456789},
        {"2024-05-01T21:00:00.1+09:00", 1714564800100000000},
        {"2024-05-01T06:30:00-05:30", 1714564800000000000},
        {"2024-05-01T12:00:00", std::nullopt},
        {"2024-05-01 12:00:00Z", std::nullopt},
        {"2024-05-01T12:00:00.Z", std::nullopt},
        {"2024-05-01T12:00:00.1234567891Z", std::nullopt},
        {"2024-02-30T12:00:00Z", std::nullopt},
        {"2024-05-01T24:00:00Z", std::nullopt},
        {"2024-05-01T12:00:00+0900", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& r : reads) {
        auto t = core::parseTime(r.text);
        EXPECT_EQ(t.has_value(), r.ns.has_value()) << r.text;
        if (t && r.ns) {
            EXPECT_EQ(t->time_since_epoch().count(), *r.ns) << r.text;
        }
    }
    // Written: the local date and time, trailing zeros of the fraction dropped, then the zone.
    struct Write {
        std::int64_t ns;
        const char* fraction;
    } writes[] = {
        {1714564800000000000, ""},
        {1714564800500000000, ".5"},
        {1714564800123456789, ".123456789"},
        {1714564800000001000, ".000001"},
        {946684799999999999, ".999999999"},
    };
    for (const auto& w : writes) {
        std::string text = core::formatTime(at(w.ns));
        auto l = platform::localTime(std::chrono::system_clock::time_point(
            std::chrono::floor<std::chrono::seconds>(at(w.ns)).time_since_epoch()));
        std::string head = base::format("%04d-%02d-%02dT%02d:%02d:%02d", l.year, l.month, l.day, l.hour, l.minute,
                                        l.second) + w.fraction;
        EXPECT_EQ(text.substr(0, head.size()), head);
        std::string zone = text.substr(head.size());
        EXPECT_TRUE(zone == "Z" || (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':')) << text;
        auto back = core::parseTime(text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(back->time_since_epoch().count(), w.ns) << text;
    }
}

TEST(Jobs, FilesThatAreNotJobListsAreRejected) {
    for (const char* text : {"", "{}", "[1]", "[{\"startWall\":\"yesterday\"}]", "[{\"thumb\":\"!!!!\"}]",
                             "[{\"progress\":\"half\"}]", "[{\"match\":{\"start\":1}}]", "[{\"id\":\"1\"}"})
        EXPECT_FALSE(core::parseJobs(text).ok()) << text;
    auto none = core::parseJobs("null");
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
}

TEST(Jobs, StatusTexts) {
    const std::pair<core::JobStatus, const char*> texts[] = {
        {core::JobStatus::Saving, "saving"}, {core::JobStatus::Encoding, "encoding"},
        {core::JobStatus::Queued, "queued"}, {core::JobStatus::Waiting, "waiting"}, {core::JobStatus::Uploading, "uploading"},
        {core::JobStatus::Done, "done"}, {core::JobStatus::Error, "error"},
    };
    for (const auto& [status, text] : texts) {
        EXPECT_EQ(core::statusText(status), text);
        EXPECT_EQ(core::parseStatus(text), status) << text;
    }
    EXPECT_FALSE(core::parseStatus(""));
    EXPECT_FALSE(core::parseStatus("Done"));
    // A status this program does not know (or none) keeps its job, and is written back as it was.
    for (const char* text : {"paused", ""}) {
        auto job = core::jobFromJSON(nlohmann::json{{"id", "1"}, {"status", text}});
        ASSERT_TRUE(job.ok()) << text;
        EXPECT_EQ(job->Status, core::JobStatus::Unknown);
        EXPECT_EQ(core::toJSON(*job)["status"], text);
    }
}

// The jobs under way when the program ended are repaired at the next start; the file written
// again then holds the same jobs with only those changes.
TEST(Jobs, RestartKeepsTheJobsAndRepairsThoseUnderWay) {
    i18n::Set("en");
    TempDir dir;
    struct Case {
        const char* status;
        const char* after;
        std::string err;
    } cases[] = {
        {"saving", "error", "Not saved because the app was closed"},
        {"encoding", "waiting", ""},
        {"queued", "waiting", ""},
        {"uploading", "waiting", "earlier"},
        {"waiting", "waiting", "earlier"},
        {"done", "done", "earlier"},
        {"error", "error", "earlier"},
    };
    std::vector<Job> before, want;
    int n = 0;
    for (const auto& c : cases) {
        Job j = job(std::to_string(++n), c.status, "c.mp4");
        j.Err = c.err.empty() ? "" : "earlier";
        j.Thumb = {1, 2, 3, std::uint8_t(n)};
        j.Progress = 0.25;
        j.UploadSession = "s" + std::to_string(n);  // an upload under way goes on in its session
        before.push_back(j);
        j.Status = *core::parseStatus(c.after);
        if (std::string_view(c.status) == "saving") core::setError(j, "job.appClosed");
        else j.Err = c.err;
        want.push_back(j);
    }
    {
        auto first = newApp(dir);
        test::setJobs(*first, before);
        Access::saveJobs(*first);
    }
    auto file = dir / "roam" / "Pelorin" / "jobs.json";
#ifndef _WIN32
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
    auto second = newApp(dir);
    EXPECT_EQ(Access::jobs(*second), want);
    Access::saveJobs(*second);
    std::vector<std::shared_ptr<Job>> wantList;
    for (const Job& j : want) wantList.push_back(std::make_shared<Job>(j));
    EXPECT_EQ(readFile(file), core::jobsText(wantList));
    // Compact, oldest first.
    EXPECT_EQ(readFile(file).find('\n'), std::string::npos);
    EXPECT_EQ(readFile(file).rfind("[{\"id\":\"1\",\"match\":", 0), 0u);
}

// A jobs.json that does not read whole keeps what reads: the damaged file is set aside for the next
// save not to replace it, the start says so, and the program goes on with the good entries.
TEST(Jobs, DamagedFileKeepsWhatReadsAndIsSetAside) {
    i18n::Set("en");
    struct Case {
        const char* name;
        std::string text;  // "" for a folder in the file's place
        std::vector<std::string> kept;
    } cases[] = {
        {"one bad entry", R"([{"id":"1","status":"waiting","clipPath":"c.mp4"},{"id":2},{"id":"3","status":"done"}])", {"1", "3"}},
        {"cut in half", R"([{"id":"1","status":"waiting"},{"id":"2","sta)", {}},
        {"not a list", R"({"id":"1"})", {}},
        {"garbage", std::string("\x00\xff\x13garbage", 10), {}},
        {"a folder", "", {}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const fs::path config = dir / "roam" / "Pelorin";
        fs::create_directories(config);
        // A folder where a state file should be fails its read, which must not stop the start.
        if (c.text.empty()) fs::create_directories(config / "jobs.json" / "inside"), fs::create_directories(config / "google.json");
        else writeFile(config / "jobs.json", c.text);

        auto app = newApp(dir);
        std::vector<std::string> ids;
        for (const Job& j : Access::jobs(*app)) ids.push_back(j.ID);
        EXPECT_EQ(ids, c.kept) << c.name;
        std::vector<fs::path> aside;
        for (const auto& e : fs::directory_iterator(config))
            if (e.path().filename().string().rfind("jobs.json.bad-", 0) == 0) aside.push_back(e.path());
        ASSERT_EQ(aside.size(), 1u) << c.name;
        if (c.text.empty()) EXPECT_TRUE(fs::is_directory(aside[0] / "inside")) << c.name;
        else EXPECT_EQ(readFile(aside[0]), c.text) << c.name;
        const std::string line = "The match list jobs.json was damaged (";
        const auto logs = app->Logs();
        EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [&](const std::string& l) {
            return l.find(line) != std::string::npos && l.find(aside[0].filename().string()) != std::string::npos;
        })) << c.name;

        Access::saveJobs(*app);
        auto file = core::parseJobs(readFile(config / "jobs.json"));
        ASSERT_TRUE(file.ok()) << c.name;
        EXPECT_EQ(file->size(), c.kept.size()) << c.name;
    }
}

// A list that cannot be saved stays in memory and is said once, until a save succeeds again.
TEST(Jobs, AFailedSaveIsLoggedOnce) {
    i18n::Set("en");
    TempDir dir;
    auto app = newApp(dir);
    test::setJobs(*app, {job("1", "waiting")});
    const fs::path file = dir / "roam" / "Pelorin" / "jobs.json";
    auto failures = [&] {
        const auto logs = app->Logs();
        return std::count_if(logs.begin(), logs.end(),
                             [](const std::string& l) { return l.find("Could not save the match list jobs.json") != std::string::npos; });
    };
    fs::create_directories(file / "inside");
    Access::saveJobs(*app);
    Access::saveJobs(*app);
    EXPECT_EQ(failures(), 1);
    fs::remove_all(file);
    Access::saveJobs(*app);
    EXPECT_TRUE(core::parseJobs(readFile(file)).ok());
    fs::remove(file);
    fs::create_directories(file / "inside");
    Access::saveJobs(*app);
    EXPECT_EQ(failures(), 2);
    EXPECT_EQ(Access::jobs(*app).size(), 1u);
}

// Saving keeps the newest 60 done jobs and every job that is not done, however many: a player
// offline for a long evening loses no upload.
TEST(Jobs, SaveKeepsEveryUnfinishedJobAndTheNewest60Done) {
    TempDir dir;
    auto app = newApp(dir);
    std::vector<Job> list;
    // Odd: waiting (100); even: done (80), but every tenth an error (20).
    for (int i = 1; i <= 200; ++i) list.push_back(job(std::to_string(i), i % 2 ? "waiting" : i % 10 ? "done" : "error"));
    test::setJobs(*app, list);
    Access::saveJobs(*app);
    auto kept = Access::jobs(*app);
    std::size_t done = 0, waiting = 0, error = 0;
    for (const Job& j : kept) {
        done += j.Status == core::JobStatus::Done;
        waiting += j.Status == core::JobStatus::Waiting;
        error += j.Status == core::JobStatus::Error;
    }
    EXPECT_EQ(done, 60u);
    EXPECT_EQ(waiting, 100u);
    EXPECT_EQ(error, 20u);
    // The done ones dropped are the oldest; the order stays.
    auto firstDone = std::find_if(kept.begin(), kept.end(), [](const Job& j) { return j.Status == core::JobStatus::Done; });
    EXPECT_EQ(firstDone->ID, "52");
    EXPECT_TRUE(std::is_sorted(kept.begin(), kept.end(), [](const Job& a, const Job& b) { return std::stoi(a.ID) < std::stoi(b.ID); }));
    auto file = core::parseJobs(readFile(dir / "roam" / "Pelorin" / "jobs.json"));
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(*file, kept);
}

TEST(Jobs, RetryQueuesOnlyFailedOrWaitingJobsWithAClip) {
    struct Case {
        const char* status;
        const char* clip;
        bool queued;
    } cases[] = {
        {"error", "c.mp4", true}, {"waiting", "c.mp4", true}, {"done", "c.mp4", false},
        {"uploading", "c.mp4", false}, {"encoding", "c.mp4", false}, {"saving", "c.mp4", false},
        {"error", "", false},     {"waiting", "", false},
    };
    TempDir dir;
    auto app = newApp(dir);
    for (const auto& c : cases) {
        Job j = job("7", c.status, c.clip);
        j.Err = "why";
        test::setJobs(*app, {job("6", "error", "other.mp4"), j});
        app->Retry("7");
        auto q = Access::nextQueued(*app, 0ms);
        EXPECT_EQ(q.has_value(), c.queued) << c.status << " " << c.clip;
        Job now = Access::jobs(*app)[1];
        if (c.queued) {
            EXPECT_EQ(q->ID, "7");
            EXPECT_EQ(now.Status, core::JobStatus::Queued);
            EXPECT_EQ(now.Err, "");
        } else {
            EXPECT_EQ(now, j);
        }
        EXPECT_EQ(Access::jobs(*app)[0].Status, core::JobStatus::Error);
    }
    // An unknown id, and of two jobs with the same id the last one that qualifies.
    test::setJobs(*app, {job("8", "error", "a.mp4"), job("8", "waiting", "b.mp4"), job("8", "done", "c.mp4")});
    app->Retry("9");
    EXPECT_FALSE(Access::nextQueued(*app, 0ms));
    app->Retry("8");
    auto q = Access::nextQueued(*app, 0ms);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->ClipPath, fs::path("b.mp4"));
    EXPECT_EQ(Access::jobs(*app)[0].Status, core::JobStatus::Error);
}

TEST(Jobs, NothingRecordingIsAnError) {
    i18n::Set("en");
    TempDir dir;
    auto app = newApp(dir);
    Access::change(*app, [](Access::Parts p) { p.frames.thumbs = {{150, {1}}}; });
    auto m = match(100, 300);
    m.OppChar = "";
    m.Win = false;
    m.MeRounds = 1;
    m.OppRounds = 3;
    Access::onMatch(*app, m);
    auto jobs = Access::jobs(*app);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].Status, core::JobStatus::Error);
    EXPECT_EQ(jobs[0].Err, "Recording was not running");
    EXPECT_EQ(jobs[0].Thumb, (std::vector<std::uint8_t>{1}));
    EXPECT_TRUE(Access::frames(*app).thumbs.empty());
    EXPECT_TRUE(loggedLine(*app, "Match found: vs unknown opponent, loss 1-3"));
    EXPECT_FALSE(Access::busy(*app));
    // The file holds the job as it was created.
    auto file = core::parseJobs(readFile(dir / "roam" / "Pelorin" / "jobs.json"));
    ASSERT_TRUE(file.ok());
    ASSERT_EQ(file->size(), 1u);
    EXPECT_EQ((*file)[0].Status, core::JobStatus::Saving);
}

TEST(Jobs, FailedCutIsAnErrorAndReleasesTheSegments) {
    i18n::Set("en");
    TempDir dir;
    auto app = newApp(dir);
    auto store = capture::NewRecorder(dir / "rec", "", "", 480);
    ASSERT_TRUE(store.ok());
    std::shared_ptr<capture::Recorder> r = std::move(*store);
    test::setRecorder(*app, r);
    Access::onMatch(*app, match(100, 300));
    ASSERT_TRUE(waitUntil([&] { return Access::jobs(*app)[0].Status == core::JobStatus::Error; }));
    auto j = Access::jobs(*app)[0];
    EXPECT_FALSE(j.Err.empty());
    EXPECT_TRUE(j.ClipPath.empty());
    EXPECT_TRUE(waitUntil([&] { return loggedLine(*app, "Could not save: " + j.Err); }));
    EXPECT_TRUE(waitUntil([&] {
        std::lock_guard lock(r->mu);
        return r->holds.empty();
    }));
    EXPECT_FALSE(Access::nextQueued(*app, 0ms));
    EXPECT_TRUE(waitUntil([&] {
        auto file = core::parseJobs(readFile(dir / "roam" / "Pelorin" / "jobs.json"));
        return file.ok() && file->size() == 1 && (*file)[0].Status == core::JobStatus::Error;
    }));
}

// A match through the real recorder: its span is held while the cut waits for the last segments,
// the clip is cut from them and the job goes to the upload queue with the hold released.
TEST(Jobs, MatchIsHeldCutAndQueued) {
    PL_NEED_FFMPEG(ffmpeg, ffprobe);
    i18n::Set("en");
    TempDir dir;
    auto app = newApp(dir);
    auto store = capture::NewRecorder(dir / "rec", ffmpeg, ffprobe, 480);
    ASSERT_TRUE(store.ok());
    std::shared_ptr<capture::Recorder> r = std::move(*store);
    r->CutWait = 300s;
    // Seven 2-second segments from app-clock 10 on; the run is still live.
    auto made = platform::run({base::utf8(ffmpeg), "-v", "error", "-f", "lavfi", "-i", "testsrc2=s=320x180:r=30", "-t",
                               "14", "-c:v", "libx264", "-preset", "ultrafast", "-g", "30", "-force_key_frames",
                               "expr:eq(mod(n,60),0)", "-f", "segment", "-segment_time", "2", "-segment_format", "mpegts",
                               base::utf8(r->Dir / "f1_%06d.ts")},
                              120s);
    ASSERT_TRUE(made.ok() && made->exitCode == 0);
    auto index = [&](int i) { r->addSegment(r->Dir / base::format("f1_%06d.ts", i), 1, false, 10 + 2 * i, 12 + 2 * i); };
    {
        std::lock_guard lock(r->mu);
        r->live.insert(1);
    }
    for (int i = 0; i < 4; ++i) index(i);
    test::setRecorder(*app, r);
    Access::change(*app, [](Access::Parts p) { p.frames.thumbs = {{5, {5}}, {14, {14}}, {15, {15}}, {19, {19}}, {21, {21}}}; });

    // Start 12, result at 20, first round at 13: the span is 11 to 22.5; the thumbnail nearest 14.8.
    auto m = match(12, 20, {13});
    auto t0Wall = Access::t0Wall(*app);
    auto before = std::chrono::system_clock::now();
    Access::onMatch(*app, m);
    auto after = std::chrono::system_clock::now();
    {
        std::lock_guard lock(r->mu);
        ASSERT_EQ(r->holds.size(), 1u);
        EXPECT_EQ(r->holds.begin()->second, (std::pair<double, double>{11, 22.5}));
    }
    ASSERT_EQ(Access::jobs(*app).size(), 1u);
    Job j = Access::jobs(*app)[0];
    EXPECT_TRUE(j.Status == core::JobStatus::Saving || j.Status == core::JobStatus::Encoding);
    EXPECT_EQ(j.Match, m);
    EXPECT_EQ(j.Thumb, (std::vector<std::uint8_t>{15}));
    EXPECT_TRUE(Access::frames(*app).thumbs.empty());
    EXPECT_EQ(j.FPS, 60);
    EXPECT_GE(j.Created, std::chrono::time_point_cast<std::chrono::nanoseconds>(before));
    EXPECT_LE(j.Created, std::chrono::time_point_cast<std::chrono::nanoseconds>(after));
    EXPECT_EQ(j.ID, std::to_string(j.Created.time_since_epoch().count()));
    EXPECT_EQ(j.StartWall, std::chrono::time_point_cast<std::chrono::nanoseconds>(t0Wall) + 12s);
    EXPECT_TRUE(loggedLine(*app, "Match found: vs KAZUYA, win 3-1"));

    // The cut waits for the span's end; meanwhile the job is being cut and the watchdogs hold back.
    ASSERT_TRUE(waitUntil([&] { return Access::jobs(*app)[0].Status == core::JobStatus::Encoding; }));
    EXPECT_TRUE(Access::busy(*app));
    EXPECT_FALSE(Access::nextQueued(*app, 300ms));
    {
        std::lock_guard lock(r->mu);
        EXPECT_EQ(r->holds.size(), 1u);
    }
    for (int i = 4; i < 7; ++i) index(i);

    auto q = Access::nextQueued(*app, 300s);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->ID, j.ID);
    // Cut and in the upload queue: it no longer holds back a restart of the recording.
    EXPECT_EQ(q->Status, core::JobStatus::Queued);
    EXPECT_FALSE(Access::busy(*app));
    EXPECT_EQ(q->ClipPath, app->Dirs.Data / "clips" / (j.ID + ".mp4"));
    ASSERT_TRUE(fs::is_regular_file(q->ClipPath));
    // The segments overlapping the span, 10 to 24.
    EXPECT_NEAR(q->ClipLen, 14, 0.1);
    EXPECT_NEAR(q->ClipBase, 10, 0.1);
    base::Context ctx;
    auto probed = r->probe(ctx, q->ClipPath);
    ASSERT_TRUE(probed.ok());
    EXPECT_NEAR(probed->second, q->ClipLen, 0.1);
    {
        std::lock_guard lock(r->mu);
        EXPECT_TRUE(r->holds.empty());
    }
    EXPECT_TRUE(loggedLine(*app, "Match video created (14 s)"));
    auto file = core::parseJobs(readFile(dir / "roam" / "Pelorin" / "jobs.json"));
    ASSERT_TRUE(file.ok());
    ASSERT_EQ(file->size(), 1u);
    EXPECT_EQ((*file)[0], *q);
}

// A kill while a clip was being cut, or a cut that failed, leaves the match's footage in the rolling
// recording's folder: the next start keeps what those jobs need, cuts it on its own clock and
// queues the clips; a job whose footage is gone says so and holds nothing.
TEST(Jobs, FootageOfInterruptedAndFailedCutsIsCutAtTheNextStart) {
    PL_NEED_FFMPEG(ffmpeg, ffprobe);
    i18n::Set("en");
    TempDir dir;
    auto dirs = core::makeDirs(dir / "roam", dir / "local");
    ASSERT_TRUE(dirs);
    const fs::path rec = dirs->Data / "rec";
    // The earlier start began two hours ago; its run 1 recorded app-clock 10 to 24.
    ASSERT_TRUE(makeSegments(ffmpeg, rec, "s001"));
    std::string list;
    for (int i = 0; i < 7; ++i) list += base::format("s001_%06d.ts,%d.000000,%d.000000\n", i, i ? 2 * i : 0, 2 * i + 2);
    writeFile(rec / "s001.csv", list);
    const auto t0Before = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() - 2h);
    writeFile(rec / "s001.clock",
              base::format("picture %.6f\n", std::chrono::duration<double>(t0Before.time_since_epoch()).count() + 10));
    writeFile(rec / "s002_000000.ts", "an unneeded run");

    auto held = [&](std::string id, core::JobStatus status, detect::Match m) {
        Job j = job(std::move(id), "saving");
        j.Status = status;
        j.StartWall = t0Before + std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(m.Start));
        j.Match = std::move(m);
        j.HoldsFootage = true;
        return std::make_shared<Job>(j);
    };
    std::vector<std::shared_ptr<Job>> before = {
        held("cut short", core::JobStatus::Encoding, match(12, 20, {13})),  // 11 to 22.5
        held("failed", core::JobStatus::Error, match(14, 18, {15})),        // 13 to 20.5
        held("gone", core::JobStatus::Saving, match(500, 600)),
    };
    before[1]->Err = "No space left on device";
    writeFile(dirs->Config / "jobs.json", core::jobsText(before));

    auto app = App::New(base::Context(), *dirs, "", "");
    auto status = [&](std::size_t i) { return Access::jobs(*app)[i].Status; };
    // Until the recording is ready, the interrupted ones wait to be saved and the failure stays on show.
    EXPECT_EQ(status(0), core::JobStatus::Saving);
    EXPECT_EQ(status(1), core::JobStatus::Error);
    EXPECT_EQ(status(2), core::JobStatus::Saving);

    auto carried = Access::carriedFootage(*app);
    auto made = capture::NewRecorder(rec, ffmpeg, ffprobe, 480, carried);
    ASSERT_TRUE(made.ok());
    std::shared_ptr<capture::Recorder> r = std::move(*made);
    r->CutWait = 1s;  // the gone one's cut waits this long for a run that might bring its span
    EXPECT_FALSE(fs::exists(rec / "s002_000000.ts"));
    test::setRecorder(*app, r);
    Access::cutCarried(*app, r);

    std::map<std::string, Job> queued;
    for (int i = 0; i < 2; ++i) {
        auto q = Access::nextQueued(*app, 300s);
        ASSERT_TRUE(q);
        queued[q->ID] = *q;
    }
    // The clips cover the segments of each span; their base is on the match's own clock.
    ASSERT_EQ(queued.count("cut short"), 1u);
    EXPECT_NEAR(queued["cut short"].ClipLen, 14, 0.1);
    EXPECT_NEAR(queued["cut short"].ClipBase, 10, 0.1);
    ASSERT_EQ(queued.count("failed"), 1u);
    EXPECT_NEAR(queued["failed"].ClipLen, 10, 0.1);
    EXPECT_NEAR(queued["failed"].ClipBase, 12, 0.1);
    for (auto& [id, j] : queued) {
        EXPECT_TRUE(fs::is_regular_file(j.ClipPath)) << id;
        EXPECT_FALSE(j.HoldsFootage) << id;
        EXPECT_TRUE(j.Err.empty()) << id;
    }
    ASSERT_TRUE(waitUntil([&] { return status(2) == core::JobStatus::Error; }));
    EXPECT_EQ(Access::jobs(*app)[2].Err, "The recording of this match is no longer available");
    EXPECT_FALSE(Access::jobs(*app)[2].HoldsFootage);
    EXPECT_TRUE(waitUntil([&] {
        std::lock_guard lock(r->mu);
        return r->holds.empty();
    }));
    EXPECT_FALSE(app->Snapshot()["jobs"][0]["canRetry"].get<bool>());
}

// A cut that fails keeps its footage held: the page offers Retry, which cuts it again.
TEST(Jobs, AFailedCutKeepsItsFootageForRetry) {
    PL_NEED_FFMPEG(ffmpeg, ffprobe);
    i18n::Set("en");
    TempDir dir;
    auto app = newApp(dir);
    // An ffmpeg that cannot run, as a cut fails on a full disk.
    auto store = capture::NewRecorder(dir / "rec", dir / "no-ffmpeg", ffprobe, 480);
    ASSERT_TRUE(store.ok());
    std::shared_ptr<capture::Recorder> r = std::move(*store);
    ASSERT_TRUE(makeSegments(ffmpeg, r->Dir, "f1"));
    for (int i = 0; i < 7; ++i) r->addSegment(r->Dir / base::format("f1_%06d.ts", i), 1, false, 10 + 2 * i, 12 + 2 * i);
    test::setRecorder(*app, r);
    Access::onMatch(*app, match(12, 20, {13}));
    ASSERT_TRUE(waitUntil([&] { return Access::jobs(*app)[0].Status == core::JobStatus::Error; }));
    Job failed = Access::jobs(*app)[0];
    EXPECT_TRUE(failed.HoldsFootage);
    EXPECT_TRUE(failed.ClipPath.empty());
    {
        std::lock_guard lock(r->mu);
        EXPECT_EQ(r->holds.size(), 1u);
    }
    EXPECT_TRUE(app->Snapshot()["jobs"][0]["canRetry"].get<bool>());
    // Saved as holding its footage, for the next start.
    EXPECT_TRUE(waitUntil([&] {
        auto file = core::parseJobs(readFile(dir / "roam" / "Pelorin" / "jobs.json"));
        return file.ok() && file->size() == 1 && (*file)[0].Status == core::JobStatus::Error && (*file)[0].HoldsFootage;
    }));
    // Pruning does not take it.
    r->addSegment(r->Dir / "late.ts", 2, false, 1000, 1002);
    {
        std::lock_guard lock(r->mu);
        EXPECT_EQ(r->segs.size(), 8u);
    }

    r->FFmpeg = ffmpeg;
    app->Retry(failed.ID);
    auto q = Access::nextQueued(*app, 300s);
    ASSERT_TRUE(q);
    EXPECT_NEAR(q->ClipLen, 14, 0.1);
    EXPECT_FALSE(q->HoldsFootage);
    EXPECT_TRUE(q->Err.empty());
    std::lock_guard lock(r->mu);
    EXPECT_TRUE(r->holds.empty());
}

// Clips that no job names (the list lost to a damaged file) become jobs waiting to upload, with what
// the clip tells; clips a job names, clips that do not read and other files stay as they are.
TEST(Jobs, ClipsNoJobNamesAreAdopted) {
    PL_NEED_FFMPEG(ffmpeg, ffprobe);
    i18n::Set("en");
    TempDir dir;
    auto app = newApp(dir);
    const fs::path clips = app->Dirs.Data / "clips";
    fs::create_directories(clips);
    auto made = platform::run({base::utf8(ffmpeg), "-v", "error", "-f", "lavfi", "-i", "testsrc2=s=320x180:r=30", "-t",
                               "3", "-c:v", "libx264", "-preset", "ultrafast", base::utf8(clips / "1700000000000000000.mp4")},
                              120s);
    ASSERT_TRUE(made.ok() && made->exitCode == 0);
    for (auto name : {"1700000000000000001.mp4", "1700000000000000002.mp4", "my match.mp4", "1700000000000000004.mp4.full.mp4",
                      "99999999999999999999.mp4"})
        fs::copy_file(clips / "1700000000000000000.mp4", clips / name);
    writeFile(clips / "1700000000000000003.mp4", "a join cut short");
    Job named = job("1", "waiting", base::utf8(clips / "1700000000000000001.mp4"));
    Job cutting = job("1700000000000000002", "encoding");
    test::setJobs(*app, {named, cutting});
    auto store = capture::NewRecorder(dir / "rec", ffmpeg, ffprobe, 480);
    ASSERT_TRUE(store.ok());
    Access::adoptClips(*app, **store);

    auto jobs = Access::jobs(*app);
    ASSERT_EQ(jobs.size(), 3u);
    const Job& a = jobs[0];  // the oldest first
    EXPECT_EQ(a.ID, "1700000000000000000");
    EXPECT_EQ(a.Status, core::JobStatus::Waiting);
    EXPECT_TRUE(a.Adopted);
    EXPECT_EQ(a.ClipPath, clips / "1700000000000000000.mp4");
    EXPECT_NEAR(a.ClipLen, 3, 0.1);
    EXPECT_EQ(a.Created, at(1700000000000000000));
    EXPECT_EQ(a.StartWall, a.Created - std::chrono::duration_cast<std::chrono::nanoseconds>(
                                           std::chrono::duration<double>(a.ClipLen)));
    EXPECT_TRUE(loggedLine(*app, "1 match videos in the clips folder had no entry in the match list; they were added to "
                                 "wait for upload (their results are unknown)."));
    auto file = core::parseJobs(readFile(dir / "roam" / "Pelorin" / "jobs.json"));
    ASSERT_TRUE(file.ok());
    ASSERT_EQ(file->size(), 3u);
    EXPECT_EQ((*file)[0], a);
    EXPECT_TRUE(app->Snapshot()["jobs"][2]["adopted"].get<bool>());
    EXPECT_TRUE(fs::exists(clips / "1700000000000000003.mp4"));

    // Named now: a second look adopts nothing more.
    Access::adoptClips(*app, **store);
    EXPECT_EQ(Access::jobs(*app).size(), 3u);

    // With 60 done matches kept (older ones trimmed, their clips kept by the setting), a clip older
    // than the oldest of them is a trimmed match's and stays out; a newer one is taken back.
    std::vector<Job> done;
    for (int i = 0; i < 60; ++i) {
        Job d = job(std::to_string(1720000000000000000LL + i), "done");
        d.Created = at(1720000000000000000LL + i);
        done.push_back(d);
    }
    test::setJobs(*app, done);
    fs::copy_file(clips / "1700000000000000000.mp4", clips / "1730000000000000000.mp4");
    Access::adoptClips(*app, **store);
    auto after = Access::jobs(*app);
    ASSERT_EQ(after.size(), 61u);
    EXPECT_EQ(after.back().ID, "1730000000000000000");
}
