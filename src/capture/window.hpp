#pragma once
// The game window: finding it among the desktop's windows and measuring it on its monitor.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace pelorin::capture {

// The found game window. Coordinates are virtual-screen physical pixels.
struct Window {
    std::uint64_t HWND = 0;     // the window handle (the X11 window id on Linux)
    std::uint64_t Monitor = 0;  // its monitor; 0 when unknown
    std::uint32_t PID = 0;      // the owner process
    std::string Title;
    std::string Exe;            // the owner's executable file name; empty when unreadable
    std::int64_t W = 0, H = 0;  // client area size
    std::int64_t X = 0, Y = 0;  // client area's top-left corner
    std::int64_t MonX = 0, MonY = 0, MonW = 0, MonH = 0;  // the whole monitor; MonW 0 when unknown
    bool Minimized = false;
    bool Foreground = false;

    // False when the window is gone (the record is then unchanged); otherwise updates Minimized
    // and Foreground, and the geometry unless minimised.
    bool Refresh();
    void geometry();

    struct Rect {
        std::int64_t x = 0, y = 0, w = 0, h = 0;
    };
    // The part of the client area on its monitor, relative to the monitor's top-left corner.
    Rect Area() const;
    // The client area covers the whole monitor, give or take 2 pixels.
    bool FillsMonitor() const;
};

// Whether a listed window is the game's: visible, the game's window class, and the executable or
// title names the game.
bool qualifies(std::string_view exe, std::string_view title);

// The game window; the largest client area wins, the first enumerated among equals.
// Error game.notFound when none qualifies (also when there is no desktop).
base::Result<Window> FindGame();

}  // namespace pelorin::capture
