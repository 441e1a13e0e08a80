#pragma once
// What the program tells the player through the desktop's notifications, and how often.
#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace pelorin::core {

enum class Notice {
    MatchSaved,    // a match's clip is on Drive
    SignInNeeded,  // Google no longer takes the kept sign-in
};
inline constexpr std::size_t kNoticeKinds = 2;

// The same reason notifies at most once in this time.
inline constexpr std::chrono::seconds kNoticeGap{60};

// Lets a notice through when the last one of its reason was kNoticeGap or longer ago.
class NoticeGate {
public:
    bool pass(Notice n, std::chrono::steady_clock::time_point now);

private:
    std::array<std::optional<std::chrono::steady_clock::time_point>, kNoticeKinds> last_;
};

// The desktop as the program reaches it: set once before the application runs.
struct Desktop {
    // Shows a notification (title, text); an error when nothing can show it.
    std::function<base::Status(const std::string&, const std::string&)> notify;
    // The language of the program's texts has changed (the icon's menu follows it).
    std::function<void()> languageSet;
};

}  // namespace pelorin::core
