// The ffmpeg video sources: the game by each capture method (the Windows form), and capture cards
// in the Windows (DirectShow) and the Linux (v4l2) forms.
#include "capture/game.hpp"

namespace pelorin::capture {

Source gameSourceWindows(const Window&, std::string_view, bool, int, std::optional<platform::AdapterOutput>) { return {}; }
Source cardSourceWindows(std::string_view, int, int) { return {}; }
Source cardSourceLinux(std::string_view, int, int) { return {}; }

}  // namespace pelorin::capture
