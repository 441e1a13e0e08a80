// Administrator rights: noticing an elevated game and restarting this program elevated.
#include "core/admin.hpp"

#include "core/app.hpp"
#include "i18n/i18n.hpp"
#include "platform/admin.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"

namespace pelorin::core {

namespace {

// The system's elevated start, worded for the user where this system has none.
base::Status runElevated(const std::filesystem::path& exe) {
    if (!platform::canRunElevated())
        return base::withKind(i18n::Errorf("admin.notSupported"), base::ErrorKind::Refused);
    return platform::runElevated(exe, "--replace");
}

}  // namespace

void App::checkSelfAdmin() {
    const bool self = platform::selfAdmin();
    {
        std::lock_guard lock(mu);
        admin.self = self;
    }
    if (self) logf("%s", i18n::T("log.runningAdmin"));
}

void App::setGameAdmin(bool elevated) {
    std::lock_guard lock(mu);
    admin.game = elevated;
}

void App::clearGameAdmin(AdminCheck& st) {
    setGameAdmin(false);
    st.adminPID = 0;
}

void App::checkGameAdmin(const capture::Window& w, AdminCheck& st) {
    if (w.PID == st.adminPID) return;
    auto [elevated, detail] = seams.gameAsAdmin(w.PID);
    st.adminPID = w.PID;
    platform::stdlog(base::format("game administrator check: %v (%s)", elevated, detail));
    setGameAdmin(elevated);
    if (elevated && st.loggedPID != w.PID) {
        logf("%s", i18n::T("log.gameAdmin"));
        st.loggedPID = w.PID;
    }
}

base::Status App::RestartAsAdmin() {
    base::Status result;
    if (auto exe = platform::executablePath(); !exe) {
        result = exe.error();
    } else {
        result = seams.runAsAdmin ? seams.runAsAdmin(*exe, "--replace") : runElevated(*exe);
    }
    if (result) {
        logf("%s", i18n::T("log.adminRestart"));
    } else if (platform::isCancelled(result.error())) {
        logf("%s", i18n::T("log.adminCancelled"));
    } else {
        logf("%s", i18n::T("log.adminFailed", result.error()));
    }
    return result;
}

}  // namespace pelorin::core
