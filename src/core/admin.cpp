// Administrator rights: noticing an elevated game and restarting this program elevated.
#include "core/admin.hpp"

#include "capture/elevate.hpp"
#include "core/app.hpp"
#include "i18n/i18n.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"

namespace pelorin::core {

void App::setGameAdmin(bool elevated) {
    std::lock_guard lock(mu);
    gameAdmin = elevated;
}

void App::checkGameAdmin(const capture::Window& w, AdminCheck& st) {
    if (w.PID == st.adminPID) return;
    auto [elevated, detail] = capture::GameAsAdmin(w);
    st.adminPID = w.PID;
    platform::stdlog(base::format("game administrator check: %v (%s)", elevated, detail));
    setGameAdmin(elevated);
    if (elevated && !st.adminLogged) {
        logf("%s", i18n::T("log.gameAdmin"));
        st.adminLogged = true;
    }
}

base::Status App::RestartAsAdmin() {
    base::Status result;
    if (auto exe = platform::executablePath(); !exe) {
        result = exe.error();
    } else {
        result = runAsAdmin ? runAsAdmin(*exe, "--replace") : capture::RunAsAdmin(*exe, "--replace");
    }
    if (result) {
        logf("%s", i18n::T("log.adminRestart"));
    } else if (capture::isCancelled(result.error())) {
        logf("%s", i18n::T("log.adminCancelled"));
    } else {
        logf("%s", i18n::T("log.adminFailed", result.error()));
    }
    return result;
}

}  // namespace pelorin::core
