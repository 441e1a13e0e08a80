// The application's side of the tools: the start-up search, the download and /api/ffmpeg.
#include <gtest/gtest.h>

#include "core/app.hpp"
#include "fake.hpp"
#include "i18n/i18n.hpp"
#include "platform/sha256.hpp"
#include "support/served_app.hpp"
#include "support/temp_dir.hpp"
#include "zip_writer.hpp"

using namespace pelorin;
using namespace std::chrono_literals;
using core::App;
using test::TempDir;

namespace {

std::shared_ptr<App> newApp(const TempDir& dir, base::Context ctx) {
    auto dirs = core::makeDirs(dir / "roam", dir / "local");
    EXPECT_TRUE(dirs);
    return App::New(ctx, *dirs, "", "");
}

template <class F>
bool waitUntil(F&& f, std::chrono::seconds limit = 60s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return f();
}

bool hasLog(App& app, const std::string& text) {
    for (auto& line : app.Logs())
        if (line.size() >= 9 && line.substr(9) == text) return true;
    return false;
}

bool downloading(App& app) {
    std::lock_guard lock(app.mu);
    return app.dlActive;
}

std::string capableZip() {
    std::string self = test::selfBytes();
    test::ZipWriter z;
    z.add("build/bin/ffmpeg.exe", self);
    z.add("build/bin/ffprobe.exe", self);
    return z.finish();
}

// Runs the application's loops until the object is gone.
struct Running {
    explicit Running(std::shared_ptr<App> a) : app(std::move(a)), thread([this] { app->Run(); }) {}
    ~Running() {
        app->ctx.cancel();
        thread.join();
    }
    std::shared_ptr<App> app;
    std::thread thread;
};

}  // namespace

TEST(ToolsLoop, UsesTheToolsFoundAndWakesTheRecorder) {
    TempDir dir;
    test::ScopedPath path({dir / "nowhere"});
    base::Context ctx;
    auto app = newApp(dir, ctx);
    test::makeFakeTools(app->Dirs.Data / "ffmpeg", "filters=gfxcapture\ndevices=x11grab\nencoders=h264_qsv,libx264\n");
    app->ffSources = {};
    Running run(app);
    ASSERT_TRUE(waitUntil([&] { return hasLog(*app, i18n::T("log.ffUse", "h264_qsv")); }));
    {
        std::lock_guard lock(app->mu);
        ASSERT_TRUE(app->tools);
        EXPECT_EQ(app->tools->FFmpeg, app->Dirs.Data / "ffmpeg" / std::string(media::kFFmpegName));
        EXPECT_EQ(app->tools->Encoder, "h264_qsv");
        EXPECT_EQ(app->toolsErr, "");
        EXPECT_FALSE(app->dlActive);
    }
    EXPECT_TRUE(app->recWake.tryReceive().has_value());
    auto ff = app->Snapshot()["ffmpeg"];
    EXPECT_EQ(ff["ready"], true);
    EXPECT_EQ(ff["encoder"], "h264_qsv");
}

TEST(ToolsLoop, DownloadsWhenNothingIsFound) {
    TempDir dir;
    test::ScopedPath path({dir / "nowhere"});
    test::FileServer srv;
    std::string zip = capableZip();
    srv.set("/ff.zip", {zip});
    srv.set("/ff.zip.sha256", {platform::sha256(zip) + " *ff.zip\n"});
    base::Context ctx;
    auto app = newApp(dir, ctx);
    // Only an old build is there: it is not used. The downloaded build can capture.
    const char* downloaded = "filters=gfxcapture\ndevices=x11grab\nencoders=h264_amf\n";
#ifdef _WIN32
    test::makeFakeTools(app->Dirs.Data, test::kOld);
    std::filesystem::create_directories(app->Dirs.Data / "ffmpeg");
    test::writeFile(app->Dirs.Data / "ffmpeg" / "fake.cfg", downloaded);
#else
    test::makeFakeTools(app->Dirs.Data / "ffmpeg", test::kOld);
    test::writeFile(app->Dirs.Data / "ffmpeg" / "ffmpeg.exe.cfg", downloaded);
#endif
    app->ffSources = {{srv.url("/ff.zip"), "", srv.url("/ff.zip.sha256")}};
    Running run(app);
    ASSERT_TRUE(waitUntil([&] { return hasLog(*app, i18n::T("log.ffReady", "h264_amf")); }));
    EXPECT_TRUE(hasLog(*app, i18n::T("log.ffOld")));
    EXPECT_TRUE(hasLog(*app, i18n::T("log.ffDownloading")));
    {
        std::lock_guard lock(app->mu);
        ASSERT_TRUE(app->tools);
        EXPECT_EQ(app->tools->FFmpeg, app->Dirs.Data / "ffmpeg" / "ffmpeg.exe");
        EXPECT_EQ(app->tools->Encoder, "h264_amf");
        EXPECT_EQ(app->toolsErr, "");
        EXPECT_FALSE(app->dlActive);
        EXPECT_EQ(app->dlDone, static_cast<std::int64_t>(zip.size()));
        EXPECT_EQ(app->dlTotal, static_cast<std::int64_t>(zip.size()));
    }
    EXPECT_TRUE(app->recWake.tryReceive().has_value());
    EXPECT_EQ(srv.hits("/ff.zip"), 1);

    // Tools known: no further download.
    app->DownloadFFmpeg();
    EXPECT_FALSE(downloading(*app));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(srv.hits("/ff.zip"), 1);
}

TEST(DownloadFFmpeg, OneAtATimeAndAgainAfterAFailure) {
    TempDir dir;
    test::FileServer srv;
    srv.set("/slow.zip", {std::string(1 << 20, 'z'), 200, true, 40});
    base::Context ctx;
    auto app = newApp(dir, ctx);
    std::string url = srv.url("/slow.zip");
    app->ffSources = {{url, std::string(64, 'a'), ""}};
    app->DownloadFFmpeg();
    EXPECT_TRUE(downloading(*app));
    app->DownloadFFmpeg();
    app->DownloadFFmpeg();
    ASSERT_TRUE(waitUntil([&] { return !downloading(*app); }));
    EXPECT_EQ(srv.hits("/slow.zip"), 1);
    std::string err;
    {
        std::lock_guard lock(app->mu);
        EXPECT_FALSE(app->tools);
        err = app->toolsErr;
        EXPECT_EQ(app->dlDone, 1 << 20);
        EXPECT_EQ(app->dlTotal, -1);
    }
    EXPECT_EQ(err.rfind(i18n::T("ff.dlFailed", "").substr(0, 10), 0), 0u) << err;
    EXPECT_NE(err.find("SHA-256"), std::string::npos) << err;
    ASSERT_TRUE(waitUntil([&] { return hasLog(*app, err); }));
    EXPECT_FALSE(app->recWake.tryReceive().has_value());
    EXPECT_TRUE(std::filesystem::is_empty(app->Dirs.Data / "ffmpeg"));

    // The user starts it again from the page.
    app->ffSources = {{srv.url("/missing.zip"), std::string(64, 'a'), ""}};
    app->DownloadFFmpeg();
    ASSERT_TRUE(waitUntil([&] { return !downloading(*app); }));
    std::lock_guard lock(app->mu);
    EXPECT_EQ(app->toolsErr, i18n::T("ff.dlFailed", srv.url("/missing.zip") + ": HTTP 404"));
}

TEST(DownloadFFmpeg, WithoutSourcesItSaysHowToInstall) {
    TempDir dir;
    base::Context ctx;
    auto app = newApp(dir, ctx);
    app->ffSources = {};
    app->DownloadFFmpeg();
    ASSERT_TRUE(waitUntil([&] { return !downloading(*app); }));
    std::string err;
    {
        std::lock_guard lock(app->mu);
        err = app->toolsErr;
    }
    EXPECT_NE(err.find("package manager"), std::string::npos) << err;
    EXPECT_EQ(err.rfind(i18n::T("ff.notFound"), 0), 0u);
#ifndef _WIN32
    EXPECT_TRUE(media::defaultSources().empty());
#else
    EXPECT_EQ(media::defaultSources().size(), 2u);
    for (auto& s : media::defaultSources()) {
        EXPECT_EQ(s.url.rfind("https://", 0), 0u);
        EXPECT_EQ(s.digestUrl.rfind("https://", 0), 0u);
    }
#endif
}

TEST(DownloadFFmpeg, TheRouteStartsIt) {
    test::FileServer srv;
    test::ServedApp served;
    served.app->ffSources = {{srv.url("/nothing.zip"), std::string(64, 'a'), ""}};
    auto res = served.post("/api/ffmpeg");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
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
    app->ffSources = {{srv.url("/slow.zip"), std::string(64, 'a'), ""}};
    app->DownloadFFmpeg();
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(app->mu);
        return app->dlDone > 0;
    }));
    auto start = std::chrono::steady_clock::now();
    app.reset();  // cancels the application and waits for the download task
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(ctx.cancelled());
    int left = 0;
    for (auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
        if (e.path().filename().string().rfind("dl-", 0) == 0) ++left;
    EXPECT_EQ(left, 0);
}
