// The upload worker and Google sign-in of the program, against the loopback Google and website:
// the Drive metadata, uploads of cut jobs, waiting for a sign-in through the real routes, restarts
// and Drive errors.
#include "core/uploads.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/app.hpp"
#include "core/jobs.hpp"
#include "core/server.hpp"
#include "core/version.hpp"
#include "i18n/i18n.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "support/app_access.hpp"
#include "support/app_state.hpp"
#include "support/fake_google.hpp"
#include "support/temp_dir.hpp"

namespace pelorin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::App;
using core::Job;
using Access = App::TestAccess;

void setEnv(const char* name, const std::string& value) {
#ifdef _WIN32
    _putenv_s(name, value.c_str());
#else
    if (value.empty()) {
        unsetenv(name);
    } else {
        setenv(name, value.c_str(), 1);
    }
#endif
}

template <class F>
bool eventually(F done, std::chrono::seconds limit = 60s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

detect::Match kazuyaMatch() {
    detect::Match m;
    m.Start = 100;
    m.ResultAt = 240;
    m.Win = true;
    m.MeRounds = 3;
    m.OppRounds = 1;
    m.Rounds = {{31.24, "me"}, {64.0, "opp"}, {98.66, "me"}, {131.05, "me"}};
    m.RoundStarts = {12, 40, 75, 110};
    m.MyChar = "JIN";
    m.OppChar = "KAZUYA";
    m.Ranked = true;
    return m;
}

Job baseJob() {
    Job j;
    j.ID = "1765800000123456789";
    j.Match = kazuyaMatch();
    j.StartWall = core::WallTime(std::chrono::sys_days(std::chrono::year(2026) / 3 / 14) + 13h + 5min + 9s + 250ms);
    j.Status = core::JobStatus::Encoding;
    j.ClipLen = 152.24;
    j.ClipBase = 0;
    j.FPS = 60;
    j.Created = j.StartWall;
    return j;
}

// ---- Drive metadata

TEST(DriveProps, Table) {
    const auto base = baseJob();
    const auto local =
        platform::localTime(std::chrono::time_point_cast<std::chrono::system_clock::duration>(base.StartWall));
    char when[32];
    std::snprintf(when, sizeof when, "%04d-%02d-%02d %02d.%02d", local.year, local.month, local.day, local.hour,
                  local.minute);
    const std::string jin3 = "\xe4\xbb\x81";  // 仁, three bytes
    std::string longName;
    for (int i = 0; i < 40; ++i) longName += jin3;  // 120 bytes

    struct Case {
        const char* what;
        std::function<void(Job&)> change;
        std::map<std::string, std::optional<std::string>> want;  // none: the key is absent
        std::string name;
    };
    const std::vector<Case> cases = {
        {"won 3-1 against KAZUYA",
         [](Job&) {},
         {{"pl", "match"}, {"v", "1"}, {"app", core::kVersion}, {"mid", "1765800000123456789"}, {"res", "W"},
          {"sc", "3-1"}, {"seq", "momm"}, {"rk", "31.2,64.0,98.7,131.1"}, {"rs", "12.0,40.0,75.0,110.0"},
          {"me", "JIN"}, {"op", "KAZUYA"}, {"at", "2026-03-14T13:05:09Z"}, {"dur", "152.2"}, {"fps", "60"},
          {"mode", "ranked"}, {"rm", std::nullopt}},
         std::string(when) + " vs KAZUYA (WIN 3-1).mp4"},
        {"no opponent, lost, not ranked",
         [](Job& j) {
             j.Match.OppChar.clear();
             j.Match.Win = false;
             j.Match.MeRounds = 1;
             j.Match.OppRounds = 3;
             j.Match.Ranked = false;
         },
         {{"op", ""}, {"res", "L"}, {"sc", "1-3"}, {"mode", "other"}},
         std::string(when) + " vs UNKNOWN (LOSE 1-3).mp4"},
        {"round starts before the clip left out, at most nine kept",
         [](Job& j) {
             j.ClipBase = 10;
             j.Match.RoundStarts = {5, 9.99, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
             j.Match.Rounds = {{40.04, "opp"}};
         },
         {{"rs", "0.0,1.0,2.0,3.0,4.0,5.0,6.0,7.0,8.0"}, {"rk", "30.0"}, {"seq", "o"}},
         std::string(when) + " vs KAZUYA (WIN 3-1).mp4"},
        {"a long rk cut to 118 bytes",
         [](Job& j) {
             j.Match.Rounds.assign(30, detect::RoundEvent{1000, "me"});
         },
         {{"rk", [] {
               std::string s;
               for (int i = 0; i < 30; ++i) s += std::string(i ? "," : "") + "1000.0";
               return s.substr(0, 118);
           }()},
          {"seq", std::string(30, 'm')}},
         std::string(when) + " vs KAZUYA (WIN 3-1).mp4"},
        {"a rematch",
         [](Job& j) { j.Match.Rematch = true; },
         {{"rm", "1"}},
         std::string(when) + " vs KAZUYA (WIN 3-1).mp4"},
        {"UTF-8 names: whole in the file name, cut between characters in the properties",
         [&](Job& j) {
             j.Match.OppChar = "ジン";
             j.Match.MyChar = longName;
         },
         {{"op", "ジン"}, {"me", longName.substr(0, 117)}},
         std::string(when) + " vs ジン (WIN 3-1).mp4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Job j = base;
        c.change(j);
        core::DriveMeta d = core::driveProps(j);
        for (const auto& [k, v] : c.want) {
            if (!v) {
                EXPECT_FALSE(d.props.count(k)) << k;
            } else {
                ASSERT_TRUE(d.props.count(k)) << k;
                EXPECT_EQ(d.props[k], *v) << k;
            }
        }
        for (const auto& [k, v] : d.props) EXPECT_LE(k.size() + v.size(), 120u) << k;
        EXPECT_EQ(d.props.count("rm") + 15, d.props.size());
        EXPECT_EQ(d.name, c.name);
        // The metadata goes to Drive as JSON, which needs whole characters.
        EXPECT_NO_THROW((void)nlohmann::json(d.props).dump());
    }
    EXPECT_EQ(core::thumbName("2026-03-14 14.05 vs JIN (WIN 3-0).mp4"), "2026-03-14 14.05 vs JIN (WIN 3-0).jpg");
}

// A clip found again without its job: what the clip tells (its time and length) and a mark, no result.
TEST(DriveProps, AnAdoptedClipTellsOnlyWhatItKnows) {
    Job j = baseJob();
    j.Adopted = true;
    core::DriveMeta d = core::driveProps(j);
    EXPECT_EQ(d.props, (gdrive::Properties{{"pl", "match"}, {"v", "1"}, {"app", core::kVersion}, {"mid", "1765800000123456789"},
                                           {"at", "2026-03-14T13:05:09Z"}, {"dur", "152.2"}, {"fps", "60"}, {"rcv", "1"}}));
    EXPECT_TRUE(d.name.ends_with(" (result unknown).mp4")) << d.name;
    EXPECT_EQ(d.name.size(), std::string("2026-03-14 14.05 (result unknown).mp4").size());
}

// ---- the worker against the loopback Google

struct Uploads : ::testing::Test {
    test::FakeGoogle google;
    test::TempDir dir;
    base::Context ctx;
    base::Context serveCtx;
    std::shared_ptr<App> app;
    std::jthread worker;
    std::thread serving;
    int port = 0;
    int clips = 0;

    void SetUp() override {
#ifndef _WIN32
        // No keyring: the refresh token is kept in the file as it is.
        setEnv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/pelorin-test-bus");
        setEnv("http_proxy", "");
        setEnv("HTTP_PROXY", "");
#endif
        setEnv("PL_TEST_GOOGLE", google.root());
    }
    void TearDown() override {
        stop();
        setEnv("PL_TEST_GOOGLE", "");
    }

    // The program as the entry builds it (site URL from the trailer, no client id), its worker
    // offering waiting jobs every `rescan`, and its HTTP server on a free port.
    void start(std::chrono::milliseconds rescan) {
        auto dirs = core::makeDirs(dir / "roam", dir / "local");
        ASSERT_TRUE(dirs) << dirs.error().message;
        app = App::New(ctx, *dirs, google.root(), "");
        Access::seams(*app).rescanEvery = (rescan);
        worker = Access::startWorker(*app);
        auto l = core::listenOn("127.0.0.1", 0);
        ASSERT_TRUE(l) << l.error().message;
        port = l->port;
        serving = std::thread([this, l = std::move(*l)]() mutable {
            (void)app->Serve(serveCtx, std::move(l), [c = ctx] { c.cancel(); });
        });
    }
    void stop() {
        serveCtx.cancel();
        if (serving.joinable()) serving.join();
        ctx.cancel();
        if (worker.joinable()) worker.join();
        app.reset();
    }

    httplib::Client http() const {
        httplib::Client c("127.0.0.1", port);
        c.set_default_headers({{"Host", "127.0.0.1:47321"}});
        c.set_read_timeout(std::chrono::seconds(60));
        return c;
    }
    httplib::Result post(const std::string& path) const {
        return http().Post(path, httplib::Headers{{"X-PL", "1"}}, "", "application/json");
    }

    // Signs in as a person does: the page's sign-in button, Google's consent, the redirect back.
    void signIn() {
        auto login = post("/api/login");
        ASSERT_TRUE(login);
        ASSERT_EQ(login->status, 200) << login->body;
        std::string url = nlohmann::json::parse(login->body).at("url");
        ASSERT_EQ(url.rfind(google.root() + "/o/oauth2/v2/auth?", 0), 0u) << url;
        auto consent = httplib::Client(google.root()).Get(url.substr(google.root().size()));
        ASSERT_TRUE(consent);
        ASSERT_EQ(consent->status, 302);
        std::string back = consent->get_header_value("Location");
        const std::string own = "http://127.0.0.1:47321";
        ASSERT_EQ(back.rfind(own + "/oauth/callback?", 0), 0u) << back;
        auto page = http().Get(back.substr(own.size()));
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, 200);
        EXPECT_NE(page->body.find("#3ecf8e"), std::string::npos) << page->body;
        EXPECT_NE(page->body.find(i18n::T("oauth.ok")), std::string::npos);
        EXPECT_TRUE(signedIn());
    }
    bool signedIn() const { return app->Snapshot()["google"]["signedIn"].get<bool>(); }

    // A cut job with a clip of `size` bytes, as the cut hands it to the worker.
    Job cutJob(std::int64_t size, std::vector<std::uint8_t> thumb = {}) {
        Job j = baseJob();
        j.ID = std::to_string(1765800000000000000LL + ++clips);
        j.Match.OppChar = "KAZUYA" + std::to_string(clips);  // each clip has its own file name
        fs::create_directories(app->Dirs.Data / "clips");
        j.ClipPath = app->Dirs.Data / "clips" / (j.ID + ".mp4");
        std::ofstream out(j.ClipPath, std::ios::binary);
        std::string block(1 << 20, '\0');
        for (std::int64_t done = 0; done < size;) {
            for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((done + i + clips) % 251);
            auto n = static_cast<std::size_t>(std::min<std::int64_t>(size - done, block.size()));
            out.write(block.data(), static_cast<std::streamsize>(n));
            done += static_cast<std::int64_t>(n);
        }
        j.Thumb = std::move(thumb);
        return j;
    }

    std::optional<Job> job(const std::string& id) const {
        for (Job& j : Access::jobs(*app))
            if (j.ID == id) return j;
        return std::nullopt;
    }
    bool statusIs(const std::string& id, core::JobStatus status) const {
        auto j = job(id);
        return j && j->Status == status;
    }
    // Uploaded files with this name.
    std::vector<test::FakeGoogle::File> filesNamed(const std::string& name) const {
        std::vector<test::FakeGoogle::File> out;
        for (auto& f : google.files())
            if (f.name == name) out.push_back(f);
        return out;
    }
    std::size_t clipFiles() const {
        std::size_t n = 0;
        for (auto& f : google.files()) n += f.mimeType == "video/mp4";
        return n;
    }
    bool logged(const std::string& text) const {
        for (const std::string& l : app->Logs())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    // The statuses in jobs.json as the stopped program left them. The file is read only then: on
    // Windows a reader that has it open makes the program's save fail.
    std::map<std::string, std::string> stopAndReadSaved() {
        const fs::path file = app->Dirs.Config / "jobs.json";
        stop();
        std::map<std::string, std::string> out;
        auto list = nlohmann::json::parse(test::readFile(file), nullptr, false);
        if (list.is_array())
            for (auto& j : list) out[j.value("id", "")] = j.value("status", "");
        return out;
    }
};

TEST_F(Uploads, CutJobGoesUpWithItsPropertiesIntoTheFolderThenItsThumbnail) {
    std::vector<std::string> ids;
    for (bool keepLocal : {false, true}) {
        SCOPED_TRACE(keepLocal ? "keepLocal" : "clip deleted");
        if (!app) {
            start(1h);
            signIn();
        }
        auto c = app->Config();
        c.KeepLocal = keepLocal;
        ASSERT_TRUE(app->SetConfig(c));
        const std::vector<std::uint8_t> thumb = {0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3, 0xFF, 0xD9};
        // Two pieces; the access token stops working after the first, so the upload pauses there.
        Job j = cutJob(gdrive::kChunk + 1'000'000, thumb);
        const core::DriveMeta want = core::driveProps(j);
        if (!keepLocal) google.expireTokensAfterPieces(1);
        Access::queueJob(*app, j);
        if (!keepLocal) {
            EXPECT_TRUE(eventually([&] {
                auto now = job(j.ID);
                return now && now->Status == core::JobStatus::Uploading && now->Progress > 0.5 && now->Progress < 1;
            })) << "the first piece's progress is shown";
        }
        ASSERT_TRUE(eventually([&] { return statusIs(j.ID, core::JobStatus::Done); })) << core::statusText(job(j.ID)->Status) << job(j.ID)->Err;

        auto folders = google.folders();
        ASSERT_EQ(folders.size(), 1u);
        auto clip = filesNamed(want.name);
        ASSERT_EQ(clip.size(), 1u) << want.name;
        EXPECT_EQ(clip[0].mimeType, "video/mp4");
        EXPECT_EQ(clip[0].parents, std::vector<std::string>{folders[0].id});
        EXPECT_EQ(clip[0].appProperties, want.props);
        EXPECT_EQ(clip[0].properties, want.props);
        EXPECT_EQ(clip[0].size, gdrive::kChunk + 1'000'000);
        auto shot = filesNamed(core::thumbName(want.name));
        ASSERT_EQ(shot.size(), 1u);
        EXPECT_EQ(shot[0].mimeType, "image/jpeg");
        EXPECT_EQ(shot[0].parents, std::vector<std::string>{folders[0].id});
        EXPECT_EQ(shot[0].appProperties, (gdrive::Properties{{"pl", "thumb"}, {"mid", j.ID}}));
        EXPECT_EQ(shot[0].size, static_cast<std::int64_t>(thumb.size()));

        auto done = job(j.ID);
        EXPECT_EQ(done->DriveID, clip[0].id);
        EXPECT_EQ(done->Progress, 1);
        EXPECT_EQ(done->Err, "");
        EXPECT_EQ(done->ClipPath, j.ClipPath);
        // The clip goes after the list says done; the log line follows.
        EXPECT_TRUE(eventually([&] { return logged(i18n::T("log.saved", want.name)); }));
        EXPECT_EQ(platform::isFile(j.ClipPath), keepLocal);
        ids.push_back(j.ID);
    }
    auto saved = stopAndReadSaved();
    for (const std::string& id : ids) EXPECT_EQ(saved[id], "done");
}

// Jobs cut while signed out wait; the sign-in through the page uploads each of them once, at once
// (the periodic offer is an hour away). Signing out leaves the jobs waiting too.
TEST_F(Uploads, WaitingJobsGoUpOnceEachRightAfterASignIn) {
    for (bool signedInBefore : {false, true}) {
        SCOPED_TRACE(signedInBefore ? "signed out first" : "never signed in");
        stop();
        ctx = {};
        serveCtx = {};
        start(1h);
        if (signedInBefore) {
            signIn();
            auto out = post("/api/logout");
            ASSERT_TRUE(out);
            EXPECT_EQ(out->status, 200);
            EXPECT_FALSE(signedIn());
            EXPECT_FALSE(fs::exists(app->Dirs.Config / "google.json"));
            EXPECT_TRUE(logged(i18n::T("log.signedOut")));
        }
        const std::size_t before = clipFiles();
        Job a = cutJob(1000), b = cutJob(2000);
        Access::queueJob(*app, a);
        Access::queueJob(*app, b);
        for (const Job& j : {a, b}) {
            ASSERT_TRUE(eventually([&] { return statusIs(j.ID, core::JobStatus::Waiting); }));
            EXPECT_EQ(job(j.ID)->Err, i18n::T("job.signIn"));
        }
        EXPECT_EQ(clipFiles(), before);
        signIn();
        EXPECT_TRUE(logged(i18n::T("log.signedIn", google.email)));
        for (const Job& j : {a, b}) ASSERT_TRUE(eventually([&] { return statusIs(j.ID, core::JobStatus::Done); }));
        std::this_thread::sleep_for(300ms);  // nothing more goes up
        EXPECT_EQ(filesNamed(core::driveProps(a).name).size(), 1u);
        EXPECT_EQ(filesNamed(core::driveProps(b).name).size(), 1u);
        EXPECT_EQ(clipFiles(), before + 2);
        auto saved = stopAndReadSaved();
        EXPECT_EQ(saved[a.ID], "done");
        EXPECT_EQ(saved[b.ID], "done");
    }
}

// A restart while one job was uploading and one was still being saved: the first waits and goes up
// at the next offer (the sign-in is kept in google.json), the second has lost its footage.
TEST_F(Uploads, RestartRepairsThenUploads) {
    start(1h);
    signIn();
    Job up = cutJob(3000), saving = cutJob(0);
    up.Status = core::JobStatus::Uploading;
    up.Progress = 0.4;
    saving.Status = core::JobStatus::Saving;
    saving.ClipPath.clear();
    const fs::path config = app->Dirs.Config;
    stop();
    test::writeFile(config / "jobs.json", core::jobsText({std::make_shared<Job>(up), std::make_shared<Job>(saving)}));

    ctx = {};
    serveCtx = {};
    start(200ms);
    EXPECT_TRUE(signedIn());
    ASSERT_TRUE(eventually([&] { return statusIs(up.ID, core::JobStatus::Done); }));
    EXPECT_EQ(filesNamed(core::driveProps(up).name).size(), 1u);
    auto lost = job(saving.ID);
    EXPECT_EQ(lost->Status, core::JobStatus::Error);
    EXPECT_EQ(lost->Err, i18n::T("job.appClosed"));
    auto saved = stopAndReadSaved();
    EXPECT_EQ(saved[up.ID], "done");
    EXPECT_EQ(saved[saving.ID], "error");
}

// A Drive error leaves the job waiting with the reason and one log line; the page's retry sends it.
// A job whose clip is gone ends in error, and a retry finds it gone again.
TEST_F(Uploads, DriveErrorsWaitAndRetryWorks) {
    start(1h);
    signIn();
    google.failSearch(403, R"({"error":{"code":403,"message":"The user has not granted the app access."}})");
    Job j = cutJob(5000);
    Access::queueJob(*app, j);
    ASSERT_TRUE(eventually([&] { return statusIs(j.ID, core::JobStatus::Waiting); }));
    const std::string driveErr = "Google Drive GET: 403 The user has not granted the app access.";
    // A refusal says Drive's own words; the page shows them in its language from the key.
    EXPECT_EQ(job(j.ID)->Err, i18n::T("job.driveRefused", driveErr));
    EXPECT_EQ(job(j.ID)->ErrKey, "job.driveRefused");
    EXPECT_EQ(job(j.ID)->ErrArgs, std::vector<std::string>{driveErr});
    EXPECT_TRUE(eventually([&] { return logged(i18n::T("log.uploadRetry", driveErr)); }));
    EXPECT_EQ(clipFiles(), 0u);

    auto r = post("/api/retry?id=" + j.ID);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    ASSERT_TRUE(eventually([&] { return statusIs(j.ID, core::JobStatus::Done); }));
    EXPECT_EQ(clipFiles(), 1u);

    Job gone = cutJob(10);
    fs::remove(gone.ClipPath);
    Access::queueJob(*app, gone);
    ASSERT_TRUE(eventually([&] { return statusIs(gone.ID, core::JobStatus::Error); }));
    EXPECT_EQ(job(gone.ID)->Err, i18n::T("job.noClip"));
    ASSERT_TRUE(post("/api/retry?id=" + gone.ID));
    ASSERT_TRUE(post("/api/retry?id=" + j.ID));  // done: ignored
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(job(gone.ID)->Status, core::JobStatus::Error);
    EXPECT_EQ(job(j.ID)->Status, core::JobStatus::Done);
    EXPECT_EQ(clipFiles(), 1u);
    auto saved = stopAndReadSaved();
    EXPECT_EQ(saved[j.ID], "done");
    EXPECT_EQ(saved[gone.ID], "error");
}

// A thumbnail that fails is sent with the job's next offer, once, and the clip is never sent again;
// the failure is said once.
TEST_F(Uploads, AThumbnailThatFailsIsSentWithTheNextOffer) {
    i18n::Set("en");
    start(300ms);
    signIn();
    const std::vector<std::uint8_t> thumb = {0xFF, 0xD8, 0xFF, 0xE0, 7, 0xFF, 0xD9};
    Job j = cutJob(3000, thumb);
    google.failSmallUpload(503);
    Access::queueJob(*app, j);
    ASSERT_TRUE(eventually([&] { return statusIs(j.ID, core::JobStatus::Done); }));
    const std::string name = core::thumbName(core::driveProps(j).name);
    ASSERT_TRUE(eventually([&] { return filesNamed(name).size() == 1 && !job(j.ID)->ThumbID.empty(); }));
    std::this_thread::sleep_for(1s);  // more offers: nothing more is sent
    EXPECT_EQ(filesNamed(name).size(), 1u);
    EXPECT_EQ(job(j.ID)->ThumbID, filesNamed(name)[0].id);
    EXPECT_EQ(clipFiles(), 1u);
    const auto logs = app->Logs();
    EXPECT_EQ(std::count_if(logs.begin(), logs.end(), [](const std::string& l) { return l.find("humbnail") != std::string::npos; }), 1)
        << "the failure said once";
}

// Killed after its clip and thumbnail reached Drive but before the list said so (the job repaired
// to waiting, its clip already deleted): the job ends done with what Drive holds, nothing sent twice.
TEST_F(Uploads, AJobOnDriveBeforeAKillIsFinishedWithoutSendingAgain) {
    start(1h);
    signIn();
    Job j = cutJob(3000, {0xFF, 0xD8, 0xFF, 0xD9});
    Access::queueJob(*app, j);
    ASSERT_TRUE(eventually([&] { return statusIs(j.ID, core::JobStatus::Done) && !job(j.ID)->ThumbID.empty(); }));
    Job onDrive = *job(j.ID);
    const std::string thumbID = onDrive.ThumbID;
    onDrive.Status = core::JobStatus::Waiting;
    onDrive.ThumbID.clear();
    fs::remove(onDrive.ClipPath);
    test::setJobs(*app, {});
    Access::queueJob(*app, onDrive);
    ASSERT_TRUE(eventually([&] { return statusIs(j.ID, core::JobStatus::Done); })) << job(j.ID)->Err;
    EXPECT_EQ(job(j.ID)->ThumbID, thumbID);
    EXPECT_EQ(job(j.ID)->DriveID, onDrive.DriveID);
    EXPECT_EQ(google.files().size(), 3u) << "the folder, the clip and the thumbnail";
}

// A clip found again without its job goes up once: one whose match is on Drive already is found there
// by its id and not sent again.
TEST_F(Uploads, AnAdoptedClipGoesUpOnce) {
    start(1h);
    signIn();
    Job sent = cutJob(3000);
    Access::queueJob(*app, sent);
    ASSERT_TRUE(eventually([&] { return statusIs(sent.ID, core::JobStatus::Done); }));
    const std::string onDrive = job(sent.ID)->DriveID;
    test::setJobs(*app, {});
    // With its clip kept, the list lost: adopted again.
    Job again = cutJob(3000);
    again.ID = sent.ID;
    again.Match = {};
    again.Adopted = true;
    Access::queueJob(*app, again);
    Job fresh = cutJob(2000);
    fresh.Match = {};
    fresh.Adopted = true;
    Access::queueJob(*app, fresh);
    ASSERT_TRUE(eventually([&] { return statusIs(sent.ID, core::JobStatus::Done) && statusIs(fresh.ID, core::JobStatus::Done); }));
    EXPECT_EQ(job(sent.ID)->DriveID, onDrive);
    EXPECT_EQ(clipFiles(), 2u);
    ASSERT_EQ(filesNamed(core::driveProps(fresh).name).size(), 1u);
    EXPECT_EQ(filesNamed(core::driveProps(fresh).name)[0].appProperties.at("rcv"), "1");
}

// A clip deleted after its upload while the list still says waiting (its last save lost to a kill
// or a full disk): the kept session answers that the file is on Drive, and the job ends done.
TEST_F(Uploads, AClipGoneAfterItsUploadIsFoundByItsSession) {
    start(1h);
    signIn();
    Job j = cutJob(3000);
    Access::queueJob(*app, j);
    ASSERT_TRUE(eventually([&] { return statusIs(j.ID, core::JobStatus::Done); }));
    Job lost = *job(j.ID);
    const std::string onDrive = lost.DriveID;
    lost.Status = core::JobStatus::Waiting;
    lost.DriveID.clear();
    lost.UploadSession = google.lastSession();
    fs::remove(lost.ClipPath);
    test::setJobs(*app, {});
    Access::queueJob(*app, lost);
    ASSERT_TRUE(eventually([&] { return statusIs(j.ID, core::JobStatus::Done); })) << job(j.ID)->Err;
    EXPECT_EQ(job(j.ID)->DriveID, onDrive);
    EXPECT_EQ(job(j.ID)->Err, "");
    EXPECT_EQ(clipFiles(), 1u);
}

// Uploads that keep failing are offered less and less often (the period doubled with each failure),
// and the same failure is logged once; the service back, the job goes up.
TEST_F(Uploads, FailingUploadsBackOffAndSayItOnce) {
    i18n::Set("en");
    start(50ms);
    signIn();
    google.setOffline(true);
    Job j = cutJob(2000);
    Access::queueJob(*app, j);
    std::this_thread::sleep_for(2s);
    // Without the waits, 40 offers in 2 s; with them (50, 100, 200, 400, 800 ms...) about 6.
    EXPECT_LE(google.dropped(), 9);
    EXPECT_GE(google.dropped(), 2);
    const auto logs = app->Logs();
    EXPECT_EQ(std::count_if(logs.begin(), logs.end(), [](const std::string& l) { return l.find("Upload failed") != std::string::npos; }), 1);
    // The wait says Google is out of reach, in words, with the detail kept apart; so does the card.
    EXPECT_EQ(job(j.ID)->ErrKey, "job.waitNet");
    ASSERT_EQ(job(j.ID)->ErrArgs.size(), 1u);
    EXPECT_EQ(job(j.ID)->ErrArgs[0].size(), 5u) << job(j.ID)->ErrArgs[0];  // the next try's "HH:MM"
    EXPECT_FALSE(job(j.ID)->ErrDetail.empty());
    EXPECT_EQ(app->Snapshot()["google"]["unreachable"], true);
    google.setOffline(false);
    EXPECT_TRUE(eventually([&] { return statusIs(j.ID, core::JobStatus::Done); }));
    EXPECT_EQ(job(j.ID)->ErrKey, "");
    EXPECT_EQ(app->Snapshot()["google"]["unreachable"], false);
}

// The desktop hears of a saved match at most once a minute, and of a lost sign-in once until the
// next sign-in; a desktop that cannot show them is said once in the log.
TEST_F(Uploads, TheDesktopIsToldOfSavedMatchesAndALostSignIn) {
    i18n::Set("en");
    start(1h);
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> told;
    app->SetDesktop({[&](const std::string& title, const std::string& text) {
                         std::lock_guard lock(mu);
                         told.emplace_back(title, text);
                         return base::Status(base::fail("no notification service"));
                     },
                     {}});
    auto toldNow = [&] {
        std::lock_guard lock(mu);
        return told;
    };
    signIn();
    Job first = cutJob(1000), second = cutJob(2000);
    for (const Job& j : {first, second}) {
        Access::queueJob(*app, j);
        ASSERT_TRUE(eventually([&] { return statusIs(j.ID, core::JobStatus::Done); }));
    }
    ASSERT_EQ(toldNow().size(), 1u);
    EXPECT_EQ(toldNow()[0].first, "Match saved to Google Drive");
    EXPECT_EQ(toldNow()[0].second, core::driveProps(*job(first.ID)).name);
    const auto logs = app->Logs();
    EXPECT_EQ(std::count_if(logs.begin(), logs.end(), [](const std::string& l) {
                  return l.find("Desktop notifications cannot be shown: no notification service") != std::string::npos;
              }),
              1);

    google.revokeRefreshTokens();
    google.expireTokens();
    Job third = cutJob(3000);
    Access::queueJob(*app, third);
    ASSERT_TRUE(eventually([&] { return toldNow().size() == 2; }));
    EXPECT_EQ(toldNow()[1].first, "Google asks you to sign in again");
    EXPECT_EQ(toldNow()[1].second, "Sign in on Pelorin's page; until then your matches wait to upload.");
    Job fourth = cutJob(4000);
    Access::queueJob(*app, fourth);
    ASSERT_TRUE(eventually([&] { return statusIs(fourth.ID, core::JobStatus::Waiting); }));
    EXPECT_EQ(toldNow().size(), 2u);
}

TEST(Notices, EachReasonAtMostOnceAMinute) {
    core::NoticeGate gate;
    const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    using core::Notice;
    const struct {
        Notice n;
        int atSeconds;
        bool passes;
    } steps[] = {
        {Notice::MatchSaved, 0, true},     {Notice::MatchSaved, 30, false}, {Notice::SignInNeeded, 31, true},
        {Notice::MatchSaved, 59, false},   {Notice::MatchSaved, 60, true},  {Notice::SignInNeeded, 90, false},
        {Notice::SignInNeeded, 91, true},  {Notice::MatchSaved, 119, false},
    };
    for (const auto& s : steps)
        EXPECT_EQ(gate.pass(s.n, t0 + std::chrono::seconds(s.atSeconds)), s.passes) << s.atSeconds;
}

// A full Drive and a sign-in Google no longer takes are said as such, not as a refusal.
TEST_F(Uploads, AFullDriveAndALostSignInAreSaidAsSuch) {
    start(1h);
    signIn();
    google.failSearch(403, R"({"error":{"code":403,"message":"The user's Drive storage quota has been exceeded.",)"
                           R"("errors":[{"reason":"storageQuotaExceeded","domain":"usageLimits"}]}})");
    Job full = cutJob(1000);
    Access::queueJob(*app, full);
    ASSERT_TRUE(eventually([&] { return statusIs(full.ID, core::JobStatus::Waiting); }));
    EXPECT_EQ(job(full.ID)->ErrKey, "job.driveFull");
    EXPECT_NE(job(full.ID)->ErrDetail.find("storage quota"), std::string::npos);

    google.revokeRefreshTokens();
    google.expireTokens();
    Job later = cutJob(2000);
    Access::queueJob(*app, later);
    ASSERT_TRUE(eventually([&] { return statusIs(later.ID, core::JobStatus::Waiting) && !job(later.ID)->ErrKey.empty(); }));
    EXPECT_EQ(job(later.ID)->ErrKey, "job.waitSignIn");
    EXPECT_EQ(app->Snapshot()["google"]["signInAgain"], true);
}

// After a sign-in the worker offers two waiting jobs; while the first one's upload pauses after a
// failed piece, the page retries the second, which the offer then uploads: it goes up once, and the
// queued retry finds it done.
TEST_F(Uploads, RetryOfAJobTheOfferIsAboutToUploadSendsItOnce) {
    start(1h);
    Job first = cutJob(1000), second = cutJob(2000);
    Access::queueJob(*app, first);
    Access::queueJob(*app, second);
    for (const Job& j : {first, second}) ASSERT_TRUE(eventually([&] { return statusIs(j.ID, core::JobStatus::Waiting); }));
    google.queuePutFault({test::FakeGoogle::Fault::Status, 503});
    signIn();
    ASSERT_TRUE(eventually([&] { return google.contentRanges().size() >= 1; }));  // first: pausing 2 s
    auto r = post("/api/retry?id=" + second.ID);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(statusIs(second.ID, core::JobStatus::Queued));
    for (const Job& j : {first, second}) ASSERT_TRUE(eventually([&] { return statusIs(j.ID, core::JobStatus::Done); }));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(statusIs(second.ID, core::JobStatus::Done)) << core::statusText(job(second.ID)->Status) << " " << job(second.ID)->Err;
    EXPECT_EQ(filesNamed(core::driveProps(second).name).size(), 1u);
    EXPECT_EQ(clipFiles(), 2u);
}

// The end of the application ends an upload that pauses between failed pieces at once.
// The program ends while the last piece is on its way and the service still finishes the file:
// after the restart the job goes on in its kept session, which answers with the file, and the clip
// is never sent a second time.
TEST_F(Uploads, AnUploadCutShortByTheEndGoesOnInItsSessionOnce) {
    start(200ms);
    signIn();
    google.setPieceDelay(1500ms);  // the piece is read after the program has gone
    Job j = cutJob(3000);
    const std::string name = core::driveProps(j).name;
    Access::queueJob(*app, j);
    ASSERT_TRUE(eventually([&] { return google.piecesHeld() >= 1; }));
    const fs::path config = app->Dirs.Config;
    stop();
    google.setPieceDelay(0ms);
    ASSERT_TRUE(eventually([&] { return filesNamed(name).size() == 1; }));
    const std::string saved = test::readFile(config / "jobs.json");
    EXPECT_NE(saved.find("\"uploadSession\":\"" + google.root()), std::string::npos) << saved;

    ctx = {};
    serveCtx = {};
    start(200ms);
    ASSERT_TRUE(eventually([&] { return statusIs(j.ID, core::JobStatus::Done); }));
    EXPECT_EQ(filesNamed(name).size(), 1u);
    EXPECT_EQ(job(j.ID)->DriveID, filesNamed(name)[0].id);
    EXPECT_EQ(job(j.ID)->UploadSession, "");
    EXPECT_EQ(google.finishedAnswers(), 1);
}

TEST_F(Uploads, EndOfTheApplicationEndsAnUpload) {
    start(1h);
    signIn();
    for (int i = 0; i < 5; ++i) google.queuePutFault({test::FakeGoogle::Fault::Status, 503});
    Job j = cutJob(1000);
    Access::queueJob(*app, j);
    ASSERT_TRUE(eventually([&] { return google.contentRanges().size() >= 1; }));
    auto t0 = std::chrono::steady_clock::now();
    stop();
    // The pauses of five failures add up to 30 s.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

}  // namespace
}  // namespace pelorin
