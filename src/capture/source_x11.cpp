// The game's video sources on Linux: x11grab of the game's monitor or window.
#include "capture/game.hpp"

namespace pelorin::capture {

Source gameSourceX11(const Window&, std::string_view, bool, int, std::string_view) { return {}; }

}  // namespace pelorin::capture
