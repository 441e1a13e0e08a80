// The desktop service on Linux: X11 (also XWayland) through Xlib, monitors through XRandR.
//
// Every call opens its own connection and closes it on the way out, under one process-wide lock:
// Xlib is not thread-safe without XInitThreads, and a fresh connection survives a restarted X server.
// X protocol errors (a window that went away) are swallowed by a private handler; a lost connection
// does not end the process where libX11 lets us say so.
#include "platform/desktop.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "base/read_file.hpp"
#include "base/text.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

// libX11 1.7 and later: a per-connection replacement for the exit() after a lost connection.
#pragma weak XSetIOErrorExitHandler

namespace pelorin::platform {

namespace {

int ignoreError(Display*, XErrorEvent*) { return 0; }
int ignoreIOError(Display*) { return 0; }
void noExit(Display*, void*) {}

std::mutex& xMutex() {
    static std::mutex mu;
    return mu;
}

// One connection to the display, held under the lock for its whole life.
class Conn {
public:
    Conn() : lock_(xMutex()) {
        const char* name = std::getenv("DISPLAY");
        if (!name || !*name) return;
        static std::once_flag once;
        std::call_once(once, [] {
            XSetErrorHandler(ignoreError);
            XSetIOErrorHandler(ignoreIOError);
        });
        d_ = XOpenDisplay(name);
        if (d_ && &XSetIOErrorExitHandler) XSetIOErrorExitHandler(d_, noExit, nullptr);
    }
    ~Conn() {
        if (d_) XCloseDisplay(d_);
    }
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    explicit operator bool() const { return d_ != nullptr; }
    Display* get() const { return d_; }
    ::Window root() const { return DefaultRootWindow(d_); }
    // The atom of that name; None when the server has never heard of it.
    Atom atom(const char* name) const { return XInternAtom(d_, name, True); }

private:
    std::unique_lock<std::mutex> lock_;
    Display* d_ = nullptr;
};

struct Prop {
    Atom type = None;
    int format = 0;
    std::string bytes;                // format 8
    std::vector<unsigned long> items; // format 32 (Xlib hands them out as longs)
};

// A whole property of the window; empty when it is missing or the window is gone.
std::optional<Prop> property(const Conn& c, ::Window w, Atom name, Atom type = AnyPropertyType) {
    if (name == None) return std::nullopt;
    Prop p;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(c.get(), w, name, 0, 1L << 20, False, type, &p.type, &p.format, &n, &after, &data) !=
            Success ||
        p.type == None) {
        if (data) XFree(data);
        return std::nullopt;
    }
    if (data) {
        if (p.format == 8) p.bytes.assign(reinterpret_cast<const char*>(data), n);
        if (p.format == 32) {
            const auto* v = reinterpret_cast<const unsigned long*>(data);
            p.items.assign(v, v + n);
        }
        XFree(data);
    }
    return p;
}

std::optional<std::vector<unsigned long>> windowList(const Conn& c, ::Window w, const char* name) {
    auto p = property(c, w, c.atom(name), XA_WINDOW);
    if (!p || p->format != 32) return std::nullopt;
    return p->items;
}

bool hidden(const Conn& c, ::Window w) {
    Atom h = c.atom("_NET_WM_STATE_HIDDEN");
    if (h == None) return false;
    auto p = property(c, w, c.atom("_NET_WM_STATE"), XA_ATOM);
    return p && p->format == 32 && std::find(p->items.begin(), p->items.end(), h) != p->items.end();
}

std::string latin1ToUtf8(std::string_view s) {
    std::string out;
    for (unsigned char ch : s) {
        if (ch < 0x80) {
            out += static_cast<char>(ch);
        } else {
            out += static_cast<char>(0xC0 | (ch >> 6));
            out += static_cast<char>(0x80 | (ch & 0x3F));
        }
    }
    return out;
}

std::string title(const Conn& c, ::Window w) {
    Atom utf8 = c.atom("UTF8_STRING");
    if (utf8 != None) {
        auto p = property(c, w, c.atom("_NET_WM_NAME"), utf8);
        if (p && p->format == 8 && p->type == utf8) return p->bytes;
    }
    auto p = property(c, w, XA_WM_NAME);
    if (!p || p->format != 8) return {};
    if (p->type == XA_STRING) return latin1ToUtf8(p->bytes);
    return p->bytes;  // UTF8_STRING, or COMPOUND_TEXT whose ASCII reads the same
}

std::uint32_t windowPid(const Conn& c, ::Window w) {
    auto p = property(c, w, c.atom("_NET_WM_PID"), XA_CARDINAL);
    if (!p || p->format != 32 || p->items.empty()) return 0;
    return static_cast<std::uint32_t>(p->items[0]);
}

std::string baseName(std::string_view path) {
    auto at = path.find_last_of("/\\");
    return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

// The owner's executable name. A Wine process runs as the Wine loader, and its command line starts
// with the Windows program's path: that name is the one that tells the program.
std::string processExe(std::uint32_t pid) {
    if (pid == 0) return {};
    const std::filesystem::path proc = std::filesystem::path("/proc") / std::to_string(pid);
    std::string first;
    if (auto cmd = base::readFile(proc / "cmdline")) first = cmd->substr(0, cmd->find('\0'));
    if (base::lower(first).ends_with(".exe")) return baseName(first);
    std::error_code ec;
    auto exe = std::filesystem::read_symlink(proc / "exe", ec);
    if (!ec && !exe.empty()) return exe.filename().string();
    return baseName(first);
}

std::optional<TopWindow> describe(const Conn& c, ::Window w, bool managed) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(c.get(), w, &a)) return std::nullopt;
    TopWindow t;
    t.handle = w;
    const bool viewable = a.map_state == IsViewable;
    const bool hid = hidden(c, w);
    t.visible = managed || viewable;
    t.minimized = hid || (managed && !viewable);
    std::string instance, cls;
    XClassHint hint{};
    if (XGetClassHint(c.get(), w, &hint)) {
        if (hint.res_name) instance = hint.res_name;
        if (hint.res_class) cls = hint.res_class;
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
    }
    t.gameClass = x11GameClass(instance, cls);
    t.pid = windowPid(c, w);
    t.exe = x11ExeFromClass(instance);
    if (t.exe.empty()) t.exe = x11ExeFromClass(cls);
    if (t.exe.empty()) t.exe = processExe(t.pid);
    t.title = title(c, w);
    return t;
}

struct MonitorRect {
    std::int64_t x = 0, y = 0, w = 0, h = 0;
};

std::vector<MonitorRect> monitors(const Conn& c) {
    std::vector<MonitorRect> out;
    int ev = 0, err = 0, major = 0, minor = 0;
    if (XRRQueryExtension(c.get(), &ev, &err) && XRRQueryVersion(c.get(), &major, &minor) &&
        (major > 1 || (major == 1 && minor >= 5))) {
        int n = 0;
        if (XRRMonitorInfo* m = XRRGetMonitors(c.get(), c.root(), True, &n)) {
            for (int i = 0; i < n; ++i) out.push_back({m[i].x, m[i].y, m[i].width, m[i].height});
            XRRFreeMonitors(m);
        }
    }
    if (out.empty()) {
        int s = DefaultScreen(c.get());
        out.push_back({0, 0, DisplayWidth(c.get(), s), DisplayHeight(c.get(), s)});
    }
    return out;
}

// How far apart two rectangles are (0 when they touch or overlap), squared.
std::int64_t gap2(const MonitorRect& m, std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h) {
    std::int64_t dx = std::max<std::int64_t>({0, m.x - (x + w), x - (m.x + m.w)});
    std::int64_t dy = std::max<std::int64_t>({0, m.y - (y + h), y - (m.y + m.h)});
    return dx * dx + dy * dy;
}

}  // namespace

void initDesktop() {}

std::vector<TopWindow> topWindows() {
    Conn c;
    if (!c) return {};
    std::vector<TopWindow> out;
    if (auto list = windowList(c, c.root(), "_NET_CLIENT_LIST")) {
        for (unsigned long w : *list) {
            if (auto t = describe(c, w, true)) out.push_back(std::move(*t));
        }
        return out;
    }
    ::Window root = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(c.get(), c.root(), &root, &parent, &children, &n)) return out;
    std::vector<::Window> kids(children, children + n);
    if (children) XFree(children);
    for (::Window w : kids) {
        if (auto t = describe(c, w, false)) out.push_back(std::move(*t));
    }
    return out;
}

std::uint64_t foregroundWindow() {
    Conn c;
    if (!c) return 0;
    auto list = windowList(c, c.root(), "_NET_ACTIVE_WINDOW");
    return list && !list->empty() ? (*list)[0] : 0;
}

bool windowExists(std::uint64_t handle) {
    Conn c;
    if (!c || handle == 0) return false;
    XWindowAttributes a{};
    return XGetWindowAttributes(c.get(), static_cast<::Window>(handle), &a) != 0;
}

bool windowMinimized(std::uint64_t handle) {
    Conn c;
    if (!c || handle == 0) return false;
    XWindowAttributes a{};
    if (!XGetWindowAttributes(c.get(), static_cast<::Window>(handle), &a)) return false;
    return a.map_state != IsViewable || hidden(c, static_cast<::Window>(handle));
}

WindowGeometry measureWindow(std::uint64_t handle) {
    WindowGeometry g;
    Conn c;
    if (!c || handle == 0) return g;
    const auto w = static_cast<::Window>(handle);
    XWindowAttributes a{};
    if (!XGetWindowAttributes(c.get(), w, &a)) return g;
    int x = 0, y = 0;
    ::Window child = 0;
    if (!XTranslateCoordinates(c.get(), w, c.root(), 0, 0, &x, &y, &child)) return g;
    g.w = a.width;
    g.h = a.height;
    g.x = x;
    g.y = y;
    // The monitor that shows most of the window; the nearest one when none shows any of it.
    auto mons = monitors(c);
    std::int64_t bestArea = -1, bestGap = 0;
    for (std::size_t i = 0; i < mons.size(); ++i) {
        const MonitorRect& m = mons[i];
        std::int64_t ow = std::min(g.x + g.w, m.x + m.w) - std::max(g.x, m.x);
        std::int64_t oh = std::min(g.y + g.h, m.y + m.h) - std::max(g.y, m.y);
        std::int64_t area = ow > 0 && oh > 0 ? ow * oh : 0;
        std::int64_t gap = gap2(m, g.x, g.y, g.w, g.h);
        if (g.monitor == 0 || area > bestArea || (area == 0 && bestArea == 0 && gap < bestGap)) {
            g.monitor = i + 1;
            bestArea = area;
            bestGap = gap;
        }
    }
    if (g.monitor) {
        const MonitorRect& m = mons[g.monitor - 1];
        g.monX = m.x;
        g.monY = m.y;
        g.monW = m.w;
        g.monH = m.h;
    }
    return g;
}

std::optional<AdapterOutput> adapterOutputFor(std::uint64_t) { return std::nullopt; }

std::string displayName() {
    const char* d = std::getenv("DISPLAY");
    return d ? d : "";
}

}  // namespace pelorin::platform
