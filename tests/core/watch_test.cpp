// The capture watchdogs: single looks on a clock the test sets, and the look loop with real waits.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/app.hpp"
#include "core/recording_loop.hpp"
#include "i18n/i18n.hpp"
#include "support/app_access.hpp"
#include "support/app_state.hpp"
#include "support/temp_dir.hpp"

using namespace pelorin;
using namespace std::chrono_literals;
using core::App;
using Access = App::TestAccess;
using Wall = std::chrono::steady_clock;

namespace {

// Fractional seconds do not convert to the clock's own ticks by themselves, so the cast cuts them
// to a tick.
Wall::duration secs(double s) { return std::chrono::duration_cast<Wall::duration>(std::chrono::duration<double>(s)); }

// Two calls with the same flag give equal windows, so a test can use one as the window the session
// started with and the other as the window found now. The windowed form is 1280 by 720 at (100,
// 100); the full form covers the 1920 by 1080 monitor from its corner.
capture::Window window(bool full) {
    capture::Window w;
    w.HWND = 0x2a;
    w.MonW = 1920;
    w.MonH = 1080;
    w.W = full ? 1920 : 1280;
    w.H = full ? 1080 : 720;
    w.X = full ? 0 : 100;
    w.Y = full ? 0 : 100;
    w.Foreground = true;
    return w;
}

// How the session and its picture stand at the moment of a look, in seconds before now.
struct Scene {
    // The defaults describe a healthy session just past its first 10 s, so a case names only the
    // fields it is about.
    double age = 11, noFrame = 1, still = 1, dark = 1;
    bool proven = false, inMatch = false, staleWarned = false;
    int capIdx = 0, capSwitches = 0;
    double vs = 0;
    double resultAgo = -1;  // below 0: no result screen seen
};

// An application on temporary directories whose clock, job state and window come from this object.
// The seams capture its address, so a Rig must stay where it was built. Members are destroyed in
// reverse order, so the rig lets go of app before the context and the directory it was made with.
struct Rig {
    test::TempDir dir;
    base::Context ctx;
    std::shared_ptr<App> app;
    // Fixed once, so the real time a test takes does not change any age computed from it.
    const Wall::time_point now = Wall::now() + 1h;
    bool jobs = false;
    bool exists = true;
    capture::Window found;  // what the next Refresh finds

    Rig() {
        auto dirs = core::makeDirs(dir / "roam", dir / "local");
        EXPECT_TRUE(dirs);
        app = App::New(ctx, *dirs, "", "");
        // The tests compare whole messages with texts they build through i18n::T, so both sides
        // have to use one language.
        i18n::Set("en");
        auto& s = Access::seams(*app);
        s.recClock = [this] { return now; };
        s.jobsBusy = [this] { return jobs; };
        // False stands for a window that is gone, and the caller's copy is then left as it was.
        // Otherwise the whole copy is replaced, not just the parts that changed.
        s.refreshWindow = [this](capture::Window& w) {
            if (!exists) return false;
            w = found;
            return true;
        };
    }
    // This runs before the members are destroyed, so the context is already cancelled while the
    // application goes down.
    ~Rig() { ctx.cancel(); }

    // Turns the scene's "seconds ago" into the moments the application keeps. Fields a test does
    // not name go back to the Scene defaults, which also takes back a switch or a warning left by
    // an earlier look; the tables depend on that, since they run all their cases on one
    // application.
    void set(const Scene& sc) {
        test::Picture p;
        p.recSince = now - secs(sc.age);
        p.frameAt = now - secs(sc.noFrame);
        p.frameChanged = now - secs(sc.still);
        // This one is kept in seconds on the application's own scale, not as a time point, so now
        // is converted before the age is taken off.
        p.lastBright = Access::appSeconds(*app, now) - sc.dark;
        p.capProven = sc.proven;
        p.inMatch = sc.inMatch;
        p.staleWarned = sc.staleWarned;
        p.capIdx = sc.capIdx;
        p.capSwitches = sc.capSwitches;
        p.vs = sc.vs;
        // Zero counts as a result seen right now; below zero the field keeps its default.
        if (sc.resultAgo >= 0) p.resultSeen = now - secs(sc.resultAgo);
        test::setPicture(*app, p);
    }
    std::vector<std::string> logs() const {
        std::vector<std::string> out;
        // Drops the first nine characters of each line so that only the message is compared.
        // substr throws on a shorter line, so a line without that prefix fails the test.
        for (const std::string& l : app->Logs()) out.push_back(l.substr(9));
        return out;
    }
};

}  // namespace

// Each case sets a picture and a window, takes one look and checks three things: the message that
// ends the session, the capture position afterwards and the lines logged. A switch of the capture
// shows up as an ending message together with a new position.
TEST(GameWatchdog, OneLook) {
    Rig rig;
    const std::string area = i18n::T("src.area");
    struct Case {
        const char* name;
        Scene scene;
        bool full = false;
        // Applied to a fresh copy of the starting window; null leaves the two equal.
        std::function<void(capture::Window&)> now;  // how the window has changed since the session started
        bool closed = false, pending = false, jobs = false;
        std::string want;  // the message that ends the session; empty: it goes on
        // The position expected after the look. It counts only when a message or a log line is
        // expected; in the other cases the scene's own position has to survive.
        int capIdx = 0;
        std::string logged;  // the one line logged; empty: none
    };
    // The message carries whole seconds, cut and not rounded: 7.9 s without a frame is reported as
    // 7, and 13.5 s of black as 13.
    auto frozen = [](int s) { return i18n::T("log.captureFrozen", s); };
    auto minimise = [](capture::Window& w) { w.Minimized = true; };
    auto background = [](capture::Window& w) { w.Foreground = false; };
    // Neighbouring cases close in on the limits: a picture still for 6.5 s ends the session and
    // 5.9 s does not, black does at 13.5 s and not at 11.5 s. Once the match was seen, a still or
    // black picture no longer ends it, but missing frames do. Inside a match a still picture is
    // only logged. The position moves on by one and wraps, after 2 in full screen and after 3 in a
    // window.
    const Case cases[] = {
        {"healthy", {}},
        {"closed", {}, false, nullptr, true, true, false, i18n::T("log.gameClosed")},
        {"moved", {}, false, [](capture::Window& w) { w.X += 10; }, false, false, false, i18n::T("log.areaChanged")},
        {"resized", {}, false, [](capture::Window& w) { w.W -= 100; }, false, false, false, i18n::T("log.areaChanged")},
        {"monitor changed", {}, false, [](capture::Window& w) { w.MonX = 1920; }, false, false, false,
         i18n::T("log.areaChanged")},
        {"minimised elsewhere is not moved", {}, false,
         [](capture::Window& w) {
             // Windows parks a minimised window near -32000, so its position says nothing about a
             // move and must not end the session.
             w.Minimized = true;
             w.X = -32000;
         }},
        {"minimised without frames", {.noFrame = 30}, false, minimise},
        {"no frame", {.noFrame = 7.9}, false, nullptr, false, false, false, frozen(7), 1},
        {"no frame in the background", {.noFrame = 7.9}, false, background},
        {"no frame in the first 10 s", {.age = 9, .noFrame = 7.9}},
        {"still after the match was seen", {.still = 8, .proven = true}},
        {"no frame after the match was seen", {.noFrame = 7, .proven = true}, false, nullptr, false, false, false,
         frozen(7), 1},
        {"still", {.still = 6.5}, false, nullptr, false, false, false, frozen(6), 1},
        {"nearly still", {.still = 5.9}},
        {"black", {.dark = 13.5}, false, nullptr, false, false, false, frozen(13), 1},
        {"black after the match was seen", {.dark = 13.5, .proven = true}},
        {"nearly black", {.dark = 11.5}},
        {"full screen ring", {.noFrame = 7, .capIdx = 2}, true, nullptr, false, false, false, frozen(7), 0},
        {"windowed ring", {.noFrame = 7, .capIdx = 3}, false, nullptr, false, false, false, frozen(7), 0},
        {"six switches give up", {.noFrame = 7, .capIdx = 2, .capSwitches = 6}, false, nullptr, false, false, false, "",
         2, i18n::T("log.captureGiveUp")},
        {"still in a match", {.still = 8, .proven = true, .inMatch = true}, false, nullptr, false, false, false, "", 0,
         i18n::T("log.stale", 8, area)},
        {"dark in a match", {.dark = 10.5, .inMatch = true}, false, nullptr, false, false, false, "", 0,
         i18n::T("log.stale", 10, area)},
        {"still in a match, warned before", {.still = 8, .proven = true, .inMatch = true, .staleWarned = true}},
        {"still in a match, minimised", {.still = 8, .proven = true, .inMatch = true}, false, minimise},
        {"settings changed, idle", {}, false, nullptr, false, true, false, i18n::T("log.restart")},
        {"settings changed, in a match", {.inMatch = true}, false, nullptr, false, true},
        {"settings changed, versus screen", {.vs = 0.8}, false, nullptr, false, true},
        {"settings changed, result 3 s ago", {.resultAgo = 3}, false, nullptr, false, true},
        {"settings changed, result 7 s ago", {.resultAgo = 7}, false, nullptr, false, true, false, i18n::T("log.restart")},
        {"settings changed, a clip is saved", {}, false, nullptr, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rig.set(c.scene);
        // A new watch for every case, so the window and area to compare with are those of this
        // case's start.
        core::gameWatch g{window(c.full), core::areaOf(window(c.full))};
        rig.found = window(c.full);
        // The change comes after found is reset, so it cannot leak into the next case.
        if (c.now) c.now(rig.found);
        rig.exists = !c.closed;
        rig.jobs = c.jobs;
        // The log grows over all cases, so only the lines added by this look are counted.
        auto before = rig.logs().size();
        auto msg = Access::lookGame(*rig.app, g, c.pending);
        EXPECT_EQ(msg.value_or(""), c.want);
        auto st = test::recState(*rig.app);
        EXPECT_EQ(st.capIdx, c.want == "" && c.logged.empty() ? c.scene.capIdx : c.capIdx);
        auto logs = rig.logs();
        if (c.logged.empty()) {
            EXPECT_EQ(logs.size(), before);
        } else {
            // Stops here on a mismatch, because back() on an empty list is undefined.
            ASSERT_EQ(logs.size(), before + 1);
            EXPECT_EQ(logs.back(), c.logged);
        }
        // Every look that gets as far as the picture publishes the refreshed window.
        if (!c.closed && !c.pending) {
            EXPECT_EQ(st.win.Minimized, rig.found.Minimized);
        }
    }
}

// The scene is set once and then left alone, so the position and the switch count that each look
// writes are what the next look starts from.
TEST(GameWatchdog, SwitchesSixTimesThenHintsOnce) {
    Rig rig;
    rig.set({.noFrame = 9});
    rig.found = window(false);
    core::gameWatch g{window(false), core::areaOf(window(false))};
    std::vector<int> positions;
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(Access::lookGame(*rig.app, g, false), i18n::T("log.captureFrozen", 9));
        positions.push_back(test::recState(*rig.app).capIdx);
    }
    // The windowed ring has four positions: from 0 it goes 1, 2, 3, wraps to 0, and the sixth
    // switch ends on 2.
    EXPECT_EQ(positions, (std::vector<int>{1, 2, 3, 0, 1, 2}));
    // With six switches used up, further looks leave the position alone and let the session go on
    // although frames are still missing.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(Access::lookGame(*rig.app, g, false));
    auto st = test::recState(*rig.app);
    EXPECT_EQ(st.capIdx, 2);
    EXPECT_EQ(st.capSwitches, 6);
    EXPECT_TRUE(st.capHinted);
    auto logs = rig.logs();
    EXPECT_EQ(std::count(logs.begin(), logs.end(), i18n::T("log.captureGiveUp")), 1);
    // Closing still ends the session.
    rig.exists = false;
    EXPECT_EQ(Access::lookGame(*rig.app, g, false), i18n::T("log.gameClosed"));
}

// The first look raises staleWarned, and no second rig.set lowers it, so the two looks after it
// stay silent.
TEST(GameWatchdog, TheStillPictureWarningComesOncePerSession) {
    Rig rig;
    rig.set({.still = 8, .proven = true, .inMatch = true});
    rig.found = window(false);
    core::gameWatch g{window(false), core::areaOf(window(false))};
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(Access::lookGame(*rig.app, g, false));
    auto logs = rig.logs();
    EXPECT_EQ(std::count(logs.begin(), logs.end(), i18n::T("log.stale", 8, i18n::T("src.area"))), 1);
    EXPECT_TRUE(test::recState(*rig.app).staleWarned);
}

// A game sound that opened without a stream of the game: after 30 s of the session the page says
// so while it lasts, the log once; a stream found clears it, and the session goes on.
TEST(GameWatchdog, AGameSoundWithoutAStreamIsSaidOnceAfterAWhile) {
    // A feed that delivers no data. Only found changes during the test, and SourceFound reports it
    // at the moment of asking.
    struct feed : capture::SoundFeed {
        std::atomic<bool> found{false};
        void Close() override {}
        std::shared_ptr<capture::ChunkQueue> Data() const override { return nullptr; }
        std::string Desc() const override { return "audio.game"; }
        capture::SoundFormat Format() const override { return capture::feedFormat; }
        capture::Clock::time_point Start() const override { return {}; }
        bool SourceFound() const override { return found; }
    };
    Rig rig;
    auto sound = std::make_shared<feed>();
    // Puts a running session in place without starting a recording. The application shares this
    // feed with the test, so a later change of found reaches it directly.
    Access::change(*rig.app, [&](Access::Parts p) {
        p.recording.sound = sound;
        p.recording.audio = "audio.game";
        p.recording.state = core::RecState::Recording;
    });
    rig.found = window(false);
    core::gameWatch g{window(false), core::areaOf(window(false))};
    auto audio = [&] { return rig.app->Snapshot()["rec"]["audio"].get<std::string>(); };
    // The number is the limit and not the session's age: the look at 31 s logs 30 as well.
    const std::string said = i18n::T("log.noGameSoundStream", 30);
    auto saidTimes = [&] {
        auto logs = rig.logs();
        return std::count(logs.begin(), logs.end(), said);
    };
    rig.set({.age = 29});
    EXPECT_FALSE(Access::lookGame(*rig.app, g, false));
    EXPECT_EQ(audio(), i18n::T("audio.game"));
    EXPECT_EQ(saidTimes(), 0);
    // Both looks are past the limit, so both show the missing stream on the page, but only the
    // first may log it.
    for (double age : {31, 33}) {
        rig.set({.age = age});
        EXPECT_FALSE(Access::lookGame(*rig.app, g, false));
        EXPECT_EQ(audio(), i18n::T("audio.gameMissing"));
    }
    EXPECT_EQ(saidTimes(), 1);
    // The scene stays at 33 s; the stream alone makes the next look show the plain name again.
    sound->found = true;
    EXPECT_FALSE(Access::lookGame(*rig.app, g, false));
    EXPECT_EQ(audio(), i18n::T("audio.game"));
    // Lost again, in this run of the program: shown again, not logged again.
    sound->found = false;
    EXPECT_FALSE(Access::lookGame(*rig.app, g, false));
    EXPECT_EQ(audio(), i18n::T("audio.gameMissing"));
    EXPECT_EQ(saidTimes(), 1);
}

// A card has no window to follow and no other capture to switch to. Picture trouble is therefore
// only logged, and the session ends just for a restart.
TEST(CardWatchdog, OneLook) {
    Rig rig;
    struct Case {
        const char* name;
        Scene scene;
        bool pending = false;
        std::string want;
        std::string logged;
    };
    auto noPicture = [](int s) { return i18n::T("log.cardNoPicture", s); };
    // The seconds reported never exceed the session's age: 16 s of black in a session of 11 s is
    // logged as 11, in one of 40 s as 16.
    const Case cases[] = {
        {"healthy", {}},
        {"no frame", {.noFrame = 9.5}, false, "", noPicture(9)},
        {"black: at most the session's age", {.age = 11, .dark = 16}, false, "", noPicture(11)},
        {"black for long", {.age = 40, .dark = 16}, false, "", noPicture(16)},
        {"young session", {.age = 9, .noFrame = 9}},
        {"just within the limits", {.noFrame = 7.9, .dark = 14.9}},
        {"warned before", {.noFrame = 30, .staleWarned = true}},
        {"never switches", {.noFrame = 30, .staleWarned = true, .capIdx = 1}},
        {"settings changed, idle", {}, true, i18n::T("log.restart")},
        {"settings changed, in a match", {.inMatch = true}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rig.set(c.scene);
        auto before = rig.logs().size();
        EXPECT_EQ(Access::lookCard(*rig.app, c.pending).value_or(""), c.want);
        auto logs = rig.logs();
        if (c.logged.empty()) {
            EXPECT_EQ(logs.size(), before);
        } else {
            ASSERT_EQ(logs.size(), before + 1);
            EXPECT_EQ(logs.back(), c.logged);
            // Once per session.
            EXPECT_FALSE(Access::lookCard(*rig.app, false));
            EXPECT_EQ(rig.logs().size(), before + 1);
        }
        EXPECT_EQ(test::recState(*rig.app).capIdx, c.scene.capIdx);
    }
}

// The look loop itself: a wake is looked at at once; a restart waits while the program is busy and
// happens at the first look after; a stop from outside or the application's end ends it silently.
TEST(Watchdog, WakesRestartsAndEnds) {
    {
        SCOPED_TRACE("a wake when idle restarts at once");
        Rig rig;
        // The regular look is an hour away, so a message within 20 s can only come from the wake.
        Access::seams(*rig.app).watchTick = 1h;
        rig.set({});
        capture::Signal stop;
        base::Channel<std::string> msg(1);
        // The thread is declared after everything it refers to, so its joining destructor runs
        // first if the block is left early.
        std::jthread t([&] { Access::watchCard(*rig.app, stop, msg); });
        // This may run before the new thread waits for anything, so a wake has to be kept until
        // the loop gets to it.
        rig.app->wake();
        EXPECT_EQ(msg.receiveFor(20s).value_or(""), i18n::T("log.restart"));
        t.join();
        // A loop that ends the session raises the signal itself, so others waiting on it stop too.
        EXPECT_TRUE(stop.raised());
    }
    {
        SCOPED_TRACE("a restart waits for the match to end");
        Rig rig;
        Access::seams(*rig.app).watchTick = 20ms;
        // At 1 s the session is too young for the picture checks, which leaves the restart as the
        // only thing here that can end it.
        rig.set({.age = 1, .inMatch = true});
        rig.found = window(false);
        capture::Signal stop;
        base::Channel<std::string> msg(1);
        std::jthread t([&] { Access::watchGame(*rig.app, window(false), stop, msg); });
        rig.app->wake();
        // 300 ms is time for about fifteen ticks of 20 ms, so the restart is held back over many
        // looks and not just one.
        EXPECT_FALSE(msg.receiveFor(300ms).has_value());
        EXPECT_FALSE(stop.raised());
        // The match is over now. No second wake is sent: the loop must have remembered the first.
        rig.set({.age = 1});
        EXPECT_EQ(msg.receiveFor(20s).value_or(""), i18n::T("log.restart"));
        t.join();
        EXPECT_TRUE(stop.raised());
    }
    for (bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "the application ends" : "stopped from outside");
        Rig rig;
        Access::seams(*rig.app).watchTick = 20ms;
        rig.set({.age = 1});
        rig.found = window(false);
        capture::Signal stop;
        base::Channel<std::string> msg(1);
        std::atomic<bool> ended{false};
        std::jthread t([&] {
            Access::watchGame(*rig.app, window(false), stop, msg);
            ended = true;
        });
        // Leaves time for a few looks, so the end comes in the middle of a running loop.
        std::this_thread::sleep_for(100ms);
        if (cancel) rig.ctx.cancel();
        else stop.raise();
        // Joined before the channel is read, so a message sent on the way out would be found.
        t.join();
        EXPECT_TRUE(ended);
        EXPECT_FALSE(msg.tryReceive().has_value());
    }
}
