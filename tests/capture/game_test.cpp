// The game window's portable rules: which windows qualify, the visible area on the monitor, the
// full-screen test and the capture size.
#include <gtest/gtest.h>

#include "capture/sources.hpp"
#include "platform/admin.hpp"
#include "platform/desktop.hpp"
#include "platform/files.hpp"

using namespace pelorin;
using capture::Window;

namespace {

Window at(std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h, std::int64_t monX, std::int64_t monY,
          std::int64_t monW, std::int64_t monH) {
    Window win;
    win.X = x;
    win.Y = y;
    win.W = w;
    win.H = h;
    win.MonX = monX;
    win.MonY = monY;
    win.MonW = monW;
    win.MonH = monH;
    return win;
}

}  // namespace

TEST(Game, Area) {
    struct Case {
        Window win;
        Window::Rect want;
    } cases[] = {
        // Left of the monitor is cut off.
        {at(-100, 50, 1920, 1080, 0, 0, 1920, 1080), {0, 50, 1820, 1030}},
        // Larger than the monitor, at its origin: the whole monitor.
        {at(0, 0, 2560, 1440, 0, 0, 1920, 1080), {0, 0, 1920, 1080}},
        // A window inside a second monitor, relative to that monitor.
        {at(2020, 100, 1280, 720, 1920, 0, 1920, 1080), {100, 100, 1280, 720}},
        // Above and right of the monitor.
        {at(1000, -200, 1280, 720, 0, 0, 1920, 1080), {1000, 0, 920, 520}},
        // Monitor on the left of the primary one (negative coordinates).
        {at(-1800, 40, 1280, 720, -1920, 0, 1920, 1080), {120, 40, 1280, 720}},
        // Unknown monitor: only the left and top cuts.
        {at(-10, -20, 3000, 2000, 0, 0, 0, 0), {0, 0, 2990, 1980}},
        // Entirely off the monitor: nothing, never negative.
        {at(-2000, 0, 1280, 720, 0, 0, 1920, 1080), {0, 0, 0, 720}},
        {at(2000, 0, 1280, 720, 0, 0, 1920, 1080), {2000, 0, 0, 720}},
    };
    for (const Case& c : cases) {
        Window::Rect r = c.win.Area();
        EXPECT_EQ((std::vector<std::int64_t>{r.x, r.y, r.w, r.h}),
                  (std::vector<std::int64_t>{c.want.x, c.want.y, c.want.w, c.want.h}))
            << "window " << c.win.W << "x" << c.win.H << " at " << c.win.X << "," << c.win.Y;
    }
}

TEST(Game, FillsMonitor) {
    struct Case {
        std::int64_t w, h, monW, monH;
        bool want;
    } cases[] = {
        {1920, 1080, 1920, 1080, true},  {1918, 1078, 1920, 1080, true},  {1917, 1080, 1920, 1080, false},
        {1920, 1077, 1920, 1080, false}, {2560, 1440, 1920, 1080, true},  {1280, 720, 1920, 1080, false},
        {1920, 1080, 0, 0, false},  // unknown monitor
    };
    for (const Case& c : cases) {
        EXPECT_EQ(at(0, 0, c.w, c.h, 0, 0, c.monW, c.monH).FillsMonitor(), c.want)
            << c.w << "x" << c.h << " on " << c.monW << "x" << c.monH;
    }
}

TEST(Game, Qualifies) {
    struct Case {
        const char* exe;
        const char* title;
        bool want;
    } cases[] = {
        {"Polaris-Win64-Shipping.exe", "", true},  // prefix of the lower-cased name
        {"polaris.exe", "Something", true},
        {"MyPolaris.exe", "", false},             // "polaris" only as a prefix
        {"TEKKEN8.exe", "", true},                // contains "tekken"
        {"launcher_tekken_8.exe", "", true},
        {"", "Tekken 8", true},  // unreadable executable, title compared in upper case
        {"", "TEKKEN 8", true},
        {"unreal.exe", "Unreal Editor", false},
        {"", "", false},
    };
    for (const Case& c : cases) EXPECT_EQ(capture::qualifies(c.exe, c.title), c.want) << c.exe << " / " << c.title;
}

TEST(Game, X11Classes) {
    struct Case {
        const char* instance;
        const char* cls;
        bool game;
        const char* exe;
    } cases[] = {
        {"steam_app_1778820", "steam_app_1778820", true, ""},
        {"polaris-win64-shipping.exe", "Wine", true, "polaris-win64-shipping.exe"},
        {"wine", "Polaris-Win64-Shipping.EXE", true, ""},
        {"Navigator", "firefox", false, ""},  // a browser titled "TEKKEN 8" is not the game
        {"steam_app_123", "steam_app_123", false, ""},
        {".exe", ".exe", false, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::x11GameClass(c.instance, c.cls), c.game) << c.instance << " / " << c.cls;
        EXPECT_EQ(platform::x11ExeFromClass(c.instance), c.exe) << c.instance;
    }
}

TEST(Game, CaptureSize) {
    struct Case {
        int height, w, h;
    } cases[] = {{360, 1280, 720}, {720, 1280, 720}, {1079, 1280, 720}, {1080, 1920, 1080}, {1440, 1920, 1080}};
    for (const Case& c : cases) EXPECT_EQ(capture::CaptureSize(c.height), (std::pair{c.w, c.h})) << c.height;
}

TEST(Elevation, OwnProcessAndGame) {
    Window self;
    self.PID = static_cast<std::uint32_t>(platform::processId());
    auto [elevated, detail] = platform::runsAsAdmin(self.PID);
    EXPECT_EQ(elevated, platform::selfAdmin());
    EXPECT_EQ(detail, "pid " + std::to_string(self.PID) + ": elevated=" + (elevated ? "true" : "false"));

    Window gone;
    gone.PID = 0x7ffffff0;
    auto [goneElevated, goneDetail] = platform::runsAsAdmin(gone.PID);
    EXPECT_FALSE(goneElevated);
    EXPECT_TRUE(goneDetail.starts_with("pid 2147483632: cannot open the process (")) << goneDetail;

    // An elevated program records any game: the game never counts as elevated then.
    auto [game, why] = platform::gameAsAdmin(self.PID);
    if (platform::selfAdmin()) {
        EXPECT_FALSE(game);
        EXPECT_EQ(why, "this app runs as administrator");
    } else {
        EXPECT_EQ(std::pair(game, why), platform::runsAsAdmin(self.PID));
    }
}
