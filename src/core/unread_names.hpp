#pragma once
// Name strips that read as no one during matches, kept (the newest 20) for the page to teach the
// names from: "<unix ms>l.png" or "<unix ms>r.png" in the data folder's "unread-names".
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace pelorin::core {

inline constexpr const char* kUnreadNamesFolder = "unread-names";
inline constexpr std::size_t kUnreadNamesKept = 20;

struct UnreadName {
    std::string id;  // "1734451234567l"
    bool left = true;
};

// Keeps the left or right name strip of frame (1280x720 RGB), taken at unixMs; the oldest strips
// beyond the newest 20 are removed.
base::Status keepUnreadName(const std::filesystem::path& folder, std::span<const std::uint8_t> frame, bool left,
                            std::int64_t unixMs);
// The strips kept, newest first.
std::vector<UnreadName> unreadNames(const std::filesystem::path& folder);
// A kept strip's PNG. Fails (Refused) for an id that is not kept.
base::Result<std::string> unreadNamePNG(const std::filesystem::path& folder, std::string_view id);

// A kept strip as a teaching frame: black, with the strip at its place in the HUD.
struct StripFrame {
    std::vector<std::uint8_t> rgb;
    bool left = true;
};
base::Result<StripFrame> unreadNameFrame(const std::filesystem::path& folder, std::string_view id);

}  // namespace pelorin::core
