// The game window: finding it among the desktop's windows and keeping its measurement current.
#include "capture/window.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "base/text.hpp"
#include "i18n/i18n.hpp"
#include "platform/desktop.hpp"

namespace pelorin::capture {

namespace {

void prepareDesktop() {
    static std::once_flag once;
    std::call_once(once, platform::initDesktop);
}

}  // namespace

bool qualifies(std::string_view exe, std::string_view title) {
    std::string e = base::lower(exe);
    if (e.starts_with("polaris") || e.find("tekken") != std::string::npos) return true;
    std::string t(title);
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return t.find("TEKKEN") != std::string::npos;
}

void Window::geometry() {
    prepareDesktop();
    platform::WindowGeometry g = platform::measureWindow(HWND);
    W = g.w;
    H = g.h;
    X = g.x;
    Y = g.y;
    Monitor = g.monitor;
    MonX = g.monX;
    MonY = g.monY;
    MonW = g.monW;
    MonH = g.monH;
}

bool Window::Refresh() {
    prepareDesktop();
    if (!platform::windowExists(HWND)) return false;
    Minimized = platform::windowMinimized(HWND);
    Foreground = platform::foregroundWindow() == HWND;
    if (!Minimized) geometry();
    return true;
}

Window::Rect Window::Area() const {
    Rect r;
    std::int64_t dx = X - MonX, dy = Y - MonY;
    if (dx >= 0) {
        r.x = dx;
        r.w = W;
    } else {
        r.w = W + dx;
    }
    if (dy >= 0) {
        r.y = dy;
        r.h = H;
    } else {
        r.h = H + dy;
    }
    if (MonW > 0 && r.x + r.w > MonW) r.w = MonW - r.x;
    if (MonH > 0 && r.y + r.h > MonH) r.h = MonH - r.y;
    r.w = std::max<std::int64_t>(r.w, 0);
    r.h = std::max<std::int64_t>(r.h, 0);
    return r;
}

bool Window::FillsMonitor() const { return MonW > 0 && W >= MonW - 2 && H >= MonH - 2; }

base::Result<Window> FindGame() {
    prepareDesktop();
    std::vector<platform::TopWindow> list = platform::topWindows();
    std::uint64_t fg = platform::foregroundWindow();
    std::optional<Window> best;
    for (const platform::TopWindow& t : list) {
        if (!t.visible || !t.gameClass || !qualifies(t.exe, t.title)) continue;
        Window w;
        w.HWND = t.handle;
        w.PID = t.pid;
        w.Title = t.title;
        w.Exe = t.exe;
        w.Minimized = t.minimized;
        w.Foreground = t.handle == fg;
        w.geometry();
        if (!best || w.W * w.H > best->W * best->H) best = std::move(w);
    }
    if (!best) return base::withKind(i18n::Errorf("game.notFound"), base::ErrorKind::NotFound);
    return std::move(*best);
}

}  // namespace pelorin::capture
