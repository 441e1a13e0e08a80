// How a recording run fails and stops.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "base/format.hpp"
#include "base/paths.hpp"
#include "capture/segment_store.hpp"
#include "capture/tools.hpp"
#include "i18n/i18n.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace pelorin::capture {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;

const char* kPacedPicture = "color=c=gray:s=320x180:r=60,realtime";

struct runFixture {
    TempDir tmp;
    std::unique_ptr<Recorder> r;
    SessionOpts o;
    std::mutex mu;
    std::vector<std::string> logs;
    std::size_t frames = 0;

    explicit runFixture(const fs::path& ffmpeg) {
        i18n::Set("en");
        auto store = NewRecorder(tmp / "rec", ffmpeg, "", 480);
        EXPECT_TRUE(store.ok());
        r = std::move(*store);
        r->ListPoll = 50ms;
        o.Source.Graph = kPacedPicture;
        o.Encoder = "libx264";
        o.Height = 360;
        o.FpsMode = capture::testing::takesFpsMode(ffmpeg);
        o.T0 = Clock::now() - 5s;
        o.Logf = [this](const std::string& line) {
            std::lock_guard lock(mu);
            logs.push_back(line);
        };
        o.OnFrame = [this](double, std::span<const std::uint8_t>) {
            std::lock_guard lock(mu);
            ++frames;
        };
    }
    void expectIdle() {
        std::lock_guard lock(r->mu);
        EXPECT_TRUE(r->live.empty());
        EXPECT_TRUE(r->liveA.empty());
    }
    std::size_t pictureSegments() {
        std::lock_guard lock(r->mu);
        return static_cast<std::size_t>(std::count_if(r->segs.begin(), r->segs.end(), [](auto& s) { return !s.Audio; }));
    }
};

TEST(RunFaults, MissingFfmpegIsTheStartError) {
    TempDir where;
    runFixture f(where / "none" / "ffmpeg");
    f.o.Audio = std::make_shared<BeepSound>(BeepOptions{});
    base::Context ctx;
    Signal stop;
    auto t = Clock::now();
    auto st = f.r->Run(ctx, stop, f.o);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message.find("ffmpeg"), std::string::npos) << st.error().message;
    EXPECT_LT(Clock::now() - t, 5s);
    EXPECT_EQ(f.r->session, 1);
    f.expectIdle();
    f.o.Audio->Close();
}

TEST(RunFaults, FfmpegFailureCarriesItsTail) {
    PL_NEED_FFMPEG(ffmpeg, ffprobe);
    runFixture f(ffmpeg);
    f.o.Source.Graph = "nosuchfilter_pl";
    base::Context ctx;
    Signal stop;
    auto st = f.r->Run(ctx, stop, f.o);
    ASSERT_FALSE(st.ok());
    const std::string& m = st.error().message;
    EXPECT_EQ(m.rfind("ffmpeg: exit status ", 0), 0u) << m;
    EXPECT_NE(m.find("nosuchfilter_pl"), std::string::npos) << m;
    f.expectIdle();
}

TEST(RunFaults, StopDuringStartUp) {
    PL_NEED_FFMPEG(ffmpeg, ffprobe);
    runFixture f(ffmpeg);
    f.o.Audio = std::make_shared<BeepSound>(BeepOptions{});
    // The stop waits for ffmpeg to take its "q", so for its start too: a fraction of a second here, a
    // second under wine, where the two of a run (picture and sound) also start slower together.
    // Measured as one picture of the same source encoded for nothing.
    auto t = Clock::now();
    ASSERT_TRUE(platform::run({base::utf8(ffmpeg), "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                               kPacedPicture, "-frames:v", "1", "-c:v", "libx264", "-f", "null", "-"},
                              60s));
    const auto startUp = Clock::now() - t;
    base::Context ctx;
    Signal stop;
    stop.raise();
    t = Clock::now();
    auto st = f.r->Run(ctx, stop, f.o);
    EXPECT_TRUE(st.ok()) << st.error().message;
    EXPECT_LT(Clock::now() - t, 5s + 3 * startUp);
    f.expectIdle();

    base::Context cancelled;
    cancelled.cancel();
    Signal never;
    st = f.r->Run(cancelled, never, f.o);
    EXPECT_TRUE(st.ok()) << st.error().message;
    EXPECT_EQ(f.r->session, 2);
    f.expectIdle();
    f.o.Audio->Close();
    EXPECT_TRUE(f.logs.empty()) << f.logs.front();
}

TEST(RunFaults, SlowFrameHandlingLosesFramesNotPicture) {
    PL_NEED_FFMPEG(ffmpeg, ffprobe);
    runFixture f(ffmpeg);
    std::vector<double> times;
    std::atomic<bool> stalled{false};
    f.o.OnFrame = [&](double t, std::span<const std::uint8_t>) {
        times.push_back(t);
        if (times.size() == 1) {
            stalled = true;
            std::this_thread::sleep_for(6s);  // a stall: the queue of 6 fills in 1.5 s
        }
    };
    base::Context ctx;
    Signal stop;
    base::Status st;
    std::thread runner([&] { st = f.r->Run(ctx, stop, f.o); });
    while (!stalled) std::this_thread::sleep_for(10ms);
    // While the analysis stalls, the picture goes on being recorded: a reader that waited for the
    // consumer would hold up ffmpeg's pipe, and with it the segments, once the queue is full.
    std::this_thread::sleep_for(500ms);
    const double before = f.r->Buffered();
    std::this_thread::sleep_for(5s);
    const double during = f.r->Buffered() - before;
    std::this_thread::sleep_for(1500ms);
    stop.raise();
    runner.join();
    EXPECT_TRUE(st.ok()) << st.error().message;
    EXPECT_GE(during, 3.5);
    ASSERT_GE(times.size(), 4u);
    bool gap = false;
    for (std::size_t i = 1; i < times.size(); ++i) {
        double steps = (times[i] - times[0]) / 0.25;
        EXPECT_DOUBLE_EQ(steps, std::round(steps));  // lost frames keep their numbers
        if (times[i] - times[i - 1] > 0.3) gap = true;
    }
    EXPECT_TRUE(gap);
}

#ifndef _WIN32
TEST(RunFaults, SoundThatNeverConnectsIsLoggedOnce) {
    PL_NEED_FFMPEG(ffmpeg, ffprobe);
    TempDir bin;
    // An ffmpeg whose sound process never connects.
    fs::path wrapper = bin / "ffmpeg";
    test::writeFile(wrapper, "#!/bin/sh\ncase \"$*\" in *tcp://*) exec sleep 60;; esac\nexec '" + base::utf8(ffmpeg) +
                                 "' \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    runFixture f(wrapper);
    f.o.Audio = std::make_shared<BeepSound>(BeepOptions{});
    f.o.SoundConnectWait = 1s;
    f.o.StopWait = 1s;
    base::Context ctx;
    Signal stop;
    base::Status st;
    std::thread runner([&] { st = f.r->Run(ctx, stop, f.o); });
    std::this_thread::sleep_for(3500ms);
    std::size_t framesBefore = 0;
    {
        std::lock_guard lock(f.mu);
        framesBefore = f.frames;
    }
    bool soundLiveWhileRunning = false;
    {
        std::lock_guard lock(f.r->mu);
        soundLiveWhileRunning = f.r->liveA.count(1) > 0;
        EXPECT_EQ(f.r->live.count(1), 1u);
    }
    stop.raise();
    runner.join();
    f.o.Audio->Close();
    EXPECT_TRUE(st.ok()) << st.error().message;
    ASSERT_EQ(f.logs.size(), 1u);
    EXPECT_EQ(f.logs[0].rfind("Could not start recording sound: ", 0), 0u) << f.logs[0];
    EXPECT_GE(framesBefore, 8u);  // the picture went on
    EXPECT_FALSE(soundLiveWhileRunning);  // cuts do not wait for sound that gave up
    EXPECT_GE(f.pictureSegments(), 1u);
    f.expectIdle();
}

TEST(RunFaults, StopKillsAnFfmpegThatIgnoresQ) {
    TempDir bin;
    fs::path deaf = bin / "ffmpeg";
    test::writeFile(deaf, "#!/bin/sh\nexec sleep 60\n");
    fs::permissions(deaf, fs::perms::owner_all);
    runFixture f(deaf);
    f.o.StopWait = 300ms;
    for (bool viaContext : {false, true}) {
        base::Context ctx;
        Signal stop;
        base::Status st;
        auto t = Clock::now();
        std::thread runner([&] { st = f.r->Run(ctx, stop, f.o); });
        std::this_thread::sleep_for(200ms);
        if (viaContext) ctx.cancel();
        else stop.raise();
        runner.join();
        EXPECT_TRUE(st.ok()) << st.error().message;
        EXPECT_GE(Clock::now() - t, 450ms);
        EXPECT_LT(Clock::now() - t, 5s);
        f.expectIdle();
    }
}

// A stand-in ffmpeg: a shell script.
fs::path fakeFfmpeg(const TempDir& bin, const std::string& body) {
    fs::path p = bin / "ffmpeg";
    test::writeFile(p, "#!/bin/sh\n" + body + "\n");
    fs::permissions(p, fs::perms::owner_all);
    return p;
}

bool processGone(const std::string& pid) { return !fs::exists("/proc/" + pid); }

TEST(RunFaults, ATaskThatCannotStartEndsTheRunAndItsChildren) {
    TempDir bin;
    fs::path pids = bin / "pids";
    auto ffmpeg = fakeFfmpeg(bin, "echo $$ >> '" + base::utf8(pids) + "'\nexec sleep 60");
    for (std::string name : {"picture waiter", "sound waiter", "sound feeder", "frame reader", "frame consumer",
                             "picture list follower", "sound list follower"}) {
        runFixture f(ffmpeg);
        fs::remove(pids);
        f.o.Audio = std::make_shared<BeepSound>(BeepOptions{});
        f.r->failTask = [&](std::string_view task) { return task == name; };
        base::Context ctx;
        Signal stop;
        auto t = Clock::now();
        auto st = f.r->Run(ctx, stop, f.o);
        f.o.Audio->Close();
        ASSERT_FALSE(st.ok()) << name;
        EXPECT_NE(st.error().message.find(name), std::string::npos) << st.error().message;
        EXPECT_LT(Clock::now() - t, 10s) << name;
        f.expectIdle();
        // A child killed before its shell got to write its number is gone all the same.
        std::string started = test::readFile(pids);
        for (std::size_t at = 0; at < started.size();) {
            auto nl = started.find('\n', at);
            std::string pid = started.substr(at, nl - at);
            at = nl == std::string::npos ? started.size() : nl + 1;
            if (pid.empty()) continue;
            EXPECT_TRUE(processGone(pid)) << name << ": child " << pid << " is still there";
        }
    }
}

TEST(RunFaults, SegmentCutShortByAFullDiskIsNotIndexed) {
    TempDir bin;
    // ffmpeg's list gets the segment it was closing when the disk filled, then ffmpeg fails.
    auto ffmpeg = fakeFfmpeg(bin,
                             "while [ $# -gt 0 ]; do [ \"$1\" = -segment_list ] && list=$2; shift; done\n"
                             "printf 's001_000000.ts,0,2.1\\n' > \"$list\"; sleep 0.5\n"
                             "printf 's001_000000.ts,0,2.1\\ns001_000001.ts,2.1,4.1\\n' > \"$list\"\n"
                             "echo 'Error writing trailer: No space left on device' >&2; exit 1");
    runFixture f(ffmpeg);
    base::Context ctx;
    Signal stop;
    auto st = f.r->Run(ctx, stop, f.o);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message.find("No space left"), std::string::npos) << st.error().message;
    EXPECT_TRUE(st.error().is(base::ErrorKind::WriteFailed));
    ASSERT_EQ(f.pictureSegments(), 1u);
    EXPECT_EQ(f.r->segs[0].Path.filename(), "s001_000000.ts");
}

TEST(RunFaults, AnInputThatWillNotOpenIsAnInputFailure) {
    TempDir bin;
    auto ffmpeg = fakeFfmpeg(bin, "echo 'video=Cam: Error opening input: I/O error' >&2; exit 1");
    runFixture f(ffmpeg);
    base::Context ctx;
    Signal stop;
    auto st = f.r->Run(ctx, stop, f.o);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().is(base::ErrorKind::InputFailed)) << st.error().message;
    EXPECT_NE(st.error().message.find("Error opening input"), std::string::npos) << st.error().message;
}

TEST(RunFaults, LatencyDebugFileTakesTheErrorOutput) {
    PL_NEED_FFMPEG(ffmpeg, ffprobe);
    runFixture f(ffmpeg);
    fs::path file = f.tmp / "lat.txt";
    ::setenv("PL_DEBUG_LAT", base::utf8(file).c_str(), 1);
    f.o.Source.Graph = "nosuchfilter_pl";
    base::Context ctx;
    Signal stop;
    auto st = f.r->Run(ctx, stop, f.o);
    ::unsetenv("PL_DEBUG_LAT");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, "ffmpeg: exit status 1 ");
    EXPECT_NE(test::readFile(file).find("nosuchfilter_pl"), std::string::npos);
}
#endif

}  // namespace
}  // namespace pelorin::capture
