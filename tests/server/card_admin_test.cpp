// The device list and the elevation routes.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "i18n/i18n.hpp"
#include "platform/admin.hpp"
#include "support/app_access.hpp"
#include "support/served_app.hpp"

using namespace pelorin;
using core::App;
using test::ServedApp;

namespace {

nlohmann::json parse(const httplib::Result& r) { return nlohmann::json::parse(r->body); }

}  // namespace

TEST(Routes, DevicesAreListedOnceAndKept) {
    ServedApp s;
    i18n::Set("en");
    std::atomic<int> calls{0};
    std::atomic<bool> fail{false};
    std::atomic<bool> empty{false};
    App::TestAccess::seams(*s.app).listDevices = [&](const base::Context&, const std::filesystem::path& ffmpeg)
                                                -> base::Result<std::vector<capture::Device>> {
        ++calls;
        EXPECT_EQ(ffmpeg, std::filesystem::path("ffmpeg-here"));
        if (fail) return base::fail("boom");
        if (empty) return std::vector<capture::Device>{};
        return std::vector<capture::Device>{{"HD Capture", true, true, "v", "a"}, {"Mic", false, true, "", "m"}};
    };
    EXPECT_EQ(parse(s.post("/api/devices")), nlohmann::json({{"ready", false}}));
    EXPECT_EQ(calls, 0);

    App::TestAccess::change(*s.app, [](App::TestAccess::Parts p) {
        p.tools.current = std::make_shared<media::Tools>("ffmpeg-here", "ffprobe-here", "libx264");
        p.recording.state = core::RecState::Recording;
    });
    const nlohmann::json listed = {{"ready", true}, {"video", {"HD Capture"}}, {"audio", {"HD Capture", "Mic"}}};
    EXPECT_EQ(parse(s.post("/api/devices")), listed);
    EXPECT_EQ(parse(s.post("/api/devices?refresh=0")), listed);
    EXPECT_EQ(calls, 1);

    // A failed refresh answers the error and keeps the list.
    fail = true;
    auto failed = s.post("/api/devices?refresh=1");
    EXPECT_EQ(failed->status, 400);
    EXPECT_EQ(parse(failed)["error"], "Could not list the capture devices: boom");
    EXPECT_EQ(parse(s.post("/api/devices")), listed);
    EXPECT_EQ(calls, 2);

    // An empty list is kept too, and written as empty arrays.
    fail = false;
    empty = true;
    const nlohmann::json none = {{"ready", true}, {"video", nlohmann::json::array()}, {"audio", nlohmann::json::array()}};
    EXPECT_EQ(parse(s.post("/api/devices?refresh=1")), none);
    EXPECT_EQ(parse(s.post("/api/devices")), none);
    EXPECT_EQ(calls, 3);
}

TEST(Routes, ElevateAnswers) {
    ServedApp s;
    i18n::Set("en");
    base::Status next;
    App::TestAccess::seams(*s.app).runAsAdmin = [&](const std::filesystem::path&, const std::string&) { return next; };
    next = {};
    EXPECT_EQ(parse(s.post("/api/elevate")), nlohmann::json({{"ok", true}}));
    next = base::fail(base::ErrorKind::Cancelled, platform::kCancelled);
    auto cancelled = s.post("/api/elevate");
    EXPECT_EQ(cancelled->status, 200);
    EXPECT_EQ(parse(cancelled), nlohmann::json({{"ok", false}, {"cancelled", true}}));
    next = base::fail("Access is denied.");
    auto failed = s.post("/api/elevate");
    EXPECT_EQ(failed->status, 400);
    EXPECT_EQ(parse(failed)["error"], "Could not restart as administrator: Access is denied.");
}

#ifndef _WIN32
TEST(Routes, ElevateIsNotSupportedHere) {
    ServedApp s;
    i18n::Set("en");
    auto r = s.post("/api/elevate");
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(parse(r)["error"],
              "Could not restart as administrator: Restarting as administrator is not supported on this system");
    auto logs = s.app->Logs();
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.back().substr(9),
              "Could not restart as administrator: Restarting as administrator is not supported on this system");
}
#endif
