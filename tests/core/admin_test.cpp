// Administrator rights in the application: the game check, the restart and its log lines.
#include <gtest/gtest.h>

#include "core/admin.hpp"
#include "core/app.hpp"
#include "i18n/i18n.hpp"
#include "platform/admin.hpp"
#include "platform/files.hpp"
#include "support/app_access.hpp"
#include "support/temp_dir.hpp"

using namespace pelorin;
using core::App;

namespace {

// Builds an app whose two folders lie inside dir, so dir has to outlive it; the tests declare dir
// first, which makes C++ destroy it last.
std::shared_ptr<App> newApp(const test::TempDir& dir) {
    auto dirs = core::makeDirs(dir / "roam", dir / "local");
    EXPECT_TRUE(dirs);
    return App::New(base::Context(), *dirs, "", "");
}

// Gives an empty string when nothing was logged, so a missing line shows up as a failed
// comparison.
std::string lastLog(const App& app) {
    auto logs = app.Logs();
    return logs.empty() ? "" : logs.back().substr(9);  // after "hh:mm:ss "
}

}  // namespace

TEST(Admin, RestartLogsEachOutcome) {
    test::TempDir dir;
    i18n::Set("en");
    // The two Cancelled cases carry different messages yet expect the same line, so the wording
    // must follow the error's kind, not its text. The last case expects its message after the
    // colon.
    struct Case {
        base::Status result;
        std::string log;
    } cases[] = {
        {{}, "Restarting as administrator."},
        {base::fail(base::ErrorKind::Cancelled, platform::kCancelled), "Restarting as administrator was cancelled."},
        {base::fail(base::ErrorKind::Cancelled, "declined"), "Restarting as administrator was cancelled."},
        {base::fail("Access is denied."), "Could not restart as administrator: Access is denied."},
    };
    for (const Case& c : cases) {
        auto app = newApp(dir);
        std::filesystem::path gotExe;
        std::string gotParams;
        // Has to be in place before RestartAsAdmin is called. It captures this pass's variables by
        // reference, so it may be called only within the pass.
        App::TestAccess::seams(*app).runAsAdmin = [&](const std::filesystem::path& exe, const std::string& params) {
            gotExe = exe;
            gotParams = params;
            return c.result;
        };
        base::Status st = app->RestartAsAdmin();
        EXPECT_EQ(st.ok(), c.result.ok());
        if (!st) {
            EXPECT_EQ(st.error().message, c.result.error().message);
        }
        EXPECT_EQ(gotExe, *platform::executablePath());
        EXPECT_EQ(gotParams, "--replace");
        EXPECT_EQ(lastLog(*app), c.log);
    }
}

#ifndef _WIN32
// No launcher is replaced here, so the platform's own answer comes through: a plain failure, not a
// cancellation, with its message after the colon in the log.
TEST(Admin, RestartIsNotSupportedHere) {
    test::TempDir dir;
    i18n::Set("en");
    auto app = newApp(dir);
    base::Status st = app->RestartAsAdmin();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "Restarting as administrator is not supported on this system");
    EXPECT_FALSE(platform::isCancelled(st.error()));
    EXPECT_EQ(lastLog(*app), "Could not restart as administrator: Restarting as administrator is not supported on this system");
    EXPECT_EQ(app->Snapshot()["admin"]["restart"], false);
}
#endif

TEST(Admin, SnapshotAndStartLine) {
    test::TempDir dir;
    i18n::Set("en");
    auto app = newApp(dir);
    auto admin = app->Snapshot()["admin"];
    // Compared with what the platform reports, so the test holds for root and for ordinary users.
    // The game flag is false because no game check has run.
    EXPECT_EQ(admin, nlohmann::json({{"self", platform::selfAdmin()}, {"game", false}, {"restart", platform::canRunElevated()}}));
    auto logs = app->Logs();
    bool said = std::any_of(logs.begin(), logs.end(), [](const std::string& l) {
        return l.ends_with("This app is running as administrator.");
    });
    EXPECT_EQ(said, platform::selfAdmin());
}

// Each game process is checked once; once the loop has cleared the flag (the game gone, a card
// recorded meanwhile) the next game found is checked again. The player is told once per process.
TEST(Admin, GameCheckedOncePerProcessAndAgainAfterAClear) {
    test::TempDir dir;
    i18n::Set("en");
    auto app = newApp(dir);
    std::vector<std::uint32_t> asked;
    // Notes each process id that is really asked about, so a skipped check shows as a gap in the
    // list; only 100 counts as elevated.
    core::App::TestAccess::seams(*app).gameAsAdmin = [&asked](std::uint32_t pid) {
        asked.push_back(pid);
        return std::pair<bool, std::string>{pid == 100, "test"};
    };
    auto told = [&] {
        auto logs = app->Logs();
        return std::count_if(logs.begin(), logs.end(), [](const std::string& l) {
            return l.ends_with("matches may not be saved. Click \"Restart as administrator\" on the page.");
        });
    };
    auto game = [&] { return app->Snapshot()["admin"]["game"].get<bool>(); };
    core::AdminCheck st;
    capture::Window elevated, plain;
    elevated.PID = 100;
    plain.PID = 200;

    app->checkGameAdmin(elevated, st);
    EXPECT_TRUE(game());
    app->checkGameAdmin(elevated, st);  // the same process: not asked again
    EXPECT_EQ(asked, (std::vector<std::uint32_t>{100}));
    app->clearGameAdmin(st);
    EXPECT_FALSE(game());
    app->checkGameAdmin(elevated, st);  // found again after a clear: asked again, told once only
    EXPECT_TRUE(game());
    // A different process replaces the flag with its own answer, without a clear in between.
    app->checkGameAdmin(plain, st);
    EXPECT_FALSE(game());
    app->checkGameAdmin(elevated, st);
    EXPECT_TRUE(game());
    // Five checks lead to four questions: the second is skipped. 100 is asked again after 200, so
    // only the latest process is remembered, while the single notice shows that telling has a
    // longer memory.
    EXPECT_EQ(asked, (std::vector<std::uint32_t>{100, 100, 200, 100}));
    EXPECT_EQ(told(), 1);
}
