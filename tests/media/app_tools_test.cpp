// The application's side of the tools: the start-up search, the download and /api/ffmpeg.
#include <gtest/gtest.h>

#include "core/app.hpp"
#include "fake.hpp"
#include "i18n/i18n.hpp"
#include "platform/sha256.hpp"
#include "support/app_access.hpp"
#include "support/served_app.hpp"
#include "support/temp_dir.hpp"
#include "zip_writer.hpp"

using namespace pelorin;
using namespace std::chrono_literals;
using core::App;
using Access = core::App::TestAccess;
using test::TempDir;

namespace {

// Starts an App over temporary folders and checks how it gets its ffmpeg pair: by searching, by
// downloading from a list of sources, or by looking again until the tools appear. Each test sets
// up the seams, the fake tools and the loopback server first, then starts the loops or a download.
// The work runs on other threads, so results are polled from the log, the tools state and the
// snapshot that the page gets. Copies of a Context share one cancellation, which is how a test
// ends its application and how it sees the application's own end.
std::shared_ptr<App> newApp(const TempDir& dir, base::Context ctx) {
    auto dirs = core::makeDirs(dir / "roam", dir / "local");
    EXPECT_TRUE(dirs);
    return App::New(ctx, *dirs, "", "");
}

// Polls every 20 ms. The call after the deadline catches a condition that came true during the
// last sleep.
template <class F>
bool waitUntil(F&& f, std::chrono::seconds limit = 60s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return f();
}

// Compares everything after a line's first nine characters, so a text that is only part of a
// message does not match. The size check comes first because substr(9) throws on a line shorter
// than nine.
bool hasLog(App& app, const std::string& text) {
    for (auto& line : app.Logs())
        if (line.size() >= 9 && line.substr(9) == text) return true;
    return false;
}

bool downloading(App& app) { return Access::tools(app).downloading; }

// The recording loop's waits last an hour, so it leaves its wait for the tools only when woken.
void onlyWakesEndWaits(App& app) {
    // The length asked for is ignored. A recorder that moves on within a test's 30 s limit was
    // therefore woken and did not time out.
    Access::seams(app).waitLength = [](std::chrono::milliseconds) { return std::chrono::milliseconds(3600s); };
}
// The recording loop has gone past its wait for the tools.
bool pastToolsWait(App& app) {
    // An empty state text counts as not past the wait, so a loop that has not yet set its state
    // does not pass by accident.
    auto st = core::recStateText(Access::recording(app).state);
    return !st.empty() && st != "tools";
}

// Both entries are this test program itself, which plays ffmpeg when run under either name. What
// it can do is read from a cfg file beside it, so a test must put that file where the pair will
// land.
std::string capableZip() {
    std::string self = test::selfBytes();
    test::ZipWriter z;
    z.add("build/bin/ffmpeg.exe", self);
    z.add("build/bin/ffprobe.exe", self);
    return z.finish();
}

// Runs the application's loops until the object is gone.
struct Running {
    // Members are initialised in the order of their declaration, so thread must stay last: its
    // lambda reads app as soon as it starts.
    Running(std::shared_ptr<App> a, base::Context c) : app(std::move(a)), ctx(std::move(c)), thread([this] { app->Run(); }) {}
    // Cancelling comes before joining, since Run() goes on until the context is cancelled and the
    // join would otherwise block.
    ~Running() {
        ctx.cancel();
        thread.join();
    }
    std::shared_ptr<App> app;
    base::Context ctx;
    std::thread thread;
};

}  // namespace

TEST(ToolsLoop, UsesTheToolsFoundAndWakesTheRecorder) {
    TempDir dir;
    // PATH names a folder that does not exist, so an ffmpeg installed on the machine cannot be
    // found in place of the fake.
    test::ScopedPath path({dir / "nowhere"});
    base::Context ctx;
    auto app = newApp(dir, ctx);
    // Two encoders are listed and h264_qsv is expected to be chosen. Both gfxcapture and x11grab
    // are there so that one text serves Windows and Linux.
    test::makeFakeTools(app->Dirs.Data / "ffmpeg", "filters=gfxcapture\ndevices=x11grab\nencoders=h264_qsv,libx264\n");
    // Without sources there is nothing to download, so the tools can only come from the search.
    Access::seams(*app).ffSources.clear();
    onlyWakesEndWaits(*app);
    Running run(app, ctx);
    ASSERT_TRUE(waitUntil([&] { return hasLog(*app, i18n::T("log.ffUse", "h264_qsv")); }));
    {
        auto st = Access::tools(*app);
        ASSERT_TRUE(st.current);
        EXPECT_EQ(st.current->FFmpeg, app->Dirs.Data / "ffmpeg" / std::string(media::kFFmpegName));
        EXPECT_EQ(st.current->Encoder, "h264_qsv");
        EXPECT_EQ(st.err, "");
        EXPECT_FALSE(st.downloading);
    }
    EXPECT_TRUE(waitUntil([&] { return pastToolsWait(*app); }, 30s));
    auto ff = app->Snapshot()["ffmpeg"];
    EXPECT_EQ(ff["ready"], true);
    EXPECT_EQ(ff["encoder"], "h264_qsv");
}

// The search's capability listing is a child of the application: its end kills it, and the loop
// does not wait out the listing's own time limit.
TEST(ToolsLoop, EndsWithTheApplicationWhileAListingHangs) {
    TempDir dir;
    test::ScopedPath path({dir / "nowhere"});
    base::Context ctx;
    auto app = newApp(dir, ctx);
    auto tools = app->Dirs.Data / "ffmpeg";
    test::makeFakeTools(tools, std::string(test::kCapable) + "hang=30\n");
    Access::seams(*app).ffSources.clear();
    auto run = std::make_unique<Running>(app, ctx);
    // Waits until the fake has really been started, so that the end below interrupts a running
    // listing and not a search that has yet to begin.
    ASSERT_TRUE(waitUntil([&] { return !test::fakeRuns(tools).empty(); }));
    auto start = std::chrono::steady_clock::now();
    // Running holds a reference to the App as well. It has to go first, or app.reset() would not
    // destroy the object and the time measured would miss the joins.
    run.reset();
    app.reset();  // joins the loops
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
}

// No tools at all, or tools that cannot be started (empty files, bytes that are no program): the
// search ends at once and the failed download is the error that the page shows.
TEST(ToolsLoop, ToolsThatWillNotStartEndInThePagesError) {
    struct Case {
        const char* name;
        std::optional<std::string> bytes;  // none: no tools anywhere
    } cases[] = {
        {"none", std::nullopt},
        {"empty", ""},
        {"garbage", "this is not a program\r\n" + std::string(4096, '\x7f')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        test::ScopedPath path({dir / "nowhere"});
        test::FileServer srv;
        base::Context ctx;
        auto app = newApp(dir, ctx);
        if (c.bytes) {
            for (auto name : {media::kFFmpegName, media::kFFprobeName}) {
                auto tool = app->Dirs.Data / "ffmpeg" / std::string(name);
                std::filesystem::create_directories(tool.parent_path());
                test::writeFile(tool, *c.bytes);
                // Makes the file executable, so that on Linux starting it fails because of its
                // content and not for want of permission.
                std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
            }
        }
        const std::string url = srv.url("/none.zip");
        // The server has no /none.zip and answers 404. The digest is well formed, so the attempt
        // gets as far as asking for the archive, but it is never compared.
        Access::seams(*app).ffSources = {{url, std::string(64, 'a'), ""}};
        onlyWakesEndWaits(*app);
        const auto start = std::chrono::steady_clock::now();
        Running run(app, ctx);
        ASSERT_TRUE(waitUntil([&] { return !app->Snapshot()["ffmpeg"]["error"].get<std::string>().empty(); }, 60s));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
        auto ff = app->Snapshot()["ffmpeg"];
        EXPECT_EQ(ff["error"], i18n::T("ff.dlFailed", url + ": HTTP 404"));
        EXPECT_EQ(ff["ready"], false);
        EXPECT_EQ(ff["downloading"], false);
        EXPECT_FALSE(Access::tools(*app).current);
        // A file that is there but does not start counts as a build that cannot capture.
        EXPECT_EQ(hasLog(*app, i18n::T("log.ffOld")), c.bytes.has_value());
        // One request only: the loop does not repeat a failed download by itself while the test
        // watches.
        EXPECT_EQ(srv.hits("/none.zip"), 1);
    }
}

TEST(ToolsLoop, DownloadsWhenNothingIsFound) {
    TempDir dir;
    test::ScopedPath path({dir / "nowhere"});
    test::FileServer srv;
    std::string zip = capableZip();
    srv.set("/ff.zip", {zip});
    // The source below carries no digest of its own, so this file is fetched for it. The star
    // before the name is the binary mark of the sha256sum format.
    srv.set("/ff.zip.sha256", {platform::sha256(zip) + " *ff.zip\n"});
    base::Context ctx;
    auto app = newApp(dir, ctx);
    // Only an old build is there: it is not used. The downloaded build can capture.
    const char* downloaded = "filters=gfxcapture\ndevices=x11grab\nencoders=h264_amf\n";
#ifdef _WIN32
    // The old pair lies in the data folder itself, because the download writes the same file names
    // into its ffmpeg folder. Each pair then has its own configuration.
    test::makeFakeTools(app->Dirs.Data, test::kOld);
    std::filesystem::create_directories(app->Dirs.Data / "ffmpeg");
    test::writeFile(app->Dirs.Data / "ffmpeg" / "fake.cfg", downloaded);
#else
    // Here the old tools have no .exe ending, so both pairs fit in one folder. A cfg named after
    // ffmpeg.exe speaks for the downloaded program alone.
    test::makeFakeTools(app->Dirs.Data / "ffmpeg", test::kOld);
    test::writeFile(app->Dirs.Data / "ffmpeg" / "ffmpeg.exe.cfg", downloaded);
#endif
    Access::seams(*app).ffSources = {{srv.url("/ff.zip"), "", srv.url("/ff.zip.sha256")}};
    onlyWakesEndWaits(*app);
    Running run(app, ctx);
    ASSERT_TRUE(waitUntil([&] { return hasLog(*app, i18n::T("log.ffReady", "h264_amf")); }));
    EXPECT_TRUE(hasLog(*app, i18n::T("log.ffOld")));
    EXPECT_TRUE(hasLog(*app, i18n::T("log.ffDownloading")));
    {
        auto st = Access::tools(*app);
        ASSERT_TRUE(st.current);
        EXPECT_EQ(st.current->FFmpeg, app->Dirs.Data / "ffmpeg" / "ffmpeg.exe");
        EXPECT_EQ(st.current->Encoder, "h264_amf");
        EXPECT_EQ(st.err, "");
        EXPECT_FALSE(st.downloading);
        // The counters keep their last values after the download: both equal the archive's size.
        EXPECT_EQ(st.done, static_cast<std::int64_t>(zip.size()));
        EXPECT_EQ(st.total, static_cast<std::int64_t>(zip.size()));
    }
    EXPECT_TRUE(waitUntil([&] { return pastToolsWait(*app); }, 30s));
    EXPECT_EQ(srv.hits("/ff.zip"), 1);

    // Tools known: no further download.
    app->DownloadFFmpeg();
    EXPECT_FALSE(downloading(*app));
    // Gives a download started by mistake the time to reach the server before the hits are counted
    // again.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(srv.hits("/ff.zip"), 1);
}

TEST(DownloadFFmpeg, OneAtATimeAndAgainAfterAFailure) {
    TempDir dir;
    test::FileServer srv;
    // One MiB sent slowly and without a length, so the download is still running when the next
    // calls come.
    srv.set("/slow.zip", {std::string(1 << 20, 'z'), 200, true, 40});
    base::Context ctx;
    auto app = newApp(dir, ctx);
    std::string url = srv.url("/slow.zip");
    // A well-formed digest that does not match: the failure comes only after the whole archive has
    // arrived.
    Access::seams(*app).ffSources = {{url, std::string(64, 'a'), ""}};
    app->DownloadFFmpeg();
    // The flag is already up when DownloadFFmpeg() returns, which is what makes the two calls
    // below do nothing.
    EXPECT_TRUE(downloading(*app));
    app->DownloadFFmpeg();
    app->DownloadFFmpeg();
    ASSERT_TRUE(waitUntil([&] { return !downloading(*app); }));
    EXPECT_EQ(srv.hits("/slow.zip"), 1);
    std::string err;
    {
        auto st = Access::tools(*app);
        EXPECT_FALSE(st.current);
        err = st.err;
        // All 1048576 bytes were received before the digest was compared. The total is -1 because
        // the server gave no length.
        EXPECT_EQ(st.done, 1 << 20);
        EXPECT_EQ(st.total, -1);
    }
    // Compares just the first ten characters of the translated message, as the detail put into it
    // differs.
    EXPECT_EQ(err.rfind(i18n::T("ff.dlFailed", "").substr(0, 10), 0), 0u) << err;
    EXPECT_NE(err.find("SHA-256"), std::string::npos) << err;
    ASSERT_TRUE(waitUntil([&] { return hasLog(*app, err); }));
    // A failure must not wake the recorder, which would find no tools to use.
    EXPECT_FALSE(Access::woken(*app));
    EXPECT_TRUE(std::filesystem::is_empty(app->Dirs.Data / "ffmpeg"));

    // The user starts it again from the page.
    Access::seams(*app).ffSources = {{srv.url("/missing.zip"), std::string(64, 'a'), ""}};
    app->DownloadFFmpeg();
    ASSERT_TRUE(waitUntil([&] { return !downloading(*app); }));
    EXPECT_EQ(Access::tools(*app).err, i18n::T("ff.dlFailed", srv.url("/missing.zip") + ": HTTP 404"));
}

// Where nothing can be downloaded (Linux: the system's packages provide ffmpeg), the page says how to
// install it in its language, and the loop looks again: at once when the page asks, and every few
// seconds by itself.
TEST(ToolsLoop, WithoutADownloadItLooksAgainUntilFfmpegIsInstalled) {
    for (bool byItself : {false, true}) {
        SCOPED_TRACE(byItself ? "by itself" : "when asked");
        TempDir dir;
        test::ScopedPath path({dir / "nowhere"});
        base::Context ctx;
        auto app = newApp(dir, ctx);
        ASSERT_TRUE(app->SetConfig({"ja", 720, "auto", core::SourceKind::Game, "", "", false}));
        Access::seams(*app).ffSources.clear();
        // When the page asks, the timer is set to an hour, so only the request can cause the
        // second look.
        Access::seams(*app).toolsLookEvery = byItself ? 50ms : 3600s;
        std::atomic<int> looks{0};
        // Counts the looks and passes them on to the real search. The counter is atomic because
        // the loop's thread raises it while the test reads it.
        Access::seams(*app).findTools = [&looks](const base::Context& c, const std::filesystem::path& data) {
            ++looks;
            return media::Find(c, data);
        };
        onlyWakesEndWaits(*app);
        Running run(app, ctx);
        ASSERT_TRUE(waitUntil([&] { return !Access::tools(*app).err.empty(); }));
        const std::string err = Access::tools(*app).err;
        EXPECT_EQ(err, i18n::In("ja", "ff.notFound") + ". " + i18n::In("ja", "ff.installHint"));
        EXPECT_FALSE(downloading(*app));
        // The error above shows that the first look is over, so only a later one can find these
        // tools.
        test::makeFakeTools(app->Dirs.Data / "ffmpeg", "filters=gfxcapture\ndevices=x11grab\nencoders=libx264\n");
        if (!byItself) app->DownloadFFmpeg();  // the page's "check again"
        // Said once the tools are in use, the search over.
        ASSERT_TRUE(waitUntil([&] { return hasLog(*app, i18n::T("log.ffUse", "libx264")); }));
        EXPECT_TRUE(Access::tools(*app).current);
        if (!byItself) {
            // The look that found nothing and the one asked for. When the loop looks by itself the
            // number depends on timing, so it is not checked.
            EXPECT_EQ(looks.load(), 2);
        }
    }
    // The language is shared by the whole process, and later tests would otherwise get Japanese
    // texts.
    i18n::Set("en");
}

TEST(DownloadFFmpeg, OnlyWindowsDownloadsIt) {
#ifndef _WIN32
    EXPECT_TRUE(media::defaultSources().empty());
#else
    EXPECT_EQ(media::defaultSources().size(), 2u);
    // The digest must come over HTTPS as well as the archive, since it decides which archive is
    // accepted.
    for (auto& s : media::defaultSources()) {
        EXPECT_EQ(s.url.rfind("https://", 0), 0u);
        EXPECT_EQ(s.digestUrl.rfind("https://", 0), 0u);
    }
#endif
}

TEST(DownloadFFmpeg, TheRouteStartsIt) {
    test::FileServer srv;
    test::ServedApp served;
    Access::seams(*served.app).ffSources = {{srv.url("/nothing.zip"), std::string(64, 'a'), ""}};
    auto res = served.post("/api/ffmpeg");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // The answer reports the start, not the outcome: it says ok although this download ends in a
    // 404, which shows up later in the snapshot.
    EXPECT_EQ(res->body.rfind("{\"ok\":true}", 0), 0u) << res->body;
    ASSERT_TRUE(waitUntil([&] { return !downloading(*served.app); }));
    EXPECT_EQ(srv.hits("/nothing.zip"), 1);
    auto ff = served.app->Snapshot()["ffmpeg"];
    EXPECT_EQ(ff["downloading"], false);
    EXPECT_EQ(ff["error"], i18n::T("ff.dlFailed", srv.url("/nothing.zip") + ": HTTP 404"));
}

TEST(DownloadFFmpeg, EndsWithTheApplication) {
    TempDir dir;
    test::FileServer srv;
    srv.set("/slow.zip", {std::string(8 << 20, 'z'), 200, true, 50});
    base::Context ctx;
    auto app = newApp(dir, ctx);
    Access::seams(*app).ffSources = {{srv.url("/slow.zip"), std::string(64, 'a'), ""}};
    app->DownloadFFmpeg();
    // With some bytes received the transfer is under way, so the end below has to stop it and
    // remove its temporary file.
    ASSERT_TRUE(waitUntil([&] { return Access::tools(*app).done > 0; }));
    auto start = std::chrono::steady_clock::now();
    app.reset();  // cancels the application and waits for the download task
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // The test never cancelled ctx itself. The App cancelled its copy, and the two share their
    // state.
    EXPECT_TRUE(ctx.cancelled());
    int left = 0;
    for (auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
        if (e.path().filename().string().rfind("dl-", 0) == 0) ++left;
    EXPECT_EQ(left, 0);
}
