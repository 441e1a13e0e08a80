// The ffmpeg video sources: every game capture method with its crop, fit and fallbacks, and the
// capture card forms of both systems.
#include <gtest/gtest.h>

#include "capture/game.hpp"

using namespace pelorin;
using capture::Source;
using capture::Window;
using Args = std::vector<std::string>;

namespace {

constexpr std::uint64_t kHwnd = 197378, kMon = 65537;

Window game(std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h, std::uint64_t monitor = kMon) {
    Window win;
    win.HWND = kHwnd;
    win.Monitor = monitor;
    win.X = x;
    win.Y = y;
    win.W = w;
    win.H = h;
    win.MonW = 1920;
    win.MonH = 1080;
    return win;
}

const std::string gfx720 = "capture_cursor=0:max_framerate=60:width=1280:height=720:resize_mode=scale_aspect";
const std::string gfx1080 = "capture_cursor=0:max_framerate=60:width=1920:height=1080:resize_mode=scale_aspect";
const std::string fit720 = "scale=1280:720:force_original_aspect_ratio=decrease,pad=1280:720:-1:-1";
const std::string fit1080 = "scale=1920:1080:force_original_aspect_ratio=decrease,pad=1920:1080:-1:-1";
const Args dda0 = {"-init_hw_device", "d3d11va=pldx:0", "-filter_hw_device", "pldx"};
const Source primary720 = {{}, "ddagrab=output_idx=0:framerate=60:draw_mouse=0,hwdownload,format=bgra," + fit720,
                           "src.primary"};
const Source window720 = {{}, "gfxcapture=hwnd=197378:" + gfx720 + ",hwdownload,format=bgra", "src.window"};
const Source area720 = {{},
                        "gfxcapture=hmonitor=65537:" + gfx720 +
                            ":crop_left=100:crop_top=100:crop_right=540:crop_bottom=260,hwdownload,format=bgra",
                        "src.area"};

}  // namespace

TEST(Source, GameWindows) {
    const std::optional<platform::AdapterOutput> none, placed = platform::AdapterOutput{0, 1};
    struct Case {
        const char* name;
        Window win;
        const char* method;
        bool canCapture;
        int height;
        std::optional<platform::AdapterOutput> dda;
        Source want;
    } cases[] = {
        // A 1280×720 client area at (100, 100) on a 1920×1080 monitor.
        {"monitor crops to the client area", game(100, 100, 1280, 720), "monitor", true, 720, none, area720},
        {"dda cuts the client area out", game(100, 100, 1280, 720), "dda", true, 720, placed,
         {dda0,
          "ddagrab=output_idx=1:framerate=60:draw_mouse=0:offset_x=100:offset_y=100:video_size=1280x720,"
          "hwdownload,format=bgra," + fit720,
          "src.areaDDA"}},
        {"window by its handle", game(100, 100, 1280, 720), "window", true, 720, none, window720},
        {"another name behaves as window", game(100, 100, 1280, 720), "screen", true, 720, none, window720},
        // The game fills its monitor.
        {"monitor, full screen", game(0, 0, 1920, 1080), "monitor", true, 1080, none,
         {{}, "gfxcapture=hmonitor=65537:" + gfx1080 + ",hwdownload,format=bgra", "src.fullscreen"}},
        {"dda, full screen", game(0, 0, 1920, 1080), "dda", true, 1080, platform::AdapterOutput{2, 0},
         {{"-init_hw_device", "d3d11va=pldx:2", "-filter_hw_device", "pldx"},
          "ddagrab=output_idx=0:framerate=60:draw_mouse=0,hwdownload,format=bgra," + fit1080,
          "src.fullscreenDDA"}},
        // Odd sizes: the desktop duplication region is rounded down to even, the crops are not.
        {"dda rounds down to even", game(100, 100, 1281, 721), "dda", true, 360, placed,
         {dda0,
          "ddagrab=output_idx=1:framerate=60:draw_mouse=0:offset_x=100:offset_y=100:video_size=1280x720,"
          "hwdownload,format=bgra," + fit720,
          "src.areaDDA"}},
        {"monitor crops exactly", game(100, 100, 1281, 721), "monitor", true, 720, none,
         {{},
          "gfxcapture=hmonitor=65537:" + gfx720 +
              ":crop_left=100:crop_top=100:crop_right=539:crop_bottom=259,hwdownload,format=bgra",
          "src.area"}},
        // Only 50 pixels of the window on its monitor: treated as full screen.
        {"sliver is full screen", game(1870, 100, 1280, 720), "monitor", true, 720, none,
         {{}, "gfxcapture=hmonitor=65537:" + gfx720 + ",hwdownload,format=bgra", "src.fullscreen"}},
        {"sliver, dda", game(1870, 100, 1280, 720), "dda", true, 720, placed,
         {dda0, "ddagrab=output_idx=1:framerate=60:draw_mouse=0,hwdownload,format=bgra," + fit720, "src.fullscreenDDA"}},
        // Fallbacks.
        {"dda not placed is monitor", game(100, 100, 1280, 720), "dda", true, 720, none, area720},
        {"dda not placed, no gfxcapture", game(100, 100, 1280, 720), "dda", false, 720, none, primary720},
        {"placed dda needs no gfxcapture", game(100, 100, 1280, 720), "dda", false, 720, placed,
         {dda0,
          "ddagrab=output_idx=1:framerate=60:draw_mouse=0:offset_x=100:offset_y=100:video_size=1280x720,"
          "hwdownload,format=bgra," + fit720,
          "src.areaDDA"}},
        {"monitor without gfxcapture", game(100, 100, 1280, 720), "monitor", false, 720, none, primary720},
        {"window without gfxcapture", game(100, 100, 1280, 720), "window", false, 720, none, primary720},
        {"primary at 1080", game(100, 100, 1280, 720), "window", false, 1080, none,
         {{}, "ddagrab=output_idx=0:framerate=60:draw_mouse=0,hwdownload,format=bgra," + fit1080, "src.primary"}},
        {"monitor without a monitor handle", game(100, 100, 1280, 720, 0), "monitor", true, 720, none, window720},
        {"dda not placed, without a monitor handle", game(100, 100, 1280, 720, 0), "dda", true, 720, none, window720},
    };
    for (const Case& c : cases) {
        Source got = capture::gameSourceWindows(c.win, c.method, c.canCapture, c.height, c.dda);
        EXPECT_EQ(got.InputArgs, c.want.InputArgs) << c.name;
        EXPECT_EQ(got.Graph, c.want.Graph) << c.name;
        EXPECT_EQ(got.Desc, c.want.Desc) << c.name;
    }
}

TEST(Source, Cards) {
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
        want.insert(want.end(), c.mode.begin(), c.mode.end());
        want.insert(want.end(), {"-i", "video=HD Capture"});
        EXPECT_EQ(win.InputArgs, want) << "attempt " << c.attempt;
        EXPECT_EQ(win.InputArgs.size(), 6 + c.mode.size());
        EXPECT_EQ(win.Graph, c.graph);
        EXPECT_EQ(win.Desc, "src.card");

        Source lin = capture::cardSourceLinux("/dev/video2", c.height, c.attempt);
        want = {"-f", "v4l2"};
        want.insert(want.end(), c.mode.begin(), c.mode.end());
        want.insert(want.end(), {"-i", "/dev/video2"});
        EXPECT_EQ(lin.InputArgs, want) << "attempt " << c.attempt;
        EXPECT_EQ(lin.Graph, c.graph);
        EXPECT_EQ(lin.Desc, "src.card");
    }
}
