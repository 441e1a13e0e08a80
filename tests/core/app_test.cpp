/*
 * Drives an App on a temporary folder and reads the outcome back from its log, its Snapshot, its
 * settings and the files on disk. Files that a start should notice are written before newApp runs,
 * and a second newApp on the same folder plays the next start. Where a test asks whether a
 * settings change wakes the app, it first drops one reading of woken, so that the setup's own wake
 * is not counted. The language and the references in use are reached without an App, so tests that
 * change them put them back.
 */
#include <gtest/gtest.h>

#include "platform/admin.hpp"
#include "core/app.hpp"
#include "core/version.hpp"
#include "detect/assets.hpp"
#include "detect/references.hpp"
#include "i18n/i18n.hpp"
#include "support/app_access.hpp"
#include "support/temp_dir.hpp"

using namespace pelorin;
using core::App;
using test::readFile;
using test::TempDir;
using test::writeFile;

namespace {

// The site given here ends up in Config().SiteURL. The app works inside dir, so dir must be
// declared before it and outlive it.
std::shared_ptr<App> newApp(const TempDir& dir, const std::string& site = "") {
    auto dirs = core::makeDirs(dir / "roam", dir / "local");
    EXPECT_TRUE(dirs);
    return App::New(base::Context(), *dirs, site, "");
}

bool woken(App& app) { return App::TestAccess::woken(app); }

}  // namespace

TEST(App, LogKeepsTheLast200Lines) {
    TempDir dir;
    auto app = newApp(dir);
    for (int i = 1; i <= 1000; ++i) app->logf("line %d", i);
    auto logs = app->Logs();
    // Of 1000 lines the oldest 800 are dropped, which leaves 801 to 1000; a start line logged by
    // an elevated run is gone too.
    ASSERT_EQ(logs.size(), 200u);
    // Each line starts with the time of day: "hh:mm:ss ".
    EXPECT_EQ(logs.front().substr(8), " line 801");
    EXPECT_EQ(logs.back().substr(8), " line 1000");
    EXPECT_EQ(logs.front()[2], ':');
    auto state = app->Snapshot();
    // The snapshot carries only the newest 40 of the kept lines, so it begins at 1000 - 40 + 1 =
    // 961.
    ASSERT_EQ(state["logs"].size(), 40u);
    EXPECT_EQ(state["logs"][0].get<std::string>().substr(9), "line 961");
}

TEST(App, NewSetsTheConfiguredLanguageBeforeThePhase) {
    TempDir dir;
    std::filesystem::create_directories(dir / "roam" / "Pelorin");
    writeFile(dir / "roam" / "Pelorin" / "config.json", R"({"lang":"ar"})");
    auto app = newApp(dir);
    EXPECT_EQ(i18n::Lang(), "ar");
    EXPECT_EQ(app->Snapshot()["phase"], i18n::In("ar", "phase.starting"));
    // Only an elevated (root) program says something at start, in the configured language.
    auto logs = app->Snapshot()["logs"];
    if (platform::selfAdmin()) {
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_EQ(logs[0].get<std::string>().substr(9), i18n::In("ar", "log.runningAdmin"));
    } else {
        // With no lines logged the snapshot holds null here, not an empty array.
        EXPECT_EQ(logs, nullptr);
    }
    i18n::Set("en");
}

TEST(App, SetConfigRestartsOnlyWhenTheRecordingMustChange) {
    struct Case {
        const char* name;
        core::Config next;
        bool restart;
    };
    const core::Config base{"en", 720, "auto", core::SourceKind::Game, "", "", false};
    // Applies one change to a fresh copy of base, so the cases can't affect one another.
    auto with = [&](auto change) {
        core::Config c = base;
        change(c);
        return c;
    };
    // A restart is expected only if the change touches what is being recorded. A card name doesn't
    // matter while the source is the game. With no recording there is no encoder in use to match,
    // so auto to cpu wakes the app. 480 normalizes to 720, which equals base, so nothing changes.
    const Case cases[] = {
        {"nothing", base, false},
        {"keepLocal", with([](auto& c) { c.KeepLocal = true; }), false},
        {"the limit on kept videos", with([](auto& c) { c.KeepGB = 7; }), false},
        {"language", with([](auto& c) { c.Lang = "ko"; }), false},
        {"resolution", with([](auto& c) { c.Resolution = 1080; }), true},
        {"source", with([](auto& c) { c.Source = core::SourceKind::Card; }), true},
        {"card while recording the game", with([](auto& c) { c.CardVideo = "Cam"; }), false},
        {"encoder without a recording", with([](auto& c) { c.Encoder = "cpu"; }), true},
        {"invalid resolution is the same 720", with([](auto& c) { c.Resolution = 480; }), false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto app = newApp(dir);
        // Saving base may itself wake the app, so that wake is read and dropped before the case is
        // applied.
        ASSERT_TRUE(app->SetConfig(base));
        (void)woken(*app);
        ASSERT_TRUE(app->SetConfig(c.next)) << c.name;
        EXPECT_EQ(woken(*app), c.restart) << c.name;
        // Both memory and the file must hold the normalized form: the 480 case reads back as 720.
        EXPECT_EQ(app->Config(), c.next.normalized()) << c.name;
        auto saved = core::LoadConfig(app->Dirs.Config, "", "");
        EXPECT_EQ(saved, c.next.normalized()) << c.name;
    }
    i18n::Set("en");
}

TEST(App, SetConfigCardChangesRestartWhileRecordingACard) {
    TempDir dir;
    auto app = newApp(dir);
    ASSERT_TRUE(app->SetConfig({"en", 720, "auto", core::SourceKind::Card, "Cam", "", false}));
    (void)woken(*app);
    // Only the sixth field differs. With the card as source this is enough to wake the app, unlike
    // the card change in the table above.
    ASSERT_TRUE(app->SetConfig({"en", 720, "auto", core::SourceKind::Card, "Cam", "Mic", false}));
    EXPECT_TRUE(woken(*app));
}

TEST(App, SetConfigKeepsARecordingThatAlreadyUsesTheNewChoice) {
    TempDir dir;
    auto app = newApp(dir, "https://site.example");
    ASSERT_TRUE(app->SetConfig({"en", 720, "auto", core::SourceKind::Game, "", "", false}));
    (void)woken(*app);
    // Puts the app in the middle of a recording whose encoder was picked for "auto". Asking for
    // "gpu" then needs no restart, because h264_nvenc already satisfies it.
    App::TestAccess::change(*app, [](App::TestAccess::Parts p) {
        p.tools.current = std::make_shared<media::Tools>("ffmpeg", "ffprobe", "h264_nvenc");
        p.tools.enc = "h264_nvenc";
        p.tools.encFor = "auto";
        p.recording.state = core::RecState::Recording;
    });
    ASSERT_TRUE(app->SetConfig({"en", 720, "gpu", core::SourceKind::Game, "", "", false}));
    EXPECT_FALSE(woken(*app));
    auto ff = app->Snapshot()["ffmpeg"];
    EXPECT_EQ(ff["using"], "h264_nvenc");
    EXPECT_EQ(ff["pending"], false);
    EXPECT_EQ(ff["fallback"], "");

    ASSERT_TRUE(app->SetConfig({"en", 720, "cpu", core::SourceKind::Game, "", "", false}));
    EXPECT_TRUE(woken(*app));
    // The choice is saved but the tools are still the old ones, so the snapshot shows the encoder
    // in use and marks the change as pending.
    ff = app->Snapshot()["ffmpeg"];
    EXPECT_EQ(ff["using"], "h264_nvenc");
    EXPECT_EQ(ff["pending"], true);
    // The site URL and client id never change through the settings.
    EXPECT_EQ(app->Config().SiteURL, "https://site.example");
}

TEST(App, SetConfigSaveFailureKeepsSettingsInMemoryWithoutWaking) {
    TempDir dir;
    auto app = newApp(dir);
    // Without its folder the settings file can't be written. The new resolution still applies in
    // memory, but the wake that such a change brings after a good save is left out.
    std::filesystem::remove_all(app->Dirs.Config);
    auto st = app->SetConfig({"en", 1080, "auto", core::SourceKind::Game, "", "", false});
    ASSERT_FALSE(st);
    EXPECT_EQ(app->Config().Resolution, 1080);
    EXPECT_FALSE(woken(*app));
}

TEST(App, SnapshotBeforeTheTools) {
    TempDir dir;
    auto app = newApp(dir);
    auto s = app->Snapshot();
    std::vector<std::string> keys;
    for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
    // Compares the order as well as the names, so adding, removing or moving a top-level key of
    // the snapshot means updating this list.
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "phase", "ffmpeg", "google", "live", "jobs", "logs", "config",
                                              "detection", "clips", "site", "rec", "folder", "admin", "references", "startAtSignIn", "system"}));
    EXPECT_EQ(s["version"], core::kVersion);
    EXPECT_EQ(s["ffmpeg"].size(), 5u);
    EXPECT_EQ(s["ffmpeg"]["ready"], false);
    EXPECT_EQ(s["config"].size(), 8u);
    EXPECT_EQ(s["google"]["configured"], false);
    EXPECT_EQ(s["rec"].size(), 2u);
}

TEST(App, NewRemovesWhatAnInterruptedSettingsSaveLeftBehind) {
    TempDir dir;
    auto config = dir / "roam" / "Pelorin";
    std::filesystem::create_directories(config);
    writeFile(config / "config.json", R"({"resolution":1080})");
    // A kill between writing the temporary file and renaming it over config.json.
    writeFile(config / "config.json.tmp31337-0", R"({"resolution":36)");
    // The cleanup covers other files than the settings, but needs more than ".tmp" in the name:
    // the number-dash-number ending marks a leftover, and notes.tmp stays.
    writeFile(config / "jobs.json.tmp99-4", "[");
    writeFile(config / "notes.tmp", "not ours");
    writeFile(config / "config.json.bak", "not ours");
    auto app = newApp(dir);
    EXPECT_FALSE(std::filesystem::exists(config / "config.json.tmp31337-0"));
    EXPECT_FALSE(std::filesystem::exists(config / "jobs.json.tmp99-4"));
    EXPECT_EQ(readFile(config / "notes.tmp"), "not ours");
    EXPECT_EQ(readFile(config / "config.json.bak"), "not ours");
    EXPECT_EQ(app->Config().Resolution, 1080);
}

// The pack in the data folder is used over the built-in images, its bad files refused; going back
// to the built-in set moves the pack aside, also for the next start.
TEST(App, ReferencePackAndBackToTheBuiltInSet) {
    TempDir dir;
    auto app = newApp(dir);
    // The counts are zero although the built-in images are in use, since they describe the pack
    // only.
    EXPECT_EQ(app->Snapshot()["references"],
              (nlohmann::json{{"builtIn", true}, {"images", 0}, {"names", 0}, {"taught", ""}}));
    const std::filesystem::path pack = app->Dirs.Data / "references";
    std::filesystem::create_directories(pack / "names");
    // Fills the pack with one screen image and one name image from the built-in set. Cutting the 7
    // characters of "assets/" turns "assets/names/JIN.png" into "names/JIN.png", the layout used
    // inside the pack.
    for (const detect::EmbeddedFile& f : detect::embeddedAssets()) {
        const std::string path = f.path;
        if (path == "assets/vs.png" || path == "assets/names/JIN.png")
            writeFile(pack / path.substr(7), std::string(reinterpret_cast<const char*>(f.data.data()), f.data.size()));
    }
    writeFile(pack / "total.png", "not a picture");
    writeFile(pack / "pack.json", R"({"taught":"2026-12-16"})");
    // The pack was written after the app started, so it has to be loaded explicitly. total.png
    // isn't a picture and is left out of the count, without spoiling the rest.
    app->LoadReferences();
    EXPECT_EQ(app->Snapshot()["references"],
              (nlohmann::json{{"builtIn", false}, {"images", 1}, {"names", 1}, {"taught", "2026-12-16"}}));
    EXPECT_NE(&detect::Refs(), &detect::builtIn());

    ASSERT_TRUE(app->UseBuiltInReferences().ok());
    EXPECT_EQ(app->Snapshot()["references"]["builtIn"], true);
    EXPECT_EQ(&detect::Refs(), &detect::builtIn());
    EXPECT_FALSE(std::filesystem::exists(pack));
    EXPECT_TRUE(std::filesystem::is_regular_file(app->Dirs.Data / "references.off" / "vs.png"));
    // Loading again finds no references folder, because the pack now lies in references.off, so
    // the built-in set stays in use.
    app->LoadReferences();
    EXPECT_EQ(app->Snapshot()["references"]["builtIn"], true);
}

// Teaching frames cut in an earlier start are not offered again: their times are of another clock.
TEST(App, TeachingFramesOfAnEarlierStartAreDropped) {
    TempDir dir;
    auto first = newApp(dir);
    const std::filesystem::path frames = first->Dirs.Data / "frames";
    std::filesystem::create_directories(frames);
    std::filesystem::create_directories(first->Dirs.Data / "frames.new");
    writeFile(frames / "t12.jpg", "jpeg");
    writeFile(first->Dirs.Data / "frames.new" / "00001.jpg", "jpeg");
    // Shows that the frame is offered during the start it belongs to, so the refusal below comes
    // from the new start and not from a bad file.
    ASSERT_TRUE(first->OfferedFrame("t12").ok());
    first.reset();
    auto app = newApp(dir);
    EXPECT_FALSE(std::filesystem::exists(frames));
    EXPECT_FALSE(std::filesystem::exists(app->Dirs.Data / "frames.new"));
    auto gone = app->OfferedFrame("t12");
    ASSERT_FALSE(gone.ok());
    EXPECT_TRUE(gone.error().is(base::ErrorKind::Refused));
}

// Teaching from frames adds to the pack in the data folder and puts it in use; a frame of the
// wrong screen is refused and the pack in use stays as it was.
TEST(App, TeachReferencesFromFrames) {
    TempDir dir;
    auto app = newApp(dir);
    auto frame = [](const std::string& file) {
        auto rgb = detect::loadScreenshot(std::string(PL_FIXTURES) + "/detect/" + file);
        EXPECT_TRUE(rgb.ok()) << file;
        return rgb.ok() ? std::move(*rgb) : std::vector<std::uint8_t>();
    };
    std::vector<detect::Shot> shots = {{detect::Screen::Versus, frame("vs.png"), {}, {}, "vs"},
                                       {detect::Screen::Hud, frame("hud_power_0_0.png"), "KAZUYA", "JIN", "hud"}};
    auto lesson = app->TeachReferences(shots);
    ASSERT_TRUE(lesson.ok()) << lesson.error().message;
    // Two separate results: the outer one says whether the teaching could run, the inner one
    // whether the frames taught without problems.
    ASSERT_TRUE(lesson->ok()) << lesson->problems();
    auto refs = app->Snapshot()["references"];
    EXPECT_EQ(refs["builtIn"], false);
    EXPECT_EQ(refs["images"], 3);
    EXPECT_EQ(refs["names"], 2);
    // Ten characters is the length of a date such as 2026-12-16.
    EXPECT_EQ(refs["taught"].get<std::string>().size(), 10u);

    // The same picture that taught Versus above is now labelled Ranked, so the refusal is due to
    // the mismatch and not to the image file.
    std::vector<detect::Shot> wrong = {{detect::Screen::Ranked, frame("vs.png"), {}, {}, "picked"}};
    auto refused = app->TeachReferences(wrong);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().is(base::ErrorKind::Refused));
    EXPECT_EQ(app->Snapshot()["references"], refs);
    ASSERT_TRUE(app->UseBuiltInReferences().ok());
}
