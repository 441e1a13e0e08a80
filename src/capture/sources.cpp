// The ffmpeg video sources: the game by each capture method (the Windows form; sources_x11.cpp has
// the Linux one), and capture cards in the Windows (DirectShow) and the Linux (v4l2) forms.
#include <algorithm>

#include "base/format.hpp"
#include "capture/sources.hpp"
#include "platform/system.hpp"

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

// gdigrab finds a window by its exact title, and older builds read that title in the system's ANSI
// code page, not as UTF-8. A title is used only when it is plain printable ASCII and shorter than
// the 511 UTF-16 units that the window search reads of it (it may have been cut off); an empty
// title would find any untitled window.
bool findableTitle(std::string_view title) {
    return !title.empty() && title.size() < 511 &&
           std::all_of(title.begin(), title.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

// gdigrab of the window's client area: by its handle where ffmpeg takes one (byHandle: ffmpeg 7.0
// and later), else by its title, else the desktop's part where the client area lies (its monitor
// when it fills the monitor or shows less than 64 pixels of itself; the whole desktop when the
// monitor is unknown).
Source gdiSource(const Window& win, bool byHandle, int height) {
    constexpr const char* desc = "src.gdi";
    if (byHandle && win.HWND != 0) return grabSource("gdigrab", {}, "hwnd=" + std::to_string(win.HWND), height, desc);
    if (findableTitle(win.Title)) return grabSource("gdigrab", {}, "title=" + win.Title, height, desc);
    if (win.MonW <= 0 || win.MonH <= 0) return grabSource("gdigrab", {}, "desktop", height, desc);
    Window::Rect r = win.Area();
    if (win.FillsMonitor() || r.w < 64 || r.h < 64) r = {0, 0, win.MonW, win.MonH};
    return grabSource("gdigrab",
                      {"-offset_x", std::to_string(win.MonX + r.x), "-offset_y", std::to_string(win.MonY + r.y),
                       "-video_size", base::format("%dx%d", r.w, r.h)},
                      "desktop", height, desc);
}

}  // namespace

std::pair<int, int> CaptureSize(int height) { return height < 1080 ? std::pair{1280, 720} : std::pair{1920, 1080}; }

std::string_view methodText(Method m) {
    constexpr std::string_view texts[] = {"monitor", "dda", "window", "gdi"};
    return texts[static_cast<std::size_t>(m)];
}

Source GameSource(const Window& w, Method method, bool canCapture, int height) {
    if (!platform::onWindows()) return gameSourceX11(w, method, canCapture, height, platform::displayName());
    std::optional<platform::AdapterOutput> dda;
    if (method == Method::Dda) dda = platform::adapterOutputFor(w.Monitor);
    return gameSourceWindows(w, method, canCapture, height, dda);
}

Source CardSource(std::string_view device, int height, int attempt) {
    if (platform::onWindows()) return cardSourceWindows(device, height, attempt);
    return cardSourceLinux(device, height, attempt);
}

std::string fitFilter(int w, int h) {
    return base::format("scale=%d:%d:force_original_aspect_ratio=decrease,pad=%d:%d:-1:-1", w, h, w, h);
}

std::string fitGraph(int w, int h) { return "[0:v]" + fitFilter(w, h) + ",format=bgra"; }

Source grabSource(std::string_view device, const std::vector<std::string>& opts, std::string input, int height,
                  std::string desc) {
    Source s;
    s.InputArgs = {"-f", std::string(device), "-framerate", std::to_string(kRate), "-draw_mouse", "0"};
    s.InputArgs.insert(s.InputArgs.end(), opts.begin(), opts.end());
    s.InputArgs.insert(s.InputArgs.end(), {"-i", std::move(input)});
    auto [w, h] = CaptureSize(height);
    s.Graph = fitGraph(w, h);
    s.Desc = std::move(desc);
    return s;
}

Source gameSourceWindows(const Window& win, Method method, bool canCapture, int height,
                         std::optional<platform::AdapterOutput> dda) {
    auto [W, H] = CaptureSize(height);
    const std::string gfx =
        base::format("capture_cursor=0:max_framerate=%d:width=%d:height=%d:resize_mode=scale_aspect", kRate, W, H);
    const Window::Rect a = win.Area();
    // A sliver of the window on its monitor is recorded as the whole monitor, and so is a window on
    // a monitor whose size is unknown (no crop can be measured on it).
    const bool full = win.FillsMonitor() || a.w < 64 || a.h < 64 || win.MonW <= 0 || win.MonH <= 0;
    const std::string fit = fitFilter(W, H);

    if (method == Method::Dda && dda) {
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
    // gfxcapture came with ffmpeg 8.0, window handles in gdigrab with 7.0: an ffmpeg that has the one
    // takes the other; one without gfxcapture may be older, and gdigrab finds the window otherwise.
    if (method == Method::Gdi || !canCapture) return gdiSource(win, canCapture, height);
    Source s;
    if (method != Method::Window && win.Monitor != 0) {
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
