// The ffmpeg video sources: the game by each capture method (the Windows form), and capture cards
// in the Windows (DirectShow) and the Linux (v4l2) forms.
#include "base/format.hpp"
#include "capture/game.hpp"

namespace pelorin::capture {

namespace {

constexpr int kRate = 60;

std::int64_t even(std::int64_t v) { return v - (v % 2 + 2) % 2; }

// The card's picture read as BT.709, fitted into the capture size, as BGRA.
std::string cardGraph(int height) {
    auto [w, h] = CaptureSize(height);
    return base::format(
        "[0:v]scale=%d:%d:force_original_aspect_ratio=decrease:in_color_matrix=bt709,pad=%d:%d:-1:-1,format=bgra", w,
        h, w, h);
}

// The mode options of a card attempt: 1920x1080 at 60, then 60 only, then the device's own.
void cardMode(std::vector<std::string>& args, int attempt) {
    if (attempt == 0) args.insert(args.end(), {"-video_size", "1920x1080"});
    if (attempt <= 1) args.insert(args.end(), {"-framerate", "60"});
}

}  // namespace

std::string fitFilter(int w, int h) {
    return base::format("scale=%d:%d:force_original_aspect_ratio=decrease,pad=%d:%d:-1:-1", w, h, w, h);
}

std::string fitGraph(int w, int h) { return "[0:v]" + fitFilter(w, h) + ",format=bgra"; }

Source gameSourceWindows(const Window& win, std::string_view method, bool canCapture, int height,
                         std::optional<platform::AdapterOutput> dda) {
    auto [W, H] = CaptureSize(height);
    const std::string gfx =
        base::format("capture_cursor=0:max_framerate=%d:width=%d:height=%d:resize_mode=scale_aspect", kRate, W, H);
    const Window::Rect a = win.Area();
    // A sliver of the window on its monitor is recorded as the whole monitor.
    const bool full = win.FillsMonitor() || a.w < 64 || a.h < 64;
    const std::string fit = fitFilter(W, H);

    if (method == "dda" && dda) {
        std::string region;
        if (!full)
            region = base::format(":offset_x=%d:offset_y=%d:video_size=%dx%d", a.x, a.y, even(a.w), even(a.h));
        Source s;
        s.InputArgs = {"-init_hw_device", base::format("d3d11va=pldx:%d", dda->adapter), "-filter_hw_device", "pldx"};
        s.Graph = base::format("ddagrab=output_idx=%d:framerate=%d:draw_mouse=0%s,hwdownload,format=bgra,%s",
                               dda->output, kRate, region, fit);
        s.Desc = full ? "src.fullscreenDDA" : "src.areaDDA";
        return s;
    }
    Source s;
    if (!canCapture) {
        s.Graph = base::format("ddagrab=output_idx=0:framerate=%d:draw_mouse=0,hwdownload,format=bgra,%s", kRate, fit);
        s.Desc = "src.primary";
        return s;
    }
    if ((method == "monitor" || method == "dda") && win.Monitor != 0) {
        std::string crop;
        if (!full)
            crop = base::format(":crop_left=%d:crop_top=%d:crop_right=%d:crop_bottom=%d", a.x, a.y,
                                win.MonW - a.x - a.w, win.MonH - a.y - a.h);
        s.Graph = base::format("gfxcapture=hmonitor=%s:%s%s,hwdownload,format=bgra", std::to_string(win.Monitor), gfx, crop);
        s.Desc = full ? "src.fullscreen" : "src.area";
        return s;
    }
    s.Graph = base::format("gfxcapture=hwnd=%s:%s,hwdownload,format=bgra", std::to_string(win.HWND), gfx);
    s.Desc = "src.window";
    return s;
}

Source cardSourceWindows(std::string_view device, int height, int attempt) {
    Source s;
    s.InputArgs = {"-f", "dshow", "-rtbufsize", "512M"};
    cardMode(s.InputArgs, attempt);
    s.InputArgs.insert(s.InputArgs.end(), {"-i", "video=" + std::string(device)});
    s.Graph = cardGraph(height);
    s.Desc = "src.card";
    return s;
}

Source cardSourceLinux(std::string_view device, int height, int attempt) {
    Source s;
    s.InputArgs = {"-f", "v4l2"};
    cardMode(s.InputArgs, attempt);
    s.InputArgs.insert(s.InputArgs.end(), {"-i", std::string(device)});
    s.Graph = cardGraph(height);
    s.Desc = "src.card";
    return s;
}

}  // namespace pelorin::capture
