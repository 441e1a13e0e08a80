// The game window on X11 and its x11grab sources: the sources' argument forms as tables, then a
// private X server with two monitors holding windows that the test makes itself, and recordings
// of such a window with the real ffmpeg.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "capture/sources.hpp"
#include "capture/segment_store.hpp"
#include "capture/tools.hpp"
#include "i18n/i18n.hpp"
#include "platform/desktop.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

// Last: Xlib's macros (Status, None, Bool) must not meet the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace pelorin::capture {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// ---- Argument forms -------------------------------------------------------------------------

Window placed(std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h, std::int64_t monX = 0,
              std::int64_t monW = 1920) {
    Window g;
    g.HWND = 12345;
    g.Monitor = 1;
    g.X = x;
    g.Y = y;
    g.W = w;
    g.H = h;
    g.MonX = monX;
    g.MonW = monW;
    g.MonH = monW ? 1080 : 0;
    return g;
}

Args grabArgs(Args opts, const std::string& input) {
    Args a = {"-f", "x11grab", "-framerate", "60", "-draw_mouse", "0"};
    a.insert(a.end(), opts.begin(), opts.end());
    a.insert(a.end(), {"-i", input});
    return a;
}

struct SourceCase {
    const char* name;
    Window win;
    Method method;
    bool canCapture;
    Args args;
    const char* desc;
};

TEST(X11Source, ArgumentFormsForEveryMethod) {
    Window minimised = placed(2020, 100, 1280, 720, 1920);
    minimised.Minimized = true;
    Window noMonitor = placed(100, 100, 1280, 720, 0, 0);
    noMonitor.Monitor = 0;
    Window hiddenNoMonitor = noMonitor;
    hiddenNoMonitor.Minimized = true;
    const SourceCase cases[] = {
        {"fills its monitor", placed(1920, 0, 1920, 1080, 1920), Method::Monitor, true,
         grabArgs({"-video_size", "1920x1080"}, ":5+1920,0"), "src.fullscreen"},
        {"fills within 2 px", placed(1921, 1, 1918, 1078, 1920), Method::Dda, true,
         grabArgs({"-video_size", "1920x1080"}, ":5+1920,0"), "src.fullscreen"},
        {"area on the second monitor", placed(2020, 100, 1280, 720, 1920), Method::Monitor, true,
         grabArgs({"-video_size", "1280x720"}, ":5+2020,100"), "src.area"},
        {"dda is monitor", placed(2020, 100, 1280, 720, 1920), Method::Dda, true,
         grabArgs({"-video_size", "1280x720"}, ":5+2020,100"), "src.area"},
        {"odd size rounds down to even", placed(100, 100, 1281, 721), Method::Monitor, true,
         grabArgs({"-video_size", "1280x720"}, ":5+100,100"), "src.area"},
        {"off the left edge is cut", placed(-100, 50, 1280, 720), Method::Monitor, true,
         grabArgs({"-video_size", "1180x720"}, ":5+0,50"), "src.area"},
        {"off the right edge is cut", placed(3440, 900, 640, 360, 1920), Method::Monitor, true,
         grabArgs({"-video_size", "400x180"}, ":5+3440,900"), "src.area"},
        {"under 64 px visible is the whole monitor", placed(-590, 0, 640, 360), Method::Monitor, true,
         grabArgs({"-video_size", "1920x1080"}, ":5+0,0"), "src.fullscreen"},
        {"window", placed(2020, 100, 1280, 720, 1920), Method::Window, true, grabArgs({"-window_id", "12345"}, ":5"),
         "src.window"},
        {"window partly off the screen: its visible part", placed(-100, 50, 1280, 720), Method::Window, true,
         grabArgs({"-video_size", "1180x720"}, ":5+0,50"), "src.area"},
        {"gdi is the window", placed(2020, 100, 1280, 720, 1920), Method::Gdi, true,
         grabArgs({"-window_id", "12345"}, ":5"), "src.window"},
        {"gdi partly off the screen: its visible part", placed(-100, 50, 1280, 720), Method::Gdi, true,
         grabArgs({"-video_size", "1180x720"}, ":5+0,50"), "src.area"},
        {"window across its monitor's edge: that part", placed(3440, 900, 640, 360, 1920), Method::Window, true,
         grabArgs({"-video_size", "400x180"}, ":5+3440,900"), "src.area"},
        {"minimised window: its monitor area", minimised, Method::Window, true,
         grabArgs({"-video_size", "1280x720"}, ":5+2020,100"), "src.area"},
        {"size 0: the whole monitor", placed(2020, 100, 0, 0, 1920), Method::Window, true,
         grabArgs({"-video_size", "1920x1080"}, ":5+1920,0"), "src.fullscreen"},
        {"no monitor: the window", noMonitor, Method::Monitor, true, grabArgs({"-window_id", "12345"}, ":5"), "src.window"},
        {"no monitor, minimised: the screen", hiddenNoMonitor, Method::Monitor, true, grabArgs({}, ":5"), "src.primary"},
        {"no x11grab window", placed(100, 100, 1280, 720), Method::Window, false, grabArgs({}, ":5"), "src.primary"},
        {"no x11grab monitor", placed(100, 100, 1280, 720), Method::Monitor, false, grabArgs({}, ":5"), "src.primary"},
        {"no x11grab dda", placed(0, 0, 1920, 1080), Method::Dda, false, grabArgs({}, ":5"), "src.primary"},
        {"no x11grab gdi", placed(100, 100, 1280, 720), Method::Gdi, false, grabArgs({}, ":5"), "src.primary"},
    };
    for (const SourceCase& c : cases) {
        for (int height : {360, 720, 1080}) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(height));
            Source s = gameSourceX11(c.win, c.method, c.canCapture, height, ":5");
            EXPECT_EQ(s.InputArgs, c.args);
            EXPECT_EQ(s.Desc, c.desc);
            EXPECT_EQ(s.Graph, height < 1080 ? "[0:v]scale=1280:720:force_original_aspect_ratio=decrease,"
                                               "pad=1280:720:-1:-1,format=bgra"
                                             : "[0:v]scale=1920:1080:force_original_aspect_ratio=decrease,"
                                               "pad=1920:1080:-1:-1,format=bgra");
        }
    }
}

TEST(X11Source, DisplayDefaultsToZero) {
    EXPECT_EQ(gameSourceX11(placed(0, 0, 100, 100), Method::Window, true, 720, "").InputArgs.back(), ":0");
    EXPECT_EQ(gameSourceX11(placed(0, 0, 100, 100), Method::Window, false, 720, "").InputArgs.back(), ":0");
    EXPECT_EQ(gameSourceX11(placed(0, 0, 100, 100), Method::Window, true, 720, "host:10.0").InputArgs.back(), "host:10.0");
}

// ---- A private X server ---------------------------------------------------------------------

constexpr unsigned long kRed = 0xE02020, kBlue = 0x2040E0, kGreen = 0x20C040;

class EnvVar {
public:
    EnvVar(const char* name, const char* value) : name_(name) {
        if (const char* v = std::getenv(name)) old_ = v;
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    ~EnvVar() {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

struct WinSpec {
    int x = 0, y = 0, w = 640, h = 360;
    std::string title = "TEKKEN 8";
    std::string instance = "steam_app_1778820", cls = "steam_app_1778820";
    long pid = static_cast<long>(getpid());
    bool map = true;
    unsigned long color = kRed, quarter = kBlue;
};

class X11Desktop : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = std::make_unique<test::Xvfb>(3840, 1080,
                                               std::vector<test::XMonitor>{{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}});
        i18n::Set("en");
    }
    static void TearDownTestSuite() { server_.reset(); }

    void SetUp() override {
        ASSERT_TRUE(server_->ok()) << server_->error();
        display_.emplace("DISPLAY", server_->display().c_str());
        d_ = XOpenDisplay(server_->display().c_str());
        ASSERT_NE(d_, nullptr);
    }
    void TearDown() override {
        if (d_) {
            // The root's properties outlive this connection; the windows do not.
            XDeleteProperty(d_, root(), XInternAtom(d_, "_NET_CLIENT_LIST", False));
            XDeleteProperty(d_, root(), XInternAtom(d_, "_NET_ACTIVE_WINDOW", False));
            XCloseDisplay(d_);
        }
    }

    ::Window root() const { return DefaultRootWindow(d_); }

    // A window with the given class, title and owner, in a colour with its top-left quarter in another.
    ::Window make(const WinSpec& s) {
        ::Window w = XCreateSimpleWindow(d_, root(), s.x, s.y, static_cast<unsigned>(s.w), static_cast<unsigned>(s.h),
                                         0, 0, s.color);
        ::Window quarter = XCreateSimpleWindow(d_, w, 0, 0, static_cast<unsigned>(s.w / 2),
                                               static_cast<unsigned>(s.h / 2), 0, 0, s.quarter);
        XMapWindow(d_, quarter);
        if (!s.title.empty()) {
            XStoreName(d_, w, s.title.c_str());
            XChangeProperty(d_, w, XInternAtom(d_, "_NET_WM_NAME", False), XInternAtom(d_, "UTF8_STRING", False), 8,
                            PropModeReplace, reinterpret_cast<const unsigned char*>(s.title.data()),
                            static_cast<int>(s.title.size()));
        }
        XClassHint hint{const_cast<char*>(s.instance.c_str()), const_cast<char*>(s.cls.c_str())};
        XSetClassHint(d_, w, &hint);
        if (s.pid) {
            XChangeProperty(d_, w, XInternAtom(d_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&s.pid), 1);
        }
        if (s.map) XMapWindow(d_, w);
        XSync(d_, False);
        return w;
    }
    // What a window manager announces: its client windows and the active one.
    void setWindows(const char* name, std::vector<::Window> ws) {
        std::vector<long> v(ws.begin(), ws.end());
        XChangeProperty(d_, root(), XInternAtom(d_, name, False), XA_WINDOW, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(v.data()), static_cast<int>(v.size()));
        XSync(d_, False);
    }
    void setState(::Window w, const char* state) {
        long a = static_cast<long>(XInternAtom(d_, state, False));
        XChangeProperty(d_, w, XInternAtom(d_, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&a), 1);
        XSync(d_, False);
    }

    static std::unique_ptr<test::Xvfb> server_;
    std::optional<EnvVar> display_;
    Display* d_ = nullptr;
};

std::unique_ptr<test::Xvfb> X11Desktop::server_;

std::string selfExe() { return fs::read_symlink("/proc/self/exe").filename().string(); }

std::string notFound() { return i18n::T("game.notFound"); }

TEST_F(X11Desktop, ServerHasTwoMonitors) {
    ::Window w = make({.x = 1920 + 200, .y = 100});
    auto g = platform::measureWindow(w);
    EXPECT_EQ(g.monX, 1920);
    EXPECT_EQ(g.monW, 1920);
    EXPECT_EQ(g.monH, 1080);
    EXPECT_EQ(platform::displayName(), server_->display());
}

// The same windows, announced by a window manager and found among the root's children.
class X11Listing : public X11Desktop, public ::testing::WithParamInterface<bool> {
protected:
    void announce(std::vector<::Window> ws) {
        if (GetParam()) setWindows("_NET_CLIENT_LIST", std::move(ws));
    }
};

TEST_P(X11Listing, FindsTheGameOnTheSecondMonitorAndNotTheBrowser) {
    ::Window browser = make({.x = 100, .y = 100, .w = 1280, .h = 720, .instance = "Navigator", .cls = "firefox"});
    ::Window game = make({.x = 1920 + 200, .y = 150});
    announce({browser, game});

    auto found = FindGame();
    ASSERT_TRUE(found.ok()) << found.error().message;
    const Window& g = *found;
    EXPECT_EQ(g.HWND, game);
    EXPECT_EQ(g.PID, static_cast<std::uint32_t>(getpid()));
    EXPECT_EQ(g.Title, "TEKKEN 8");
    EXPECT_EQ(g.Exe, selfExe());
    EXPECT_EQ(g.X, 2120);
    EXPECT_EQ(g.Y, 150);
    EXPECT_EQ(g.W, 640);
    EXPECT_EQ(g.H, 360);
    EXPECT_NE(g.Monitor, 0u);
    EXPECT_EQ(g.MonX, 1920);
    EXPECT_EQ(g.MonY, 0);
    EXPECT_EQ(g.MonW, 1920);
    EXPECT_EQ(g.MonH, 1080);
    EXPECT_FALSE(g.Minimized);
    EXPECT_FALSE(g.Foreground);
    EXPECT_EQ(g.Area().x, 200);
    EXPECT_FALSE(g.FillsMonitor());

    setWindows("_NET_ACTIVE_WINDOW", {game});
    Window again = g;
    ASSERT_TRUE(again.Refresh());
    EXPECT_TRUE(again.Foreground);
}

TEST_P(X11Listing, BrowserTitledTekkenIsNotTheGame) {
    ::Window browser = make({.instance = "Navigator", .cls = "firefox"});
    announce({browser});
    auto found = FindGame();
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error().message, notFound());
    EXPECT_TRUE(found.error().is(base::ErrorKind::NotFound));
}

TEST_P(X11Listing, WineWindowQualifiesByItsExeClass) {
    ::Window game = make({.title = "", .instance = "polaris-win64-shipping.exe", .cls = "polaris-win64-shipping.exe"});
    announce({game});
    auto found = FindGame();
    ASSERT_TRUE(found.ok()) << found.error().message;
    EXPECT_EQ(found->HWND, game);
    EXPECT_EQ(found->Exe, "polaris-win64-shipping.exe");
    EXPECT_EQ(found->Title, "");
}

TEST_P(X11Listing, LargestGameWindowWins) {
    ::Window small = make({.x = 0, .y = 0, .w = 640, .h = 360});
    ::Window large = make({.x = 1920, .y = 0, .w = 800, .h = 600});
    ::Window same = make({.x = 100, .y = 500, .w = 800, .h = 600});
    announce({small, large, same});
    auto found = FindGame();
    ASSERT_TRUE(found.ok()) << found.error().message;
    EXPECT_EQ(found->HWND, large);
    EXPECT_EQ(found->MonX, 1920);
}

// A window manager lists a minimised window, unmapped; among bare root children it is not shown.
TEST_P(X11Listing, UnmappedWindow) {
    ::Window game = make({.map = false});
    announce({game});
    auto found = FindGame();
    if (GetParam()) {
        ASSERT_TRUE(found.ok()) << found.error().message;
        EXPECT_TRUE(found->Minimized);
    } else {
        EXPECT_FALSE(found.ok());
    }
}

TEST_P(X11Listing, HiddenStateIsMinimised) {
    ::Window game = make({});
    setState(game, "_NET_WM_STATE_HIDDEN");
    announce({game});
    auto found = FindGame();
    ASSERT_TRUE(found.ok()) << found.error().message;
    EXPECT_TRUE(found->Minimized);
    Window w = *found;
    w.X = w.Y = -1;
    ASSERT_TRUE(w.Refresh());
    EXPECT_TRUE(w.Minimized);
    EXPECT_EQ(w.X, -1);  // a minimised window keeps its last geometry
}

TEST_P(X11Listing, RefreshFollowsMovesAndNoticesTheEnd) {
    ::Window game = make({.x = 1920 + 200, .y = 150});
    announce({game});
    auto found = FindGame();
    ASSERT_TRUE(found.ok()) << found.error().message;
    Window w = *found;

    XMoveResizeWindow(d_, game, 300, 200, 800, 450);
    XSync(d_, False);
    ASSERT_TRUE(w.Refresh());
    EXPECT_EQ(w.X, 300);
    EXPECT_EQ(w.Y, 200);
    EXPECT_EQ(w.W, 800);
    EXPECT_EQ(w.H, 450);
    EXPECT_EQ(w.MonX, 0);
    EXPECT_FALSE(w.Minimized);

    // Mostly on the second monitor: that one.
    XMoveWindow(d_, game, 1700, 0);
    XSync(d_, False);
    ASSERT_TRUE(w.Refresh());
    EXPECT_EQ(w.MonX, 1920);
    EXPECT_EQ(w.Area().x, 0);
    EXPECT_EQ(w.Area().w, 580);

    XDestroyWindow(d_, game);
    XSync(d_, False);
    const Window before = w;
    EXPECT_FALSE(w.Refresh());
    EXPECT_EQ(w.X, before.X);
    EXPECT_EQ(w.MonX, before.MonX);
    EXPECT_FALSE(platform::windowExists(game));
    EXPECT_EQ(platform::measureWindow(game).w, 0);
}

INSTANTIATE_TEST_SUITE_P(Both, X11Listing, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "ClientList" : "RootChildren"; });

// Proton runs the game as a Wine process: the loader is the executable, the command line names
// the Windows program.
TEST_F(X11Desktop, ExeOfAWineProcessComesFromItsCommandLine) {
    test::TempDir tmp;
    const std::string marker = tmp.path().filename().string();
    const fs::path loader = tmp / "Z:\\games\\TEKKEN 8\\Polaris-Win64-Shipping.exe";
    fs::create_symlink("/bin/sleep", loader);
    auto child = platform::Process::start({loader.string(), "60"});
    ASSERT_TRUE(child.ok()) << child.error().message;
    // Its command line shows once the new program is set up, a moment after the start returns.
    long pid = 0;
    for (int i = 0; i < 100 && pid == 0; ++i) {
        if (i) std::this_thread::sleep_for(50ms);
        for (const auto& e : fs::directory_iterator("/proc")) {
            std::ifstream in(e.path() / "cmdline", std::ios::binary);
            std::string cmd((std::istreambuf_iterator<char>(in)), {});
            if (cmd.find(marker) != std::string::npos) pid = std::atol(e.path().filename().c_str());
        }
    }
    ASSERT_NE(pid, 0);

    ::Window game = make({.title = "", .pid = pid});
    setWindows("_NET_CLIENT_LIST", {game});
    auto found = FindGame();
    ASSERT_TRUE(found.ok()) << found.error().message;
    EXPECT_EQ(found->Exe, "Polaris-Win64-Shipping.exe");
    EXPECT_EQ(found->PID, static_cast<std::uint32_t>(pid));
}

TEST(X11NoDisplay, NothingIsFoundAndNothingBreaks) {
    for (const char* display : {static_cast<const char*>(nullptr), "", ":189"}) {
        SCOPED_TRACE(display ? display : "(unset)");
        ASSERT_FALSE(fs::exists("/tmp/.X11-unix/X189"));
        EnvVar env("DISPLAY", display);
        i18n::Set("en");
        auto found = FindGame();
        ASSERT_FALSE(found.ok());
        EXPECT_EQ(found.error().message, notFound());
        EXPECT_TRUE(found.error().is(base::ErrorKind::NotFound));
        EXPECT_TRUE(platform::topWindows().empty());
        EXPECT_EQ(platform::foregroundWindow(), 0u);
        EXPECT_FALSE(platform::windowExists(1));
        EXPECT_FALSE(platform::windowMinimized(1));
        EXPECT_EQ(platform::measureWindow(1).monW, 0);
        Window w;
        w.HWND = 1;
        EXPECT_FALSE(w.Refresh());
    }
}

// ---- Recordings of the window ---------------------------------------------------------------

struct Rgb {
    int r = 0, g = 0, b = 0;
};

struct Shot {
    std::vector<std::uint8_t> rgb;
    Rgb at(int x, int y) const {
        std::size_t i = (static_cast<std::size_t>(y) * base::kFrameW + static_cast<std::size_t>(x)) * 3;
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }
};

::testing::AssertionResult looks(const Rgb& c, unsigned long want, const char* where) {
    Rgb w{static_cast<int>((want >> 16) & 0xFF), static_cast<int>((want >> 8) & 0xFF), static_cast<int>(want & 0xFF)};
    if (std::abs(c.r - w.r) <= 40 && std::abs(c.g - w.g) <= 40 && std::abs(c.b - w.b) <= 40)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << where << ": " << c.r << "," << c.g << "," << c.b << " instead of " << w.r
                                         << "," << w.g << "," << w.b;
}

// Records the source for a few seconds; the last analysis frame.
std::optional<Shot> record(const fs::path& ffmpeg, const fs::path& ffprobe, const Source& src,
                           std::string* error) {
    test::TempDir tmp;
    auto store = NewRecorder(tmp / "rec", ffmpeg, ffprobe, 480);
    if (!store.ok()) {
        *error = store.error().message;
        return std::nullopt;
    }
    Recorder& r = **store;
    SessionOpts o;
    o.Source = src;
    o.Encoder = "mpeg2video";
    o.Height = 360;
    o.T0 = Clock::now();
    std::mutex mu;
    Shot last;
    int frames = 0;
    std::vector<std::string> logs;
    o.OnFrame = [&](double, std::span<const std::uint8_t> rgb) {
        std::lock_guard lock(mu);
        last.rgb.assign(rgb.begin(), rgb.end());
        ++frames;
    };
    o.Logf = [&](const std::string& line) {
        std::lock_guard lock(mu);
        logs.push_back(line);
    };
    base::Context ctx;
    Signal stop;
    std::optional<base::Error> failed;
    std::thread runner([&] {
        auto st = r.Run(ctx, stop, o);
        if (!st.ok()) failed = st.error();
    });
    // Frames come at four a second; give a loaded machine time to start ffmpeg.
    for (int i = 0; i < 300; ++i) {
        std::this_thread::sleep_for(100ms);
        std::lock_guard lock(mu);
        if (frames >= 8) break;
    }
    stop.raise();
    runner.join();
    std::lock_guard lock(mu);
    if (failed) *error = failed->message;
    else if (frames < 8) *error = "only " + std::to_string(frames) + " frames";
    if (!error->empty() || last.rgb.size() != kFrameBytes) return std::nullopt;
    return last;
}

class X11Recording : public X11Desktop, public ::testing::WithParamInterface<Method> {};

TEST_P(X11Recording, HoldsTheWindowsPicture) {
    PL_NEED_FFMPEG(ffmpeg, ffprobe);
    // A decoy on the first monitor, where a grab at monitor-relative coordinates would land.
    make({.x = 0, .y = 0, .w = 1920, .h = 1080, .instance = "Navigator", .cls = "firefox", .color = kGreen,
          .quarter = kGreen});
    ::Window game = make({.x = 1920 + 300, .y = 200, .w = 640, .h = 360});
    setWindows("_NET_CLIENT_LIST", {game});
    auto found = FindGame();
    ASSERT_TRUE(found.ok()) << found.error().message;
    ASSERT_EQ(found->HWND, game);
    Source src = GameSource(*found, GetParam(), true, 360);
    ASSERT_EQ(src.Desc, GetParam() == Method::Monitor ? "src.area" : "src.window");

    std::string error;
    auto shot = record(ffmpeg, ffprobe, src, &error);
    ASSERT_TRUE(shot) << error;
    // 640×360 fills the 1280×720 frame: blue top-left quarter, red elsewhere.
    EXPECT_TRUE(looks(shot->at(320, 180), kBlue, "top left"));
    EXPECT_TRUE(looks(shot->at(960, 180), kRed, "top right"));
    EXPECT_TRUE(looks(shot->at(320, 540), kRed, "bottom left"));
    EXPECT_TRUE(looks(shot->at(960, 540), kRed, "bottom right"));
    EXPECT_TRUE(looks(shot->at(8, 8), kBlue, "corner"));
    EXPECT_TRUE(looks(shot->at(1270, 710), kRed, "far corner"));
}

// Partly off the screen's left edge: only the visible part is grabbed, kept in its aspect.
TEST_P(X11Recording, OfAWindowPartlyOffTheScreen) {
    PL_NEED_FFMPEG(ffmpeg, ffprobe);
    ::Window game = make({.x = -160, .y = 200, .w = 640, .h = 360});
    setWindows("_NET_CLIENT_LIST", {game});
    auto found = FindGame();
    ASSERT_TRUE(found.ok()) << found.error().message;
    EXPECT_EQ(found->X, -160);
    EXPECT_EQ(found->MonX, 0);
    Source src = GameSource(*found, GetParam(), true, 720);
    ASSERT_EQ(src.Desc, "src.area");

    std::string error;
    auto shot = record(ffmpeg, ffprobe, src, &error);
    ASSERT_TRUE(shot) << error;
    // The visible 480×360 becomes 960×720 between black bars of 160; its first third is the rest
    // of the blue quarter.
    EXPECT_TRUE(looks(shot->at(80, 360), 0x000000, "left bar"));
    EXPECT_TRUE(looks(shot->at(1200, 360), 0x000000, "right bar"));
    EXPECT_TRUE(looks(shot->at(320, 180), kBlue, "blue part"));
    EXPECT_TRUE(looks(shot->at(320, 540), kRed, "below it"));
    EXPECT_TRUE(looks(shot->at(800, 180), kRed, "right of it"));
}

INSTANTIATE_TEST_SUITE_P(Methods, X11Recording, ::testing::Values(Method::Monitor, Method::Window, Method::Gdi));

}  // namespace
}  // namespace pelorin::capture
