#include "core/frames.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#endif
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_NO_STDIO
#include <stb/stb_image.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

#include "base/paths.hpp"
#include "core/app.hpp"
#include "core/unread_names.hpp"
#include "detect/features.hpp"
#include "detect/namehud.hpp"
#include "i18n/i18n.hpp"
#include "support/app_access.hpp"
#include "support/temp_dir.hpp"

namespace pelorin::core {
namespace {

constexpr int kW = 1280, kH = 720;

std::vector<std::uint8_t> solid(std::uint8_t v) { return std::vector<std::uint8_t>(std::size_t{kW} * kH * 3, v); }

TEST(FrameMeasures, BrightnessThresholdAndSignature) {
    // The integer mean must be above 6: 6 is dark, 7 is not.
    struct Case {
        std::uint8_t v;
        bool bright;
    } cases[] = {{0, false}, {6, false}, {7, true}, {255, true}};
    for (const Case& c : cases) EXPECT_EQ(frameBright(solid(c.v)), c.bright) << int(c.v);
    EXPECT_FALSE(frameBright({}));

    auto a = solid(100), b = a;
    EXPECT_EQ(frameSignature(a), frameSignature(b));
    b[211 * 5000] = 101;  // a sampled byte
    EXPECT_NE(frameSignature(a), frameSignature(b));
    b = a;
    b[211 * 5000 + 1] = 101;  // between the samples
    EXPECT_EQ(frameSignature(a), frameSignature(b));
    EXPECT_EQ(frameSignature({}), 1469598103934665603ull);
}

// Decodes an encoded picture into RGB.
std::vector<std::uint8_t> decode(const std::vector<std::uint8_t>& bytes, int& w, int& h) {
    int comp = 0;
    unsigned char* px = stbi_load_from_memory(bytes.data(), int(bytes.size()), &w, &h, &comp, 3);
    if (!px) return {};
    std::vector<std::uint8_t> out(px, px + std::size_t(w) * h * 3);
    stbi_image_free(px);
    return out;
}

TEST(FramePictures, ScaledByBoxAverage) {
    // Columns alternate black and white on the right half, so a 480-wide pixel averages two or
    // three columns: 1/2 or 1/3 or 2/3 white, where plain subsampling would give black or white.
    // The left half is red.
    auto f = solid(0);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            std::uint8_t* p = f.data() + (std::size_t(y) * kW + x) * 3;
            if (x < kW / 2) {
                p[0] = 200;
            } else if (x % 2 == 0) {
                p[0] = p[1] = p[2] = 255;
            }
        }
    std::vector<std::uint8_t> px = boxScale(f, 480, 270);
    ASSERT_EQ(px.size(), 480u * 270 * 3);
    auto at = [&](int x, int y, int c) { return int(px[(std::size_t(y) * 480 + x) * 3 + c]); };
    EXPECT_EQ(at(100, 100, 0), 200);
    EXPECT_EQ(at(100, 100, 1), 0);
    struct Case {
        int x, grey;
    } cases[] = {{300, 127}, {301, 170}, {302, 85}, {479, 85}};
    for (const Case& c : cases)
        for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(at(c.x, 269, ch), c.grey) << c.x;

    // The JPEG is that picture.
    int w = 0, h = 0;
    std::vector<std::uint8_t> dec = decode(frameJPEG(f, 480, 270, 78), w, h);
    ASSERT_EQ(w, 480);
    ASSERT_EQ(h, 270);
    EXPECT_NEAR(dec[(100 * 480 + 100) * 3], 200, 10);
}

TEST(FramePictures, BoxAverageAtAnySize) {
    // Each output pixel against the plain average of the pixels it covers, on a noisy frame; the
    // sizes cover exact and inexact steps, one pixel, and sizes whose cells hold many pixels.
    auto f = solid(0);
    std::uint32_t r = 12345;
    for (auto& b : f) b = static_cast<std::uint8_t>((r = r * 1103515245u + 12345u) >> 24);
    struct Size {
        int w, h;
    } sizes[] = {{480, 270}, {1280, 720}, {640, 360}, {1279, 719}, {7, 5}, {1, 1}, {3, 720}};
    for (const Size& z : sizes) {
        std::vector<std::uint8_t> px = boxScale(f, z.w, z.h);
        ASSERT_EQ(px.size(), std::size_t(z.w) * z.h * 3) << z.w << "x" << z.h;
        int wrong = 0;
        for (int i = 0; i < z.h; ++i)
            for (int j = 0; j < z.w; ++j) {
                int y0 = kH * i / z.h, y1 = kH * (i + 1) / z.h, x0 = kW * j / z.w, x1 = kW * (j + 1) / z.w;
                for (int c = 0; c < 3; ++c) {
                    std::uint64_t sum = 0;
                    for (int y = y0; y < y1; ++y)
                        for (int x = x0; x < x1; ++x) sum += f[(std::size_t(y) * kW + x) * 3 + c];
                    std::uint64_t want = sum / (std::uint64_t(y1 - y0) * (x1 - x0));
                    wrong += px[(std::size_t(i) * z.w + j) * 3 + c] != want;
                }
            }
        EXPECT_EQ(wrong, 0) << z.w << "x" << z.h;
        // The largest sums: a flat frame stays flat.
        for (std::uint8_t v : {std::uint8_t(255), std::uint8_t(254), std::uint8_t(1)}) {
            std::vector<std::uint8_t> flat = boxScale(solid(v), z.w, z.h);
            EXPECT_EQ(std::count(flat.begin(), flat.end(), v), std::ptrdiff_t(flat.size())) << z.w << "x" << z.h;
        }
    }
}

TEST(FramePictures, PngRoundTripAndFolderError) {
    test::TempDir dir;
    auto f = solid(0);
    for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<std::uint8_t>(i * 7);
    auto folder = dir.path() / "debug" / "deeper";
    auto path = folder / "screen_20261215_101500_1.png";
    ASSERT_TRUE(savePNG(folder, path, f));
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    int w = 0, h = 0;
    EXPECT_EQ(decode(bytes, w, h), f);

    // The folder cannot be made below a file.
    std::ofstream(dir.path() / "file") << "x";
    auto bad = savePNG(dir.path() / "file" / "debug", dir.path() / "file" / "debug" / "a.png", f);
    EXPECT_FALSE(bad);
}

// ---- Frame handling on real screens of the game ----

using Access = App::TestAccess;
using Wall = Access::Wall;

std::map<std::string, std::vector<std::uint8_t>>& screens() {
    static std::map<std::string, std::vector<std::uint8_t>> cache;
    return cache;
}

// A screen of the game from the detection fixtures (1280×720 RGB), decoded once.
const std::vector<std::uint8_t>& screen(const std::string& name) {
    auto& cache = screens();
    auto it = cache.find(name);
    if (it == cache.end()) {
        std::ifstream in(std::string(PL_FIXTURES) + "/detect/" + name + ".png", std::ios::binary);
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
        int w = 0, h = 0;
        std::vector<std::uint8_t> px = decode(bytes, w, h);
        EXPECT_EQ(w, kW) << name;
        EXPECT_EQ(h, kH) << name;
        it = cache.emplace(name, std::move(px)).first;
    }
    return it->second;
}

// The HUD in a language the captions do not cover, with the names under the health bars blacked
// out: neither the captions nor the names recognise it, though its caption score is well above 0.
const std::string kUnreadHUD = "hud_lang_ru without names";
void addUnreadHUD() {
    if (screens().count(kUnreadHUD)) return;
    std::vector<std::uint8_t> px = screen("hud_lang_ru");
    std::fill(px.begin() + std::ptrdiff_t(50) * kW * 3, px.begin() + std::ptrdiff_t(82) * kW * 3, 0);
    screens().emplace(kUnreadHUD, std::move(px));
}

// An App fed frames by hand, its wall clock at base + the seconds the test names.
struct Feed {
    test::TempDir dir;
    std::shared_ptr<App> app;
    const Wall base = Wall{} + std::chrono::hours(1);
    Wall wall = base;

    Feed() {
        auto dirs = makeDirs(dir / "roam", dir / "local");
        EXPECT_TRUE(dirs);
        app = App::New(base::Context(), *dirs, "", "");
        i18n::Set("en");
        Access::seams(*app).frameClock = [this] { return wall; };
    }
    Wall at(double w) const {
        return base + std::chrono::duration_cast<Wall::duration>(std::chrono::duration<double>(w));
    }
    // One frame at app time t and wall time w (the same as t unless given).
    void frame(const std::string& name, double t) { frame(name, t, t); }
    void frame(const std::string& name, double t, double w) {
        wall = at(w);
        Access::handleFrame(*app, screen(name), t);
    }
    // Four frames a second from t for secs seconds; returns the time after them.
    double play(const std::string& name, double t, double secs, std::vector<std::string>* phases = nullptr) {
        for (int i = 0; i < int(secs * 4); ++i, t += 0.25) {
            frame(name, t);
            if (phases && (phases->empty() || phases->back() != state().phase)) phases->push_back(state().phase);
        }
        return t;
    }
    core::FrameState state() const { return Access::frames(*app); }
    // Log lines without their time of day.
    std::vector<std::string> logs() const {
        std::vector<std::string> out;
        for (const std::string& l : app->Logs()) out.push_back(l.substr(9));
        return out;
    }
    std::vector<std::filesystem::path> screenshots() const {
        std::vector<std::filesystem::path> out;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(app->Dirs.Data / "debug", ec)) out.push_back(e.path());
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST(HandleFrame, PhasesLiveScoreAndThumbnailsOverAMatch) {
    Feed feed;
    struct Step {
        const char* screen;
        double secs;
        const char* phase;
        int me, opp;
        const char* oppCh;
    } steps[] = {
        {"menu", 2, "phase.idle", 0, 0, ""},
        {"vs", 4, "phase.vs", 0, 0, ""},
        {"black", 2, "phase.idle", 0, 0, ""},
        {"hud_power_0_0", 12, "phase.match", 0, 0, "JIN"},
        {"hud_prowess_1_1", 12, "phase.match", 1, 1, "DRAGUNOV"},
        {"hud_power_2_1", 4, "phase.match", 2, 1, "LAW"},
        // Leaving the match clears the live score and the opponent.
        {"ranked_win", 6, "phase.result", 0, 0, ""},
        {"menu", 3, "phase.idle", 0, 0, ""},
    };
    std::vector<std::string> phases;
    std::vector<thumbShot> shots;  // the candidates when the HUD ends; the match's job takes one
    double t = 0;
    for (const Step& s : steps) {
        t = feed.play(s.screen, t, s.secs, &phases);
        auto st = feed.state();
        if (std::string(s.screen) == "hud_power_2_1") shots = st.thumbs;
        EXPECT_EQ(st.phase, i18n::T(s.phase)) << s.screen;
        EXPECT_EQ(st.liveMe, s.me) << s.screen;
        EXPECT_EQ(st.liveOpp, s.opp) << s.screen;
        EXPECT_EQ(st.liveOppCh, s.oppCh) << s.screen;
    }
    std::vector<std::string> want;
    for (const char* k : {"phase.idle", "phase.vs", "phase.idle", "phase.match", "phase.result", "phase.idle"})
        want.push_back(i18n::T(k));
    EXPECT_EQ(phases, want);

    // HUD frames ran from 8 s to 35.75 s: a thumbnail every 4 s of them, none outside the match.
    std::vector<double> times;
    for (const thumbShot& s : shots) {
        times.push_back(s.t);
        int w = 0, h = 0;
        EXPECT_FALSE(decode(s.jpg, w, h).empty());
        EXPECT_EQ(w, 480);
        EXPECT_EQ(h, 270);
    }
    EXPECT_EQ(times, (std::vector<double>{8, 12, 16, 20, 24, 28, 32}));
    // The finished match's job took its thumbnail from them, and the list starts anew.
    EXPECT_TRUE(feed.state().thumbs.empty());
    auto jobs = Access::jobs(*feed.app);
    ASSERT_EQ(jobs.size(), 1u);
    auto pick = thumbFor(times, jobs[0].Match);
    ASSERT_TRUE(pick);
    EXPECT_EQ(jobs[0].Thumb, shots[*pick].jpg);

    // The finished match reaches the log.
    auto logs = feed.logs();
    EXPECT_EQ(std::count(logs.begin(), logs.end(), "Match found: vs DRAGUNOV, win 3-1"), 1) << ::testing::PrintToString(logs);
}

TEST(HandleFrame, FlashFramesAddThumbnailsButKeepTheScore) {
    Feed feed;
    feed.play("vs", 0, 1);
    struct Step {
        const char* screen;
        double t;
        std::size_t thumbs;
        int me, opp;
    } steps[] = {
        {"hud_power_2_1", 1, 1, 2, 1},
        {"hud_flash", 3, 1, 2, 1},  // no thumbnail due
        {"hud_flash", 5, 2, 2, 1},  // due: taken, though the markers read 3-3
        {"hud_power_0_0", 6, 2, 0, 0},
        {"hud_flash", 9, 3, 0, 0},
    };
    for (const Step& s : steps) {
        feed.frame(s.screen, s.t);
        auto st = feed.state();
        EXPECT_EQ(st.phase, i18n::T("phase.match")) << s.t;
        EXPECT_EQ(st.thumbs.size(), s.thumbs) << s.t;
        EXPECT_EQ(st.liveMe, s.me) << s.t;
        EXPECT_EQ(st.liveOpp, s.opp) << s.t;
    }
}

TEST(HandleFrame, KeepsTheLatestHundredThumbnails) {
    Feed feed;
    for (int i = 0; i <= 100; ++i) feed.frame("hud_power_2_1", 4.0 * i);
    auto st = feed.state();
    ASSERT_EQ(st.thumbs.size(), 100u);
    EXPECT_EQ(st.thumbs.front().t, 4);
    EXPECT_EQ(st.thumbs.back().t, 400);
}

TEST(HandleFrame, NamesAreReadOncePerWallSecond) {
    Feed feed;
    feed.play("vs", 0, 1);
    struct Step {
        const char* screen;
        double t, wall;
        const char* oppCh;
    } steps[] = {
        {"hud_power_0_0", 1, 1, "JIN"},
        {"hud_power_2_1", 3, 1.5, "JIN"},  // two app seconds later, but only half a wall second
        {"hud_power_2_1", 3.25, 2, "LAW"},
    };
    for (const Step& s : steps) {
        feed.frame(s.screen, s.t, s.wall);
        EXPECT_EQ(feed.state().liveOppCh, s.oppCh) << s.t;
    }
}

TEST(HandleFrame, CopiesAFrameOncePerSecond) {
    Feed feed;
    struct Step {
        const char* screen;
        double t;
        bool copied;
    } steps[] = {
        {"menu", 0.5, true},  // the first frame, whatever its time
        {"vs", 0.75, false}, {"vs", 10.0, true},     {"menu", 10.25, false}, {"menu", 10.5, false},
        {"menu", 10.75, false}, {"menu", 11.0, true}, {"vs", 5.0, true},  // time went back
    };
    std::string kept;
    double keptT = 0;
    for (const Step& s : steps) {
        Access::change(*feed.app, [](Access::Parts p) { p.frames.preview = {1, 2, 3}; });
        feed.frame(s.screen, s.t);
        if (s.copied) kept = s.screen, keptT = s.t;
        auto st = feed.state();
        EXPECT_EQ(st.preview.empty(), s.copied) << s.t;
        EXPECT_EQ(st.lastFrameT, keptT) << s.t;
        EXPECT_TRUE(st.lastFrame == screen(kept)) << s.t;
    }
}

TEST(HandleFrame, BrightnessSignatureAndProof) {
    Feed feed;
    struct Step {
        const char* screen;
        double t;
        double lastBright;
        bool changed;  // frameChanged moves to this frame
        bool proven;
    } steps[] = {
        {"menu", 1, 1, true, false},
        {"menu", 2, 2, false, false},  // the same picture
        {"black", 3, 2, true, false},
        {"black", 4, 2, true, false},  // dark: always a change, though the signature is the same
        {"hud_power_2_1", 5, 5, true, true},
        {"ranked_win", 6, 6, true, true},
    };
    Wall changed{};
    for (const Step& s : steps) {
        feed.frame(s.screen, s.t);
        if (s.changed) changed = feed.at(s.t);
        auto st = feed.state();
        EXPECT_EQ(st.lastBright, s.lastBright) << s.t;
        EXPECT_EQ(st.frameChanged, changed) << s.t;
        EXPECT_EQ(st.frameAt, feed.at(s.t)) << s.t;
        EXPECT_EQ(st.capProven, s.proven) << s.t;
    }
    EXPECT_EQ(feed.state().resultSeen, feed.at(6));
}

TEST(HandleFrame, ScreenshotWhenNoMatchFollowsTheVersusScreen) {
    Feed feed;
    addUnreadHUD();
    const detect::Features unread = detect::Analyze(detect::Frame{screen(kUnreadHUD)});
    const double score = std::max(unread.HUDLeft, unread.HUDRight);  // the best since the versus screen
    ASSERT_GT(score, 0.3);
    double t = 0;
    // Four times a versus screen, then 26 s of screens that are not recognised: three screenshots
    // in this run, no more.
    for (int round = 1; round <= 4; ++round) {
        feed.frame("vs", t);
        for (int i = 1; i <= 26; ++i) {
            feed.frame(i == 10 ? kUnreadHUD : "menu", t + i);
            if (i == 25) {
                EXPECT_EQ(feed.screenshots().size(), std::size_t(std::min(round - 1, 3)));  // not yet at 25 s
            }
        }
        t += 30;
        auto shots = feed.screenshots();
        ASSERT_EQ(shots.size(), std::size_t(std::min(round, 3))) << round;
        EXPECT_EQ(feed.state().diag.saved, std::min(round, 3));
    }
    auto shots = feed.screenshots();
    auto logs = feed.logs();
    std::vector<std::string> lines;
    for (const std::string& l : logs)
        if (l.starts_with("After the VS screen")) lines.push_back(l);
    ASSERT_EQ(lines.size(), 3u);
    for (int n = 1; n <= 3; ++n) {
        const std::string name = shots[n - 1].filename().string();
        EXPECT_TRUE(std::regex_match(name, std::regex("screen_20[0-9]{6}_[0-9]{6}_" + std::to_string(n) + "\\.png")))
            << name;
        EXPECT_EQ(lines[n - 1], i18n::T("log.noMatchScreen", score, base::utf8(shots[n - 1])));
    }
    // The screenshot is the frame of that moment.
    std::ifstream in(shots[0], std::ios::binary);
    std::vector<std::uint8_t> png((std::istreambuf_iterator<char>(in)), {});
    int w = 0, h = 0;
    EXPECT_TRUE(decode(png, w, h) == screen("menu"));
}

TEST(HandleFrame, NoScreenshotWhenTheNextScreenIsRecognised) {
    for (const char* next : {"hud_power_2_1", "ranked_win", "money_loss", "hud_practice_dark"}) {
        Feed feed;
        feed.frame("vs", 0);
        for (int i = 1; i <= 40; ++i) feed.frame(i == 20 ? next : "menu", i);
        EXPECT_TRUE(feed.screenshots().empty()) << next;
        EXPECT_EQ(feed.state().diag.saved, 0) << next;
    }
}

TEST(HandleFrame, ScreenshotThatCannotBeSavedIsLoggedWithTheError) {
    Feed feed;
    std::filesystem::create_directories(feed.app->Dirs.Data);
    test::writeFile(feed.app->Dirs.Data / "debug", "in the way");
    feed.frame("vs", 0);
    for (int i = 1; i <= 26; ++i) feed.frame("menu", i);
    std::vector<std::string> lines;
    for (const std::string& l : feed.logs())
        if (l.starts_with("After the VS screen")) lines.push_back(l);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].find(".png"), std::string::npos) << lines[0];
    EXPECT_EQ(feed.state().diag.saved, 1);
}

// A name that reads as no one during a match is kept as a strip for the page to teach from, at most
// one a minute on each side; a name that reads is not.
TEST(HandleFrame, UnreadNamesAreKeptForTeaching) {
    const std::string hud = "hud_power_0_0 without its right name";
    if (!screens().count(hud)) {
        std::vector<std::uint8_t> px = screen("hud_power_0_0");
        for (int y = 50; y < 82; ++y)
            std::fill_n(px.begin() + (std::ptrdiff_t(y) * kW + 1080) * 3, 180 * 3, std::uint8_t{0});
        screens().emplace(hud, std::move(px));
    }
    const detect::Frame f{screen(hud)};
    ASSERT_TRUE(detect::Analyze(f).HUD());
    ASSERT_LT(detect::Names(f).rightScore, detect::kVoteScore);
    ASSERT_GE(detect::Names(f).leftScore, detect::kVoteScore);

    Feed feed;
    const auto folder = feed.app->Dirs.Data / kUnreadNamesFolder;
    feed.play("vs", 0, 1);
    feed.frame("hud_power_0_0", 1, 1);
    EXPECT_TRUE(unreadNames(folder).empty());
    feed.frame(hud, 2, 2);
    auto kept = unreadNames(folder);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_FALSE(kept[0].left);
    feed.frame(hud, 3, 40);
    EXPECT_EQ(unreadNames(folder).size(), 1u) << "a second strip within the minute";
    feed.frame(hud, 4, 63);
    EXPECT_EQ(unreadNames(folder).size(), 2u);
    // The strip, back in a frame, is the frame's own strip.
    auto back = unreadNameFrame(folder, kept[0].id);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_FALSE(back->left);
    for (int y = 40; y < 90; ++y)
        for (int x = 1070; x < 1270; ++x) {
            const std::size_t at = (std::size_t(y) * kW + x) * 3;
            ASSERT_EQ(back->rgb[at], y >= 50 && y < 82 && x >= 1080 && x < 1260 ? screen(hud)[at] : 0) << x << "," << y;
        }
}

// The newest 20 strips are kept; an id that is not a kept strip's is refused, whatever it names.
TEST(UnreadNames, KeepsTheNewestTwentyAndRefusesOtherIds) {
    test::TempDir dir;
    const auto folder = dir / kUnreadNamesFolder;
    for (int i = 0; i < 23; ++i) ASSERT_TRUE(keepUnreadName(folder, screen("hud_power_0_0"), i % 2 == 0, 1000 + i));
    auto kept = unreadNames(folder);
    ASSERT_EQ(kept.size(), kUnreadNamesKept);
    EXPECT_EQ(kept.front().id, "0000000001022l");
    EXPECT_EQ(kept.back().id, "0000000001003r");
    EXPECT_TRUE(unreadNamePNG(folder, kept.back().id));
    for (const char* id : {"0000000001000l", "../frames/t1", "1x", "", "0000000001022"})
        EXPECT_FALSE(unreadNamePNG(folder, id)) << id;
    test::writeFile(folder / "0000000000001l.png", "not a picture");
    auto damaged = unreadNameFrame(folder, "0000000000001l");
    ASSERT_FALSE(damaged);
    EXPECT_TRUE(damaged.error().is(base::ErrorKind::Refused));
}

TEST(HandleFrame, NamesModeIsLoggedOnce) {
    Feed feed;
    double t = feed.play("vs", 0, 1);
    feed.play("hud_lang_ru", t, 20);
    auto logs = feed.logs();
    EXPECT_EQ(std::count(logs.begin(), logs.end(), i18n::T("log.namesMode")), 1);
    EXPECT_EQ(feed.state().phase, i18n::T("phase.match"));
}

}  // namespace
}  // namespace pelorin::core
