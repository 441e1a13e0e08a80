#pragma once
// The game window and its monitor, and the ffmpeg video sources that record it or a capture card.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"
#include "capture/recorder.hpp"
#include "platform/desktop.hpp"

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

// The capture size for a recording height: 1280×720 below 1080, else 1920×1080.
std::pair<int, int> CaptureSize(int height);

// Capture methods, in the order the recording loop tries them.
inline constexpr std::string_view kMethods[] = {"monitor", "dda", "window"};

// The video source that records the window by a method ("monitor", "dda", "window"); canCapture
// tells whether ffmpeg has this system's window capture. Never fails: a method that cannot be
// served falls back to another.
Source GameSource(const Window& w, std::string_view method, bool canCapture, int height);
// The same for a given system, so that both forms can be tested anywhere. dda is the monitor's
// adapter output (Windows) when it could be placed.
Source gameSourceWindows(const Window& w, std::string_view method, bool canCapture, int height,
                         std::optional<platform::AdapterOutput> dda);
// Linux: x11grab of the display (":0"); canCapture: ffmpeg has x11grab.
Source gameSourceX11(const Window& w, std::string_view method, bool canCapture, int height,
                     std::string_view display);

// Scales into w×h keeping the aspect ratio, then pads to exactly w×h, centred.
std::string fitFilter(int w, int h);
// The first input's picture through fitFilter, as "bgra" frames.
std::string fitGraph(int w, int h);

// A capture card's picture: device is what ffmpeg opens (the DirectShow name, or a v4l2 device
// path); attempt 0 asks for 1920x1080 at 60, 1 for 60 frames per second, 2 and above for the
// device's own mode.
Source CardSource(std::string_view device, int height, int attempt);
Source cardSourceWindows(std::string_view device, int height, int attempt);
Source cardSourceLinux(std::string_view device, int height, int attempt);

// A video file played in a loop at its own pace ("src.test"), fitted into the capture size.
Source TestSource(const std::filesystem::path& file, int height);

}  // namespace pelorin::capture
