#pragma once
// The desktop's top-level windows and monitors: Win32 on Windows, X11 with XRandR on Linux.
// Coordinates are virtual-screen (root-window) physical pixels.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin::platform {

// One top-level window as the desktop lists it.
struct TopWindow {
    std::uint64_t handle = 0;  // HWND, or the X11 window id
    std::uint32_t pid = 0;     // the owner process; 0 when unknown
    std::string title;
    std::string exe;           // the owner's executable file name (no folder); empty when unreadable
    bool visible = false;      // shown (minimised windows count as shown)
    bool minimized = false;
    bool gameClass = false;    // the window class a game window has on this system
};

struct WindowGeometry {
    std::int64_t w = 0, h = 0;  // client area size
    std::int64_t x = 0, y = 0;  // client area's top-left corner
    std::uint64_t monitor = 0;  // the monitor with the window (nearest / largest overlap); 0 when unknown
    std::int64_t monX = 0, monY = 0, monW = 0, monH = 0;  // the whole monitor; zeros when unreadable
};

// Once, before any window is measured: per-monitor DPI awareness on Windows; nothing on Linux.
void initDesktop();

// The top-level windows in the system's enumeration order; empty when there is no desktop.
std::vector<TopWindow> topWindows();
// The active window; 0 when none or unknown.
std::uint64_t foregroundWindow();
bool windowExists(std::uint64_t handle);
bool windowMinimized(std::uint64_t handle);
// Measures the window's client area and its monitor; fields the system cannot tell stay 0.
WindowGeometry measureWindow(std::uint64_t handle);

// The monitor's place among the graphics adapters and their outputs (Windows, DXGI); empty when
// it cannot be placed, and always on Linux.
struct AdapterOutput {
    int adapter = 0;
    int output = 0;
};
std::optional<AdapterOutput> adapterOutputFor(std::uint64_t monitor);

// The X display the desktop is on ("DISPLAY"), for x11grab; empty on Windows.
std::string displayName();

// X11 (Proton/Wine) window classes, testable anywhere: a game window's WM_CLASS is the game's
// Steam app class, or its instance or class ends in ".exe".
bool x11GameClass(std::string_view instance, std::string_view cls);
// The executable name a Wine window's WM_CLASS instance gives ("polaris-win64-shipping.exe"), or
// empty when the instance does not end in ".exe".
std::string x11ExeFromClass(std::string_view instance);

}  // namespace pelorin::platform
