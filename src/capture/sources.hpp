#pragma once
// The ffmpeg video sources: the game window by each capture method, a capture card's picture and
// the test video, all fitted into the capture size.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "capture/segment_store.hpp"
#include "capture/window.hpp"
#include "platform/desktop.hpp"

namespace pelorin::capture {

// The capture size for a recording height: 1280×720 below 1080, else 1920×1080.
std::pair<int, int> CaptureSize(int height);

// The ways of recording the game's window: its part of its monitor (gfxcapture), that part by
// desktop duplication (ddagrab), the window itself (gfxcapture by handle), the window's client area
// through GDI (gdigrab), which needs neither of the two.
enum class Method { Monitor, Dda, Window, Gdi };
// Its name in the log: "monitor", "dda", "window", "gdi".
std::string_view methodText(Method m);

// The video source that records the window by a method; canCapture tells whether ffmpeg has this
// system's window capture. Never fails: a method that cannot be served falls back to another (on
// Windows gdi, on Linux the window itself).
Source GameSource(const Window& w, Method method, bool canCapture, int height);
// The same for a given system, so that both forms can be tested anywhere. dda is the monitor's
// adapter output (Windows) when it could be placed.
Source gameSourceWindows(const Window& w, Method method, bool canCapture, int height,
                         std::optional<platform::AdapterOutput> dda);
// Linux: x11grab of the display (":0"); canCapture: ffmpeg has x11grab.
Source gameSourceX11(const Window& w, Method method, bool canCapture, int height,
                     std::string_view display);

// An ffmpeg screen grabber ("x11grab", "gdigrab") at 60 frames per second without the pointer,
// with its options and input, fitted into the capture size for height.
Source grabSource(std::string_view device, const std::vector<std::string>& opts, std::string input, int height,
                  std::string desc);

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
