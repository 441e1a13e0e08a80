// Notifications to the player: the gate that keeps each reason to one a minute, and the
// application's notices.
#include "core/notices.hpp"

#include "core/app.hpp"
#include "i18n/i18n.hpp"

namespace pelorin::core {

bool NoticeGate::pass(Notice n, std::chrono::steady_clock::time_point now) {
    auto& last = last_[static_cast<std::size_t>(n)];
    if (last && now - *last < kNoticeGap) return false;
    last = now;
    return true;
}

void App::SetDesktop(Desktop d) {
    std::lock_guard lock(noticeMu);
    desktop = std::move(d);
}

void App::notice(Notice n, const std::string& title, const std::string& text) {
    std::function<base::Status(const std::string&, const std::string&)> show;
    {
        std::lock_guard lock(noticeMu);
        if (!desktop.notify || !noticeGate.pass(n, std::chrono::steady_clock::now())) return;
        show = desktop.notify;
    }
    auto st = show(title, text);
    // A desktop without notifications is said once in the log.
    bool say = false;
    {
        std::lock_guard lock(noticeMu);
        say = !st && !noticeFailSaid;
        noticeFailSaid = noticeFailSaid || !st;
    }
    if (say) logf("%s", i18n::T("log.noNotifications", st.error()));
}

}  // namespace pelorin::core
