// The game's video sources on Linux: ffmpeg's x11grab of the game's part of its monitor, of the
// window itself (the methods window and gdi), or of the whole screen.
#include <string>
#include <vector>

#include "base/format.hpp"
#include "capture/sources.hpp"

namespace pelorin::capture {

namespace {

// x11grab input of the display ("" for the whole screen, or "+X,Y" with a size in opts).
Source grab(std::string_view display, const std::vector<std::string>& opts, std::string_view at, int height,
            const char* desc) {
    return grabSource("x11grab", opts, std::string(display) + std::string(at), height, desc);
}

std::string size(std::int64_t w, std::int64_t h) { return base::format("%dx%d", w, h); }
std::string offset(std::int64_t x, std::int64_t y) { return base::format("+%d,%d", x, y); }

}  // namespace

Source gameSourceX11(const Window& w, Method method, bool canCapture, int height, std::string_view display) {
    const std::string disp = display.empty() ? ":0" : std::string(display);
    if (!canCapture) return grab(disp, {}, "", height, "src.primary");

    const bool onMonitor = w.Monitor != 0 && w.MonW > 0 && w.MonH > 0;
    const bool shown = !w.Minimized && w.W > 0 && w.H > 0;
    const Window::Rect a = w.Area();
    // x11grab follows a window only while it is mapped and wholly on the screen (the X server
    // refuses the image otherwise): the game's part of its monitor then. Without a monitor, the
    // window.
    const bool followable = shown && (!onMonitor || (a.w == w.W && a.h == w.H));
    // gdi (GDI's grab of the window on Windows) is the window here too.
    bool byWindow = (method == Method::Window || method == Method::Gdi) && followable;
    if (!byWindow && !onMonitor) byWindow = shown;
    if (byWindow) return grab(disp, {"-window_id", std::to_string(w.HWND)}, "", height, "src.window");
    if (!onMonitor) return grab(disp, {}, "", height, "src.primary");

    // The visible part of the client area alone, which is the monitor cropped to it, for less
    // copying; the whole monitor when the game fills it or shows less than 64 pixels of itself.
    if (w.FillsMonitor() || a.w < 64 || a.h < 64)
        return grab(disp, {"-video_size", size(w.MonW, w.MonH)}, offset(w.MonX, w.MonY), height, "src.fullscreen");
    return grab(disp, {"-video_size", size(a.w & ~std::int64_t{1}, a.h & ~std::int64_t{1})},
                offset(w.MonX + a.x, w.MonY + a.y), height, "src.area");
}

}  // namespace pelorin::capture
