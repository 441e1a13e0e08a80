// The recording loop on scripted surroundings: a window provider, sound starters and sessions that
// end as the test says, on a clock the test moves. One test records a real video with ffmpeg.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/paths.hpp"
#include "capture/sources.hpp"
#include "capture/tools.hpp"
#include "core/app.hpp"
#include "core/recording_loop.hpp"
#include "i18n/i18n.hpp"
#include "media/ffmpeg.hpp"
#include "platform/process.hpp"
#include "platform/which.hpp"
#include "support/app_access.hpp"
#include "support/app_state.hpp"
#include "support/temp_dir.hpp"

using namespace pelorin;
using namespace std::chrono_literals;
using core::App;
using Access = App::TestAccess;
using Wall = std::chrono::steady_clock;
using ms = std::chrono::milliseconds;

namespace {

// Two shapes of one window on a 1920x1080 monitor. The full one covers the monitor exactly from
// 0,0; the other is 1280x720 at 100,100. The handle is 0x2a in both, so a switch between them
// looks like the same window entering or leaving full screen. A test that needs a different window
// changes HWND.
capture::Window gameWindow(bool full) {
    capture::Window w;
    w.HWND = 0x2a;
    w.Title = "TEKKEN 8";
    w.MonW = 1920;
    w.MonH = 1080;
    w.W = full ? 1920 : 1280;
    w.H = full ? 1080 : 720;
    w.X = full ? 0 : 100;
    w.Y = full ? 0 : 100;
    w.Monitor = 7;
    return w;  // PID 0: the administrator check has nothing to look at
}

// How one scripted session ends.
struct Outcome {
    // An empty error together with byItself false means a stop, so a default Outcome is a stopped
    // session of one second.
    std::string error;    // a failure with this text; empty: stopped (as the watchdog does)
    int seconds = 1;      // how long it ran on the loop's clock
    bool byItself = false;  // ended with success on its own, nobody stopped it
    // Called by run on the loop's side before the clock moves and with mu released, so it can
    // change the settings or the app's state in the middle of a session.
    std::function<void(App&)> during;
};
// The default of one second makes a quick failure, the kind that counts towards the next capture
// method. Tests pass 20 or more for a slow one. An empty text would turn the outcome into a stop.
Outcome fails(std::string e, int seconds = 1) { return {std::move(e), seconds}; }
Outcome stopped() { return {}; }

// What one session was asked to do.
struct Seen {
    // The position comes from the app's state when the session starts, while the encoder, source
    // and input arguments come from the options handed to the session.
    int capIdx = 0;
    std::string encoder, source, audio;
    std::vector<std::string> input;
    bool sound = false;
};

// The length is the one the loop asked for, not the one it really slept. The other fields are what
// the page would show at the moment the wait begins.
struct WaitSeen {
    ms asked;
    std::string state, err, phase;
};

// An App whose recording loop runs on scripted surroundings.
struct Rig {
    // Declared first so that it is destroyed last: the app below still has its folders inside it
    // when it goes away.
    test::TempDir dir;
    base::Context ctx;
    std::shared_ptr<App> app;
    // A real starting point that stays fixed. The loop's time is this plus clockMs, so it stands
    // still until a scripted session or a wait moves it.
    const Wall::time_point origin = Wall::now();
    // Atomic because it is read and moved without mu.
    std::atomic<std::int64_t> clockMs{0};

    std::mutex mu;  // guards what follows
    std::deque<Outcome> script;
    std::vector<Seen> seen;
    std::vector<WaitSeen> waits;
    capture::Window window = gameWindow(false);
    int findCalls = 0;

    // Builds an app in a temporary folder and replaces the loop's surroundings with scripted ones.
    // The second argument is the encoder the tools claim to have detected; "libx264" stands for a
    // machine with no GPU encoder. Tests may swap single seams afterwards, but before they start
    // the loop.
    explicit Rig(core::Config cfg = {}, std::string detected = "h264_nvenc") {
        auto dirs = core::makeDirs(dir / "roam", dir / "local");
        EXPECT_TRUE(dirs);
        app = App::New(ctx, *dirs, "", "");
        // Some tests compare log lines with literal English text, so the language must not depend
        // on the machine.
        cfg.Lang = "en";
        EXPECT_TRUE(app->SetConfig(cfg).ok());
        Access::woken(*app);  // the settings change's wake is not part of the test
        // Without tools the loop would sit in its "tools" wait and start no session.
        test::setTools(*app, std::make_shared<media::Tools>(dir / "ffmpeg", dir / "ffprobe", detected));

        auto& s = Access::seams(*app);
        s.recClock = [this] { return origin + ms(clockMs.load()); };
        // Moves the clock by the full length asked but sleeps what onWait returns, 1 ms by
        // default. A 20 s pause thus passes at once, while rules that measure time still see 20 s.
        s.waitLength = [this](ms d) {
            auto st = test::recState(*app);
            clockMs += d.count();
            std::lock_guard lock(mu);
            waits.push_back({d, st.state, st.err, st.phase});
            // The wait is already in the list, so the count starts at 1 for the first. onWait runs
            // with mu held, and a callback that locks mu would block for good.
            return onWait(waits.size());
        };
        s.watchTick = 1h;  // the watchdogs stay out of the loop's tests
        s.findGame = [this]() -> base::Result<capture::Window> {
            std::lock_guard lock(mu);
            ++findCalls;
            return window;
        };
        // The window is still there whenever the loop looks again. A test of a closed game returns
        // false here.
        s.refreshWindow = [](capture::Window&) { return true; };
        // Game sound fails unless a test supplies it, so by default the sessions are recorded
        // without a feed.
        s.startGameAudio = [](std::uint32_t) -> base::Result<std::shared_ptr<capture::SoundFeed>> {
            return base::fail("no loopback here");
        };
        s.runSession = [this](const base::Context&, const capture::Signal& stop, const capture::SessionOpts& o) {
            return run(stop, o);
        };
    }
    ~Rig() { ctx.cancel(); }

    // The real length of a wait once noted; tests change it.
    std::function<ms(std::size_t count)> onWait = [](std::size_t) { return ms(1); };

    // Plays one session: notes what was asked, takes the next outcome, runs its callback, moves
    // the clock and reports the end. With the script used up it cancels the context, and that last
    // session is noted too. Three outcomes therefore leave four entries in seen, which is why the
    // expected lists are one longer than the scripts.
    base::Status run(const capture::Signal& stop, const capture::SessionOpts& o) {
        auto st = test::recState(*app);
        Outcome out;
        {
            // Held just for the bookkeeping. The callback below runs after it is released.
            std::lock_guard lock(mu);
            seen.push_back({st.capIdx, o.Encoder, o.Source.Desc, st.audio, o.Source.InputArgs, o.Audio != nullptr});
            if (script.empty()) {
                ctx.cancel();
                return {};
            }
            out = script.front();
            script.pop_front();
        }
        if (out.during) out.during(*app);
        clockMs += out.seconds * 1000;
        // Failures carry the kind that a real run gives its ffmpeg error output.
        if (!out.error.empty()) return base::fail(capture::failureKind(out.error), out.error);
        // A stopped session and one that ended by itself both return success. The raised signal is
        // the sole difference, and the loop treats an end without it as a failure.
        if (!out.byItself) stop.raise();
        return {};
    }

    // Runs the loop until the script is used up or the context ends.
    void loop(std::chrono::seconds limit = 60s) {
        // A thread's join has no time limit, so the end is announced through a future that can be
        // waited for with one. The limit is real time, not the scripted clock.
        std::promise<void> done;
        auto finished = done.get_future();
        // Joined when this function returns, so tests can read what the loop's thread wrote as
        // soon as loop() is back.
        std::jthread t([&] {
            Access::recLoop(*app);
            done.set_value();
        });
        if (finished.wait_for(limit) != std::future_status::ready) {
            ADD_FAILURE() << "the loop did not end";
            ctx.cancel();
            // A loop that ignores the cancel would hold the whole test run until its time limit.
            if (finished.wait_for(10s) != std::future_status::ready) {
                std::fprintf(stderr, "the recording loop hangs after the cancel\n");
                // Returning is no way out here: the thread's destructor would wait for the same
                // stuck loop.
                std::abort();
            }
        }
    }

    // Log lines (without their time) that are, or start with, text.
    int logged(const std::string& text, bool prefix = false) const {
        int n = 0;
        for (const std::string& line : app->Logs()) {
            // The time takes the first nine characters. A shorter line would make substr throw.
            std::string_view l = std::string_view(line).substr(9);
            if (prefix ? l.starts_with(text) : l == text) ++n;
        }
        return n;
    }
    // One word per session, for example "0n" for position 0 with h264_nvenc and "1x" for position
    // 1 with libx264; another encoder shows as "?". It locks mu, so call it before taking the lock
    // in a test.
    std::string methods(bool card = false) {
        std::lock_guard lock(mu);
        std::string out;
        for (const Seen& s : seen) {
            if (!out.empty()) out += ' ';
            out += std::to_string(s.capIdx) + (s.encoder == "libx264" ? "x" : s.encoder == "h264_nvenc" ? "n" : "?");
        }
        (void)card;
        return out;
    }
};

// Game source, 720 lines and automatic encoder unless the test says otherwise. The language is
// left alone because Rig sets it on its own copy.
core::Config settings(core::SourceKind source = core::SourceKind::Game, std::string encoder = "auto") {
    core::Config c;
    c.Resolution = 720;
    c.Encoder = std::move(encoder);
    c.Source = source;
    return c;
}

}  // namespace

// The text is cut at the first line break that is not its first character and then held to 300
// bytes, with an ellipsis if something was cut there. Exactly 300 bytes stay whole. With 299 x's
// before a two-byte é, byte 300 would be half a character, so the cut falls back to 299.
TEST(RecordRules, ShortErrors) {
    const std::string longLine(500, 'x');
    const struct {
        std::string in, out;
    } cases[] = {
        {"ffmpeg: exit status 1 boom", "ffmpeg: exit status 1 boom"},
        {"first line\nsecond line", "first line"},
        {"\nfirst\nsecond", "\nfirst"},  // a break at the very start does not count
        {"", ""},
        {longLine, std::string(300, 'x') + "…"},
        {std::string(299, 'x') + "é rest", std::string(299, 'x') + "…"},  // never half a character
        {longLine + "\nmore", std::string(300, 'x') + "…"},
        {std::string(300, 'y'), std::string(300, 'y')},
    };
    for (const auto& c : cases) EXPECT_EQ(core::shortErr(base::fail(c.in)), c.out) << c.in.substr(0, 40);
}

// ffmpeg prints an object's address in its messages, and it differs from run to run. Without
// dropping it, the same failure would look new each time and the loop would never recognise a
// repeat.
TEST(RecordRules, AddressesDoNotMakeErrorsDiffer) {
    const struct {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"[dshow @ 000001f2a3b4c5d6] Could not run graph", "[dshow @ 000001f2a3b4ffff] Could not run graph", true},
        {"[h264_nvenc @ 0x55d0c1] OpenEncodeSessionEx failed", "[h264_nvenc @ 0x7f00aa] OpenEncodeSessionEx failed", true},
        {"[gfxcapture @ 0xABC] failed", "[gfxcapture @ 12] failed", true},
        {"[dshow @ 0x1] Could not run graph", "[dshow @ 0x1] I/O error", false},
        {"device busy", "device gone", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(core::normErr(c.a) == core::normErr(c.b), c.same) << c.a << " | " << c.b;
    }
    // The address goes together with the blank before it, with or without 0x, and at more than one
    // place in the text.
    EXPECT_EQ(core::normErr("[dshow @ 0x55d0] x @ 12ab y"), "[dshow @] x @ y");
}

// The error's kind decides, not its message: the last two checks use the same words, "ffmpeg: exit
// status 1", and differ in kind alone. The first two show how the kind is found from ffmpeg's
// output.
TEST(RecordRules, InputFailedAndMethods) {
    using capture::failureKind;
    EXPECT_TRUE(core::inputFailed(base::fail(failureKind("video=Cam: Error opening input: I/O error"), "ffmpeg")));
    EXPECT_FALSE(core::inputFailed(base::fail(failureKind("Error while opening encoder"), "ffmpeg")));
    EXPECT_TRUE(core::inputFailed(base::fail(base::ErrorKind::InputFailed, "ffmpeg: exit status 1")));
    EXPECT_FALSE(core::inputFailed(base::fail(base::ErrorKind::TimedOut, "ffmpeg: exit status 1")));
    // The next position is (pos + 1) modulo the number of methods, four in a window and three in
    // full screen. Position 3 does not exist in full screen but still gives a valid answer there:
    // 4 modulo 3 is 1.
    const struct {
        int pos;
        bool full;
        int next;
    } ring[] = {{0, false, 1}, {1, false, 2}, {2, false, 3}, {3, false, 0},
                {0, true, 1},  {1, true, 2},  {2, true, 0},  {3, true, 1}};
    for (const auto& r : ring) EXPECT_EQ(core::nextCapture(r.pos, r.full), r.next) << r.pos << " " << r.full;
    using M = capture::Method;
    // The begin and the end come from two separate calls, which works just because both refer to
    // the same lasting list.
    const std::vector<M> windowed(core::gameModes(false).begin(), core::gameModes(false).end());
    const std::vector<M> full(core::gameModes(true).begin(), core::gameModes(true).end());
    EXPECT_EQ(windowed, (std::vector<M>{M::Monitor, M::Dda, M::Window, M::Gdi}));
    // Full screen lacks the Window method, so position 2 means Window in one list and Gdi in the
    // other. A position is meaningful only together with the full screen state.
    EXPECT_EQ(full, (std::vector<M>{M::Monitor, M::Dda, M::Gdi}));
}

// The looping and real-time options stand before -i because ffmpeg applies them to the input that
// follows. A path with a blank stays one argument without quotes. The picture is scaled to fit and
// padded to 16:9.
TEST(RecordRules, TestVideoSource) {
    auto s = capture::TestSource(base::pathFromUtf8("clips/a b.mp4"), 1080);
    EXPECT_EQ(s.InputArgs, (std::vector<std::string>{"-re", "-stream_loop", "-1", "-i", "clips/a b.mp4"}));
    EXPECT_EQ(s.Graph, "[0:v]scale=1920:1080:force_original_aspect_ratio=decrease,pad=1920:1080:-1:-1,format=bgra");
    EXPECT_EQ(s.Desc, "src.test");
    // A request for 360 lines still gives 1280x720, so small heights are raised.
    EXPECT_EQ(capture::TestSource("x.mp4", 360).Graph.substr(0, 22), "[0:v]scale=1280:720:fo");
}

// Each character of `want` is one session: its capture position and encoder (n: h264_nvenc, x: libx264).
TEST(RecordLoop, QuickFailuresWalkTheMethodsThenTheEncoder) {
    // The number makes each text different, which keeps the rule about repeated errors out of the
    // log counts below.
    auto q = [](int k) { return fails("boom " + std::to_string(k)); };
    // Twenty seconds is long enough not to count as a quick failure.
    auto slow = [](int k) { return fails("slow " + std::to_string(k), 20); };
    auto itself = [] {
        Outcome o;
        o.byItself = true;
        return o;
    };
    // "Error opening input" is the part that marks the failure as the input's, so a change of
    // encoder would not help. The cases append a number to keep the texts apart.
    const std::string inputErr = "ffmpeg: exit status 1 Error opening input: no such window";
    struct Case {
        const char* name;
        bool full;
        std::string detected;
        std::vector<Outcome> outcomes;
        std::string want;
        int methodLogs, cpuLogs;
        std::string fallback;
    };
    // Two quick failures move on one method. In "windowed", eight use up positions 0 to 3 on the
    // GPU, and the step after 3 goes to 0 with the CPU encoder; after eight more nothing is left,
    // so position 3 stays. That makes three method lines per encoder, six in all, and one fallback
    // line. In the slow case q(1) and q(3) make the pair despite slow(2) between them, and q(6)
    // and q(8) make the next.
    const Case cases[] = {
        {"windowed", false, "h264_nvenc",
         {q(1), q(2), q(3), q(4), q(5), q(6), q(7), q(8), q(9), q(10), q(11), q(12), q(13), q(14), q(15), q(16),
          q(17)},
         "0n 0n 1n 1n 2n 2n 3n 3n 0x 0x 1x 1x 2x 2x 3x 3x 3x 3x", 6, 1, "gpuFailed"},
        {"full screen walks three", true, "h264_nvenc",
         {q(1), q(2), q(3), q(4), q(5), q(6), q(7), q(8), q(9), q(10), q(11), q(12)},
         "0n 0n 1n 1n 2n 2n 0x 0x 1x 1x 2x 2x 2x", 4, 1, "gpuFailed"},
        {"an input that cannot be opened keeps the encoder", false, "h264_nvenc",
         {fails(inputErr + " 1"), fails(inputErr + " 2"), fails(inputErr + " 3"), fails(inputErr + " 4"),
          fails(inputErr + " 5"), fails(inputErr + " 6"), fails(inputErr + " 7"), fails(inputErr + " 8"),
          fails(inputErr + " 9")},
         "0n 0n 1n 1n 2n 2n 3n 3n 3n 3n", 3, 0, ""},
        {"slow failures neither count nor reset", false, "h264_nvenc",
         {q(1), slow(2), q(3), slow(4), slow(5), q(6), slow(7), q(8)}, "0n 0n 0n 1n 1n 1n 1n 1n 2n", 2, 0, ""},
        {"a stop resets the count", false, "h264_nvenc", {q(1), stopped(), q(2), stopped(), q(3), q(4)},
         "0n 0n 0n 0n 0n 0n 1n", 1, 0, ""},
        {"a capture that ends by itself failed", false, "h264_nvenc", {itself(), itself()}, "0n 0n 1n", 1, 0, ""},
        {"the CPU encoder has nothing to fall back to", false, "libx264",
         {q(1), q(2), q(3), q(4), q(5), q(6), q(7), q(8), q(9), q(10)}, "0x 0x 1x 1x 2x 2x 3x 3x 3x 3x 3x", 3, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(settings(), c.detected);
        rig.window = gameWindow(c.full);
        rig.script.assign(c.outcomes.begin(), c.outcomes.end());
        rig.loop();
        EXPECT_EQ(rig.methods(), c.want);
        EXPECT_EQ(rig.logged(i18n::T("log.methodFailed")), c.methodLogs);
        EXPECT_EQ(rig.logged(i18n::T("log.cpuFallback")), c.cpuLogs);
        EXPECT_EQ(test::recState(*rig.app).fallback, c.fallback);
        // An empty argument leaves the fixed start of the message, used as a prefix. Outcomes that
        // were stops write no such line, but a capture that ended by itself does, although its
        // error is empty. In the reset case six outcomes with two stops give four lines.
        EXPECT_EQ(rig.logged(i18n::T("log.recStopped", ""), true), static_cast<int>(c.outcomes.size()) -
                                                                          static_cast<int>(std::count_if(
                                                                              c.outcomes.begin(), c.outcomes.end(),
                                                                              [](const Outcome& o) {
                                                                                  return o.error.empty() && !o.byItself;
                                                                              })));
    }
}

TEST(RecordLoop, TheSameErrorIsSaidThreeTimesThenWaitsLonger) {
    // The CPU encoder has no fallback, so nothing but the method changes during the test.
    Rig rig(settings(), "libx264");
    // Four failures that differ only in an object address, then a stop, then one more session.
    for (const char* addr : {"0x55d0c1", "0x7f00aa", "0x1", "0xdead"})
        rig.script.push_back(fails(std::string("ffmpeg: exit status 1 [x11grab @ ") + addr + "] Cannot open display\nmore"));
    rig.script.push_back(stopped());
    rig.loop();

    EXPECT_EQ(rig.logged(i18n::T("log.recStopped", ""), true), 3);
    // The log keeps the whole text with its address and second line, while the page's err, checked
    // at the end, holds the first line alone.
    EXPECT_EQ(rig.logged(i18n::T("log.recStopped", "ffmpeg: exit status 1 [x11grab @ 0x55d0c1] Cannot open display\nmore")),
              1);
    EXPECT_EQ(rig.logged(i18n::T("log.methodFailed")), 1);  // the second failure's; the fourth's is quiet
    // Sessions 1-3 and, after the stop cleared the count, session 6 say they started.
    EXPECT_EQ(rig.logged("Recording started: ", true), 4);
    std::lock_guard lock(rig.mu);
    // Four failures, four waits: the stop is followed by the next session without a pause.
    ASSERT_EQ(rig.waits.size(), 4u);
    // The first two equal failures wait 5 s, and from the third on it is 20 s.
    const ms want[] = {5s, 5s, 20s, 20s};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(rig.waits[i].asked, want[i]) << i;
        EXPECT_EQ(rig.waits[i].state, "error");
        EXPECT_EQ(rig.waits[i].phase, i18n::T("rec.pvStopped"));
    }
    EXPECT_EQ(rig.waits[3].err, "ffmpeg: exit status 1 [x11grab @ 0xdead] Cannot open display");
}

TEST(RecordLoop, EncoderChoiceAndItsFallbacks) {
    {
        SCOPED_TRACE("gpu asked, none works");
        Rig rig(settings(core::SourceKind::Game, "gpu"), "libx264");
        rig.script = {stopped(), stopped()};
        rig.loop();
        // The detected encoder is the CPU's, so the GPU wish cannot be met from the first session
        // on. Three sessions run, yet the log says so once.
        EXPECT_EQ(rig.methods(), "0x 0x 0x");
        EXPECT_EQ(rig.logged(i18n::T("log.noGpu")), 1);
        EXPECT_EQ(test::recState(*rig.app).fallback, "noGpu");
    }
    {
        SCOPED_TRACE("the CPU after a failing GPU lasts until the setting changes");
        Rig rig(settings(), "h264_nvenc");
        // Full screen has three methods, so six quick failures are enough to reach the CPU
        // encoder.
        rig.window = gameWindow(true);
        Outcome change = stopped();
        // Starts from the app's present settings so that the encoder is the one thing that
        // changes.
        change.during = [](App& app) {
            auto c = app.Config();
            c.Encoder = "gpu";
            EXPECT_TRUE(app.SetConfig(c).ok());
        };
        rig.script = {fails("a"), fails("b"), fails("c"), fails("d"), fails("e"), fails("f"), stopped(), stopped(), change};
        rig.loop();
        // The two plain stops do not bring the GPU back. The session that changes the setting
        // still runs on the CPU, and the one after it starts at position 0 with h264_nvenc.
        EXPECT_EQ(rig.methods(), "0n 0n 1n 1n 2n 2n 0x 0x 0x 0n");
        auto st = test::recState(*rig.app);
        EXPECT_EQ(st.fallback, "");
        EXPECT_EQ(st.encFor, "gpu");
    }
}

TEST(RecordLoop, GameSoundAndStartLines) {
    {
        SCOPED_TRACE("no game sound: said once, recorded without");
        Rig rig(settings());
        rig.script = {stopped(), stopped()};
        rig.loop();
        EXPECT_EQ(rig.logged(i18n::T("log.noGameAudio", "no loopback here")), 1);
        std::lock_guard lock(rig.mu);
        // Two scripted sessions and the closing one, so the start line is expected three times and
        // the missing sound is still reported once.
        for (const Seen& s : rig.seen) {
            EXPECT_FALSE(s.sound);
            EXPECT_EQ(s.audio, "audio.noneNoApp");
        }
        EXPECT_EQ(rig.logged(i18n::T("log.recStart", i18n::T(rig.seen[0].source), 1280, 720, 720,
                                     i18n::T("audio.noneNoApp"), "h264_nvenc")),
                  3);
    }
    {
        SCOPED_TRACE("the game's sound is the feed");
        Rig rig(settings());
        // Keeps a reference to each feed, so its queue can be looked at after the session has let
        // go of it.
        std::vector<std::shared_ptr<capture::SoundFeed>> feeds;
        Access::seams(*rig.app).startGameAudio = [&](std::uint32_t) -> base::Result<std::shared_ptr<capture::SoundFeed>> {
            feeds.push_back(std::make_shared<capture::BeepSound>(capture::BeepOptions{}));
            return feeds.back();
        };
        rig.script = {stopped()};
        rig.loop();
        std::lock_guard lock(rig.mu);
        ASSERT_EQ(rig.seen.size(), 2u);
        EXPECT_TRUE(rig.seen[0].sound);
        EXPECT_EQ(rig.seen[0].audio, "audio.beep");
        // The session closed its feed: the queue ends once drained.
        auto data = feeds.at(0)->Data();
        // Throws away what was queued before the session ended, so the check below can see just
        // what arrives afterwards.
        while (data->tryReceive()) {
        }
        EXPECT_FALSE(data->receiveFor(5s).has_value());
    }
}

TEST(RecordLoop, WaitsForTheGameAndSaysSoOnce) {
    Rig rig(settings());
    int calls = 0;
    Access::seams(*rig.app).findGame = [&]() -> base::Result<capture::Window> {
        // Calls 1 to 4 find nothing, call 5 finds the game for the one scripted session, and calls
        // 6 to 12 find nothing again. Finding the game makes the waiting message due once more,
        // hence two log lines.
        ++calls;
        if (calls == 12) rig.ctx.cancel();
        if (calls == 5) return gameWindow(false);  // found once, then gone again
        return i18n::Errorf("game.notFound");
    };
    rig.script = {stopped()};
    rig.loop();
    EXPECT_EQ(rig.logged(i18n::T("log.waitGame")), 2);
    std::lock_guard lock(rig.mu);
    // Four waits before the game was found and six after it, for calls 6 to 11. Whether call 12
    // still waits after its cancel is left open.
    ASSERT_GE(rig.waits.size(), 10u);
    for (const WaitSeen& w : rig.waits) {
        EXPECT_EQ(w.asked, 2s);
        EXPECT_EQ(w.state, "game");
        EXPECT_EQ(w.phase, i18n::T("phase.waitGame"));
    }
}

TEST(RecordLoop, AWakeEndsTheWaitAtOnce) {
    Rig rig(settings());
    // A real hour, so nothing but the wake can bring the second search within the deadline.
    rig.onWait = [](std::size_t) { return ms(1h); };
    std::atomic<int> calls{0};
    Access::seams(*rig.app).findGame = [&]() -> base::Result<capture::Window> {
        if (++calls == 2) rig.ctx.cancel();
        return i18n::Errorf("game.notFound");
    };
    std::jthread t([&] { Access::recLoop(*rig.app); });
    auto deadline = Wall::now() + 30s;
    while (calls.load() < 1 && Wall::now() < deadline) std::this_thread::sleep_for(10ms);
    // The first search is counted before its wait begins, so this wake may come a moment too
    // early. It has to be remembered for the coming wait, or the second search would not happen in
    // time.
    rig.app->wake();
    while (calls.load() < 2 && Wall::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(calls.load(), 2);
    // The thread was declared after the rig and is joined first, before the rig's destructor could
    // cancel. If the wake failed, the join would hang without this line.
    rig.ctx.cancel();
}

// A capture that has shown the match vouches for itself only: after another method or the CPU
// encoder, the picture is judged again.
TEST(RecordLoop, APictureProvenByOneCaptureIsJudgedAgainAfterAChange) {
    Rig rig(settings(), "h264_nvenc");
    std::vector<bool> provenAtStart;
    std::vector<Outcome> outs;
    for (int k = 1; k <= 10; ++k) {
        Outcome o = fails("boom " + std::to_string(k));
        // Notes the flag as the session found it, then sets it as if this capture had shown the
        // match.
        o.during = [&provenAtStart](App& app) {
            provenAtStart.push_back(test::recState(app).capProven);
            test::AppAccess::change(app, [](test::AppAccess::Parts p) { p.frames.capProven = true; });
        };
        outs.push_back(o);
    }
    rig.script.assign(outs.begin(), outs.end());
    rig.loop();
    EXPECT_EQ(rig.methods(), "0n 0n 1n 1n 2n 2n 3n 3n 0x 0x 1x");
    // The second try of a method finds the flag its first try set; the first session after a
    // change finds it cleared. The ninth entry covers the step from 3n to 0x. Session 11 has no
    // callback and leaves no entry.
    EXPECT_EQ(provenAtStart, (std::vector<bool>{false, true, false, true, false, true, false, true, false, true}));
}

// What one capture learned (the method it walked to, the watchdog's switches and hint, a picture
// proven) belongs to its window as it was: another window, the same window entering or leaving full
// screen, and another card each start the capture afresh.
TEST(RecordLoop, TheCaptureStartsAfreshOnAnotherWindowFullScreenOrCard) {
    Rig rig(settings(), "h264_nvenc");
    std::vector<std::string> atStart;  // capIdx, switches, hinted, proven at each session's start
    // Makes a callback that notes the state, plants values a fresh capture would not have, and
    // then runs the extra step, if there is one. That step is captured by value because the
    // parameter is gone when the session runs.
    auto learn = [&](std::function<void()> then) {
        return [&atStart, then](App& app) {
            auto st = test::recState(app);
            atStart.push_back(std::to_string(st.capIdx) + std::to_string(st.capSwitches) + (st.capHinted ? "h" : "-") +
                              (st.capProven ? "p" : "-"));
            Access::change(app, [](Access::Parts p) {
                p.recording.capSwitches = 4;
                p.recording.capHinted = true;
                p.frames.capProven = true;
            });
            if (then) then();
        };
    };
    auto next = [&](std::function<void()> then = nullptr) {
        Outcome o = fails("boom");
        o.during = learn(std::move(then));
        return o;
    };
    // Same title, place and size; the handle alone makes it another window.
    auto other = gameWindow(false);
    other.HWND = 0x2b;
    // Session 3 runs on position 1 and its failure is the first there. The window then goes full
    // screen, and session 4 starts at 0 and fails. If the count carried over, that would be the
    // second failure and session 5 would start at position 1, but it notes "04hp".
    rig.script = {next(), next(), next([&] { rig.window = gameWindow(true); }),  // full screen
                  next(), next([&] { rig.window = other; }),                       // another window
                  next()};
    rig.loop();
    // A session that learned something hands it on to the next on the same window; two quick
    // failures walk to the next method (and judge its picture afresh). The failures counted on one
    // window do not walk the next one's.
    EXPECT_EQ(atStart, (std::vector<std::string>{"00--", "04hp", "14h-", "00--", "04hp", "00--"}));

    // Cards: the attempt walked on one card starts again at the first for another.
    auto c = settings(core::SourceKind::Card);
    c.CardVideo = "HD60 S";
    Rig card(c);
    Access::seams(*card.app).listDevices = [](const base::Context&, const std::filesystem::path&) {
        return base::Result<std::vector<capture::Device>>(std::vector<capture::Device>{
            {"HD60 S", true, false, "/dev/video7", ""}, {"Cam Link 4K", true, false, "/dev/video9", ""}});
    };
    Outcome change = fails("c");
    // The callback changes its own copy of the settings, so it must be mutable.
    change.during = [c](App& app) mutable {
        c.CardVideo = "Cam Link 4K";
        // Rig set the language on its own copy, so this one still holds the default.
        c.Lang = "en";
        EXPECT_TRUE(app.SetConfig(c).ok());
    };
    card.script = {fails("a"), fails("b"), change, fails("d")};
    card.loop();
    // Two failures move the first card to position 1. Session 3 selects the other card, so session
    // 4 starts at 0, and its single failure is not enough to move on.
    EXPECT_EQ(card.methods(), "0n 0n 1n 0n 0n");
}

// A full disk: no other method or encoder is tried, the loop waits longer each time, the page says
// how much room is left and the log says it once, until a session runs again.
TEST(RecordLoop, AFullDiskPausesTheRecordingAndSaysSo) {
    Rig rig(settings(), "h264_nvenc");
    // The shift makes 123 MiB in bytes, the number the message has to show.
    Access::seams(*rig.app).freeSpace = [](const std::filesystem::path&) { return std::int64_t(123) << 20; };
    const std::string full = "ffmpeg: exit status 1 av_interleaved_write_frame(): No space left on device";
    rig.script = {fails(full), fails(full), fails(full), stopped(), fails(full)};
    rig.loop();
    // Three quick failures in a row would otherwise have changed the method after the second.
    EXPECT_EQ(rig.methods(), "0n 0n 0n 0n 0n 0n");
    std::lock_guard lock(rig.mu);
    std::vector<ms> asked;
    for (const WaitSeen& w : rig.waits) asked.push_back(w.asked);
    // The wait doubles from 5 s to 20 s over three failures. The stopped session resets it, so the
    // next full disk begins at 5 s and is logged a second time.
    EXPECT_EQ(asked, (std::vector<ms>{5s, 10s, 20s, 5s}));
    ASSERT_FALSE(rig.waits.empty());
    EXPECT_EQ(rig.waits[0].state, "error");
    EXPECT_EQ(rig.waits[0].err.rfind("The disk is full (123 MB free on ", 0), 0u) << rig.waits[0].err;
    EXPECT_EQ(rig.logged("The disk is full (123 MB free on ", true), 2);
}

TEST(RecordLoop, CardWithoutADeviceWaits) {
    Rig rig(settings(core::SourceKind::Card));
    rig.onWait = [&](std::size_t n) {
        // No session can start to end the test, so the third wait does it.
        if (n == 3) rig.ctx.cancel();
        return ms(1);
    };
    rig.loop();
    std::lock_guard lock(rig.mu);
    EXPECT_TRUE(rig.seen.empty());
    EXPECT_EQ(rig.findCalls, 0);
    ASSERT_EQ(rig.waits.size(), 3u);
    for (const WaitSeen& w : rig.waits) {
        EXPECT_EQ(w.asked, 2s);
        EXPECT_EQ(w.state, "card");
        EXPECT_EQ(w.phase, i18n::T("phase.waitCard"));
    }
}

TEST(RecordLoop, CardDevicesAttemptsAndSound) {
    auto c = settings(core::SourceKind::Card);
    c.CardVideo = "HD60 S";
    c.CardAudio = "HD60 S Audio";
    Rig rig(c);
    Access::seams(*rig.app).listDevices = [](const base::Context&, const std::filesystem::path&) {
        return base::Result<std::vector<capture::Device>>(std::vector<capture::Device>{
            {"HD60 S", true, false, "/dev/video7", ""}, {"HD60 S Audio", false, true, "", "alsa_input.hd60"}});
    };
    std::vector<std::string> asked;
    Access::seams(*rig.app).startDeviceAudio = [&](const std::filesystem::path&, std::string_view id)
        -> base::Result<std::shared_ptr<capture::SoundFeed>> {
        asked.emplace_back(id);
        return base::fail("device busy");
    };
    rig.script = {fails("a"), fails("b"), fails("c"), fails("d"), fails("e"), fails("f"), fails("g")};
    rig.loop();
    // A card has three positions to try. After two failures on each, the CPU encoder starts again
    // at the first.
    EXPECT_EQ(rig.methods(), "0n 0n 1n 1n 2n 2n 0x 0x");
    EXPECT_EQ(rig.logged(i18n::T("log.cardAudioFailed", "device busy")), 1);
    EXPECT_EQ(rig.logged(i18n::T("log.cardStart", "HD60 S", 720, i18n::T("audio.none"), "h264_nvenc")), 6);
    EXPECT_EQ(rig.logged(i18n::T("log.cardStart", "HD60 S", 720, i18n::T("audio.none"), "libx264")), 2);
    // The sound device is tried again at each of the eight sessions, but its failure is logged
    // once. It is asked for by the id from the list, not by the name in the settings.
    EXPECT_EQ(asked.size(), 8u);
    EXPECT_EQ(asked.at(0), "alsa_input.hd60");
    std::lock_guard lock(rig.mu);
    const Seen& first = rig.seen.at(0);
    EXPECT_EQ(first.source, "src.card");
    EXPECT_EQ(first.audio, "audio.none");
    EXPECT_FALSE(first.sound);
    // The picture device appears in ffmpeg's arguments by its path; only the end is compared, so
    // something may stand before it.
    EXPECT_TRUE(std::any_of(first.input.begin(), first.input.end(),
                            [](const std::string& a) { return a.ends_with("/dev/video7"); }));
    // With a card there is no game window, and the card's name takes the title's place.
    EXPECT_EQ(test::recState(*rig.app).win.Title, "HD60 S");
}

// A card device that is not in the list is looked for in a new one at most once a minute, not at
// every retry (a listing takes seconds).
TEST(RecordLoop, AMissingCardIsListedForAtMostOnceAMinute) {
    auto c = settings(core::SourceKind::Card);
    c.CardVideo = "Unplugged";
    Rig rig(c);
    std::atomic<int> lists{0};
    Access::seams(*rig.app).listDevices = [&lists](const base::Context&, const std::filesystem::path&) {
        ++lists;
        return base::Result<std::vector<capture::Device>>(std::vector<capture::Device>{{"HD60 S", true, false, "/dev/video7", ""}});
    };
    // Sessions start although the card is not listed. The first listing serves the three short
    // failures, whose runs and waits stay under a minute. The fourth session takes 70 s, so the
    // next attempt lists again, and the last ones fall within a minute of that.
    rig.script = {fails("a"), fails("b"), fails("c"), fails("d", 70), fails("e"), fails("f")};
    rig.loop();
    EXPECT_EQ(lists.load(), 2);
}

TEST(RecordLoop, WaitsForTheToolsAndTheStore) {
    {
        SCOPED_TRACE("tools");
        Rig rig(settings());
        test::setTools(*rig.app, nullptr);
        auto tools = std::make_shared<media::Tools>(rig.dir / "ffmpeg", rig.dir / "ffprobe", "libx264");
        rig.onWait = [&](std::size_t n) {
            // The tools arrive during the second wait, so the loop goes on after exactly two. The
            // script is empty, and the first session ends the test.
            if (n == 2) test::setTools(*rig.app, tools);
            return ms(1);
        };
        rig.loop();
        std::lock_guard lock(rig.mu);
        ASSERT_EQ(rig.waits.size(), 2u);
        for (const WaitSeen& w : rig.waits) {
            EXPECT_EQ(w.asked, 2s);
            EXPECT_EQ(w.state, "tools");
            EXPECT_EQ(w.phase, i18n::T("phase.preparing"));
        }
        EXPECT_EQ(rig.seen.size(), 1u);
        EXPECT_NE(Access::recording(*rig.app).rec, nullptr);
    }
    {
        SCOPED_TRACE("the segment store cannot be made");
        Rig rig(settings());
        // A plain file with the folder's name makes creating the folder fail, whatever rights the
        // test runs with.
        std::filesystem::remove_all(rig.app->Dirs.Data / "rec");
        test::writeFile(rig.app->Dirs.Data / "rec", "a file where the folder belongs");
        rig.onWait = [&](std::size_t) {
            rig.ctx.cancel();
            return ms(1);
        };
        rig.loop();
        std::lock_guard lock(rig.mu);
        ASSERT_EQ(rig.waits.size(), 1u);
        // Longer than the 2 s used while waiting for tools, a game or a card.
        EXPECT_EQ(rig.waits[0].asked, 10s);
        EXPECT_EQ(rig.waits[0].state, "error");
        EXPECT_FALSE(rig.waits[0].err.empty());
        EXPECT_EQ(Access::recording(*rig.app).rec, nullptr);
    }
}

// The watchdog's message ends the session and is logged; the loop looks for the game again.
TEST(RecordLoop, AClosedGameEndsTheSessionThroughTheWatchdog) {
    Rig rig(settings());
    auto& s = Access::seams(*rig.app);
    // The watchdog runs here in real time. With the rig's usual hour it would not look at the
    // window before the session gives up.
    s.watchTick = 20ms;
    s.refreshWindow = [](capture::Window&) { return false; };
    s.runSession = [&](const base::Context&, const capture::Signal& stop, const capture::SessionOpts&) -> base::Status {
        // The session ends through the signal alone. If the watchdog never raises it, the error
        // returned here is logged as a stopped recording and fails the last check.
        if (!stop.waitFor(30s)) return base::fail("the watchdog did not stop the session");
        // Without this the loop would find the game again and start the next session.
        rig.ctx.cancel();
        return {};
    };
    rig.loop();
    EXPECT_EQ(rig.logged(i18n::T("log.gameClosed")), 1);
    EXPECT_EQ(rig.logged(i18n::T("log.recStopped", ""), true), 0);
}

// A real run: a short generated video with sound, recorded in a loop through PL_TEST_VIDEO's source.
TEST(RecordLoop, TestVideoRecordsPictureAndSound) {
    auto ffmpeg = platform::findOnPath(media::kFFmpegName);
    auto ffprobe = platform::findOnPath(media::kFFprobeName);
    if (!ffmpeg || !ffprobe) GTEST_SKIP() << "no ffmpeg on the search path";
    Rig rig(settings(), "libx264");
    auto video = rig.dir / "clip.mp4";
    // Three seconds of a moving test picture and a 440 Hz tone. The clip is made with the same
    // ffmpeg the recording uses, so a build without libx264 or aac fails here with ffmpeg's own
    // message.
    auto made = platform::run({base::utf8(*ffmpeg), "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                               "testsrc=size=640x360:rate=30", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
                               "-t", "3", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac",
                               "-shortest", base::utf8(video)},
                              60s, {}, {});
    ASSERT_TRUE(made && made->exitCode == 0) << (made ? made->err : made.error().message);

    test::setTools(*rig.app, std::make_shared<media::Tools>(*ffmpeg, *ffprobe, "libx264"));
    auto& s = Access::seams(*rig.app);
    // Takes the scripted session away so that the loop runs a real one.
    s.runSession = nullptr;
    // The scripted clock moves only in scripted sessions and waits, so a real session would seem
    // to take no time.
    s.recClock = [] { return Wall::now(); };
    s.startFileAudio = capture::StartFileSound;
    s.testVideo = video;
    std::jthread t([&] { Access::recLoop(*rig.app); });

    // Picture and sound segments of more than one pass through the 3 s file, and analysed frames.
    bool picture = false, sound = false, frames = false;
    for (auto deadline = Wall::now() + 90s; Wall::now() < deadline && !(picture && sound && frames);) {
        std::this_thread::sleep_for(200ms);
        // Null until the loop has made its store. The copy keeps the store alive while its
        // segments are read.
        if (auto r = Access::recording(*rig.app).rec) {
            // The recording adds segments on other threads while this one sums them up.
            std::lock_guard lock(r->mu);
            double pic = 0, snd = 0;
            for (const capture::Segment& seg : r->segs) (seg.Audio ? snd : pic) += seg.End - seg.Start;
            // One pass through the clip gives about three seconds, so more than four means that it
            // was read again from the start.
            picture = pic > 4;
            sound = snd > 4;
        }
        frames = !Access::frames(*rig.app).lastFrame.empty();
    }
    // Taken before the cancel, while the session still runs; afterwards the state need not be
    // "recording".
    auto st = test::recState(*rig.app);
    rig.ctx.cancel();
    // From here on the loop no longer touches the app or its log.
    t.join();
    EXPECT_TRUE(picture);
    EXPECT_TRUE(sound);
    EXPECT_TRUE(frames);
    EXPECT_EQ(st.src, "src.test");
    EXPECT_EQ(st.audio, "audio.test");
    EXPECT_EQ(st.state, "recording") << st.err;
    // A single start line shows that the clip repeats inside one session, not through restarts of
    // the loop.
    EXPECT_EQ(rig.logged(i18n::T("log.recStart", i18n::T("src.test"), 1280, 720, 720, i18n::T("audio.test"), "libx264")),
              1);
}
