// The ffmpeg video sources: every game capture method with its crop, fit and fallbacks, the forms of
// GDI's grab of the window, and the capture card forms of both systems.
#include <gtest/gtest.h>

#include <span>

#include "capture/sources.hpp"

using namespace pelorin;
using capture::Method;
using capture::Source;
using capture::Window;
using Args = std::vector<std::string>;

namespace {

// Both handles are printed in decimal in the filter strings below, as hwnd=197378 and
// hmonitor=65537.
constexpr std::uint64_t kHwnd = 197378, kMon = 65537;

// Builds the target window for a case. MonX and MonY are not set here, so the monitor sits at its
// default origin; the size is fixed at 1920×1080, which the crop sums below rely on. Passing 0 as
// the monitor stands for a window whose monitor handle is not known.
Window game(std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h, std::uint64_t monitor = kMon) {
    Window win;
    win.HWND = kHwnd;
    win.Monitor = monitor;
    win.Title = "TEKKEN 8";
    win.X = x;
    win.Y = y;
    win.W = w;
    win.H = h;
    win.MonW = 1920;
    win.MonH = 1080;
    return win;
}

// Shared by window and monitor capture. It ends without a colon because the crop options, where
// there are any, are appended with their own leading colon.
const std::string gfx720 = "capture_cursor=0:max_framerate=60:width=1280:height=720:resize_mode=scale_aspect";
const std::string gfx1080 = "capture_cursor=0:max_framerate=60:width=1920:height=1080:resize_mode=scale_aspect";
// The scale shrinks the picture to fit inside the frame with its shape kept, and pad fills the
// rest. A negative pad offset makes ffmpeg centre the picture.
const std::string fit720 = "scale=1280:720:force_original_aspect_ratio=decrease,pad=1280:720:-1:-1";
const std::string fit1080 = "scale=1920:1080:force_original_aspect_ratio=decrease,pad=1920:1080:-1:-1";
// The number after the device name is the adapter, while the output goes into the filter as
// output_idx. So AdapterOutput{0, 1} gives pldx:0 with output_idx=1, and {2, 0} gives pldx:2 with
// output_idx=0.
const Args dda0 = {"-init_hw_device", "d3d11va=pldx:0", "-filter_hw_device", "pldx"};

// gdigrab with its options and input, fitted.
Source gdi(const Args& opts, const std::string& input, const std::string& fit = fit720) {
    Args a = {"-f", "gdigrab", "-framerate", "60", "-draw_mouse", "0"};
    // ffmpeg applies input options to the next input named, so the region options have to come
    // before -i.
    a.insert(a.end(), opts.begin(), opts.end());
    a.insert(a.end(), {"-i", input});
    // gdigrab is a real input, hence the [0:v] label, and it delivers frames in system memory, so
    // unlike the other graphs this one has no hwdownload step.
    return {a, "[0:v]" + fit + ",format=bgra", "src.gdi"};
}
const Source title720 = gdi({}, "title=TEKKEN 8");
// InputArgs stays empty because gfxcapture is itself a source inside the filter graph. Its frames
// live on the GPU, and hwdownload brings them to memory before the pixel format is set.
const Source window720 = {{}, "gfxcapture=hwnd=197378:" + gfx720 + ",hwdownload,format=bgra", "src.window"};
// The crops are margins from the monitor's edges: right is 1920 - 100 - 1280 = 540 and bottom is
// 1080 - 100 - 720 = 260.
const Source area720 = {{},
                        "gfxcapture=hmonitor=65537:" + gfx720 +
                            ":crop_left=100:crop_top=100:crop_right=540:crop_bottom=260,hwdownload,format=bgra",
                        "src.area"};

// One Windows game source: the window, how it is asked for, and the source wanted.
struct GameCase {
    const char* name;
    Window win;
    Method method;
    // Whether gfxcapture may be used. When false, the window and monitor methods fall back to
    // gdigrab.
    bool canCapture;
    // Height asked for, not always the one produced: 360 still gives the 1280×720 fit in the cases
    // below.
    int height;
    // Adapter and output for desktop duplication. Left empty, the Dda method has nothing to open
    // and another method takes over.
    std::optional<platform::AdapterOutput> dda;
    Source want;
};

// Compares the three parts separately and prints the case name, since the cases all fail on the
// same source lines and could not be told apart otherwise.
void expectSources(std::span<const GameCase> cases) {
    for (const GameCase& c : cases) {
        Source got = capture::gameSourceWindows(c.win, c.method, c.canCapture, c.height, c.dda);
        EXPECT_EQ(got.InputArgs, c.want.InputArgs) << c.name;
        EXPECT_EQ(got.Graph, c.want.Graph) << c.name;
        EXPECT_EQ(got.Desc, c.want.Desc) << c.name;
    }
}

}  // namespace

TEST(Source, GameWindows) {
    const std::optional<platform::AdapterOutput> none, placed = platform::AdapterOutput{0, 1};
    // In the odd case, 1281×721 becomes 1280×720 for ddagrab, while the gfxcapture margins keep
    // the exact size: 1920 - 100 - 1281 = 539 and 1080 - 100 - 721 = 259. The sliver starts at x
    // 1870, which leaves 1920 - 1870 = 50 columns on the monitor. A zero in MonW alone is enough
    // for the size to count as unknown.
    const GameCase cases[] = {
        // A 1280×720 client area at (100, 100) on a 1920×1080 monitor.
        {"monitor crops to the client area", game(100, 100, 1280, 720), Method::Monitor, true, 720, none, area720},
        {"dda cuts the client area out", game(100, 100, 1280, 720), Method::Dda, true, 720, placed,
         {dda0,
          "ddagrab=output_idx=1:framerate=60:draw_mouse=0:offset_x=100:offset_y=100:video_size=1280x720,"
          "hwdownload,format=bgra," + fit720,
          "src.areaDDA"}},
        {"window by its handle", game(100, 100, 1280, 720), Method::Window, true, 720, none, window720},
        // The game fills its monitor.
        {"monitor, full screen", game(0, 0, 1920, 1080), Method::Monitor, true, 1080, none,
         {{}, "gfxcapture=hmonitor=65537:" + gfx1080 + ",hwdownload,format=bgra", "src.fullscreen"}},
        {"dda, full screen", game(0, 0, 1920, 1080), Method::Dda, true, 1080, platform::AdapterOutput{2, 0},
         {{"-init_hw_device", "d3d11va=pldx:2", "-filter_hw_device", "pldx"},
          "ddagrab=output_idx=0:framerate=60:draw_mouse=0,hwdownload,format=bgra," + fit1080,
          "src.fullscreenDDA"}},
        // Odd sizes: the desktop duplication region is rounded down to even, the crops are not.
        {"dda rounds down to even", game(100, 100, 1281, 721), Method::Dda, true, 360, placed,
         {dda0,
          "ddagrab=output_idx=1:framerate=60:draw_mouse=0:offset_x=100:offset_y=100:video_size=1280x720,"
          "hwdownload,format=bgra," + fit720,
          "src.areaDDA"}},
        {"monitor crops exactly", game(100, 100, 1281, 721), Method::Monitor, true, 720, none,
         {{},
          "gfxcapture=hmonitor=65537:" + gfx720 +
              ":crop_left=100:crop_top=100:crop_right=539:crop_bottom=259,hwdownload,format=bgra",
          "src.area"}},
        // Only 50 pixels of the window on its monitor: treated as full screen.
        {"sliver is full screen", game(1870, 100, 1280, 720), Method::Monitor, true, 720, none,
         {{}, "gfxcapture=hmonitor=65537:" + gfx720 + ",hwdownload,format=bgra", "src.fullscreen"}},
        {"sliver, dda", game(1870, 100, 1280, 720), Method::Dda, true, 720, placed,
         {dda0, "ddagrab=output_idx=1:framerate=60:draw_mouse=0,hwdownload,format=bgra," + fit720, "src.fullscreenDDA"}},
        // A monitor whose size is unknown: nothing to crop by, full screen.
        {"unknown monitor size is full screen", [] { Window w = game(100, 100, 1280, 720); w.MonW = w.MonH = 0; return w; }(),
         Method::Monitor, true, 720, none,
         {{}, "gfxcapture=hmonitor=65537:" + gfx720 + ",hwdownload,format=bgra", "src.fullscreen"}},
        {"unknown monitor size, dda", [] { Window w = game(100, 100, 1280, 720); w.MonW = 0; return w; }(), Method::Dda, true,
         720, placed, {dda0, "ddagrab=output_idx=1:framerate=60:draw_mouse=0,hwdownload,format=bgra," + fit720, "src.fullscreenDDA"}},
        // Fallbacks.
        {"dda not placed is monitor", game(100, 100, 1280, 720), Method::Dda, true, 720, none, area720},
        {"dda not placed, no gfxcapture", game(100, 100, 1280, 720), Method::Dda, false, 720, none, title720},
        {"placed dda needs no gfxcapture", game(100, 100, 1280, 720), Method::Dda, false, 720, placed,
         {dda0,
          "ddagrab=output_idx=1:framerate=60:draw_mouse=0:offset_x=100:offset_y=100:video_size=1280x720,"
          "hwdownload,format=bgra," + fit720,
          "src.areaDDA"}},
        {"monitor without gfxcapture", game(100, 100, 1280, 720), Method::Monitor, false, 720, none, title720},
        {"window without gfxcapture", game(100, 100, 1280, 720), Method::Window, false, 720, none, title720},
        {"gdi at 1080", game(100, 100, 1280, 720), Method::Window, false, 1080, none,
         gdi({}, "title=TEKKEN 8", fit1080)},
        {"monitor without a monitor handle", game(100, 100, 1280, 720, 0), Method::Monitor, true, 720, none, window720},
        {"dda not placed, without a monitor handle", game(100, 100, 1280, 720, 0), Method::Dda, true, 720, none, window720},
    };
    // The fallbacks chain: Dda without an output becomes Monitor, Monitor without a handle becomes
    // Window, and either ends at gdigrab when gfxcapture is missing. A placed Dda stands outside
    // this chain, as ddagrab does not depend on gfxcapture.
    expectSources(cases);
}

// gdigrab takes the window's handle from the ffmpeg that has gfxcapture (8.0; handles came with 7.0),
// else its title when gdigrab can find the window by it, else the desktop where the window lies.
TEST(Source, GdiForms) {
    const std::optional<platform::AdapterOutput> none, placed = platform::AdapterOutput{0, 1};
    // Takes the window by value, so each case changes its own copy and the default window is built
    // anew for each call.
    auto titled = [](std::string title, Window w = game(100, 100, 1280, 720)) {
        w.Title = std::move(title);
        return w;
    };
    // A window on a monitor left of and above the main one, at (-1920, -200). Lying 100 pixels in
    // from that corner puts it at (-1820, -100) on the desktop. The non-ASCII title rules out
    // finding it by title, so these negative offsets are what gets used.
    Window secondary = titled("TEKKEN™8", game(100, 100, 1280, 720));
    secondary.MonX = -1920;
    secondary.MonY = -200;
    secondary.X = -1820;
    secondary.Y = -100;
    // With no title, monitor handle or monitor size there is nothing to narrow the grab by, so the
    // whole desktop is expected, without offsets.
    Window unplaced = titled("", game(100, 100, 1280, 720, 0));
    unplaced.MonW = unplaced.MonH = 0;
    // gfxcapture is available in this window's case, which shows that a zero handle alone is
    // enough to move on to the title.
    Window noHandle = game(100, 100, 1280, 720);
    noHandle.HWND = 0;
    // Regions for the desktop input are in desktop coordinates, unlike the gfxcapture crops, which
    // are margins inside one monitor.
    const Args area = {"-offset_x", "100", "-offset_y", "100", "-video_size", "1280x720"};
    const Args monitor = {"-offset_x", "0", "-offset_y", "0", "-video_size", "1920x1080"};
    // Title length turns at 510 characters: that many are used as they are, while 511 may be a
    // truncated title and goes to the desktop. A window at x -100 and 1280 wide shows 1280 - 100 =
    // 1180 columns, starting at 0. One of 1918×1078 at (1, 1) misses each edge by a single pixel
    // and still counts as filling the monitor.
    const GameCase cases[] = {
        {"by handle", game(100, 100, 1280, 720), Method::Gdi, true, 720, none, gdi({}, "hwnd=197378")},
        {"by handle, full screen", game(0, 0, 1920, 1080), Method::Gdi, true, 1080, none,
         gdi({}, "hwnd=197378", fit1080)},
        {"a placed dda does not matter", game(100, 100, 1280, 720), Method::Gdi, true, 720, placed,
         gdi({}, "hwnd=197378")},
        {"by title", game(100, 100, 1280, 720), Method::Gdi, false, 360, none, title720},
        {"no handle: by title", noHandle, Method::Gdi, true, 720, none, title720},
        // A title is one argument whatever it holds; gdigrab reads all after "title=" as the title.
        {"quotes, backslashes, = and :", titled(R"(TEKKEN 8 "x" C:\a\ b=c:d\)"), Method::Gdi, false, 720, none,
         gdi({}, R"(title=TEKKEN 8 "x" C:\a\ b=c:d\)")},
        {"blanks around it stay", titled("  TEKKEN 8 "), Method::Gdi, false, 720, none, gdi({}, "title=  TEKKEN 8 ")},
        {"longest title read whole", titled(std::string(510, 'T')), Method::Gdi, false, 720, none,
         gdi({}, "title=" + std::string(510, 'T'))},
        // Titles gdigrab may not find the window by: where the window lies on the desktop.
        {"not ASCII", titled("TEKKEN™8"), Method::Gdi, false, 720, none, gdi(area, "desktop")},
        {"empty", titled(""), Method::Window, false, 720, none, gdi(area, "desktop")},
        {"a control character", titled("TEKKEN\t8"), Method::Gdi, false, 720, none, gdi(area, "desktop")},
        {"maybe cut off", titled(std::string(511, 'T')), Method::Gdi, false, 720, none, gdi(area, "desktop")},
        {"left of the main monitor", secondary, Method::Gdi, false, 720, none,
         gdi({"-offset_x", "-1820", "-offset_y", "-100", "-video_size", "1280x720"}, "desktop")},
        {"partly off its monitor: the part on it", titled("", game(-100, 50, 1280, 720)), Method::Gdi, false, 720, none,
         gdi({"-offset_x", "0", "-offset_y", "50", "-video_size", "1180x720"}, "desktop")},
        {"filling its monitor: the monitor", titled("", game(1, 1, 1918, 1078)), Method::Gdi, false, 1080, none,
         gdi(monitor, "desktop", fit1080)},
        {"a sliver: the monitor", titled("", game(1870, 100, 1280, 720)), Method::Gdi, false, 720, none,
         gdi(monitor, "desktop")},
        {"monitor unknown: the desktop", unplaced, Method::Gdi, false, 720, none, gdi({}, "desktop")},
    };
    expectSources(cases);
    EXPECT_EQ(capture::methodText(Method::Gdi), "gdi");
    EXPECT_EQ(capture::methodText(Method::Window), "window");
}

// Each attempt asks less of the device: attempt 0 names size and rate, attempt 1 only the rate,
// and from attempt 2 on the device picks its own mode. Attempt 7 shows that higher numbers stay at
// that last form.
TEST(Source, Cards) {
    // The card graphs also name the input matrix, because a YUV picture is turned into RGB here
    // and a wrong matrix would shift its colours.
    const std::string graph720 =
        "[0:v]scale=1280:720:force_original_aspect_ratio=decrease:in_color_matrix=bt709,pad=1280:720:-1:-1,format=bgra";
    const std::string graph1080 =
        "[0:v]scale=1920:1080:force_original_aspect_ratio=decrease:in_color_matrix=bt709,pad=1920:1080:-1:-1,"
        "format=bgra";
    const Args mode0 = {"-video_size", "1920x1080", "-framerate", "60"}, mode1 = {"-framerate", "60"}, own = {};
    struct Case {
        int attempt, height;
        Args mode;
        std::string graph;
    } cases[] = {{0, 720, mode0, graph720}, {1, 1080, mode1, graph1080}, {2, 360, own, graph720}, {7, 720, own, graph720}};
    for (const Case& c : cases) {
        Source win = capture::cardSourceWindows("HD Capture", c.height, c.attempt);
        Args want = {"-f", "dshow", "-rtbufsize", "512M"};
        // The mode has to stand before -i, where it is a request to the device rather than an
        // option of the output.
        want.insert(want.end(), c.mode.begin(), c.mode.end());
        // The device name has a blank in it and stays one argument, without quotes.
        want.insert(want.end(), {"-i", "video=HD Capture"});
        EXPECT_EQ(win.InputArgs, want) << "attempt " << c.attempt;
        // Six arguments are fixed, namely three pairs for the format, the buffer and the input;
        // the mode adds four, two or none.
        EXPECT_EQ(win.InputArgs.size(), 6 + c.mode.size());
        EXPECT_EQ(win.Graph, c.graph);
        EXPECT_EQ(win.Desc, "src.card");

        Source lin = capture::cardSourceLinux("/dev/video2", c.height, c.attempt);
        // The Linux form has no -rtbufsize, which belongs to dshow, and takes the device path
        // bare, without a video= prefix.
        want = {"-f", "v4l2"};
        want.insert(want.end(), c.mode.begin(), c.mode.end());
        want.insert(want.end(), {"-i", "/dev/video2"});
        EXPECT_EQ(lin.InputArgs, want) << "attempt " << c.attempt;
        EXPECT_EQ(lin.Graph, c.graph);
        EXPECT_EQ(lin.Desc, "src.card");
    }
}
