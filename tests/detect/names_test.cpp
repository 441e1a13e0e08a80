#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "detect/namehud.hpp"
#include "fixtures.hpp"

namespace pelorin::detect {
namespace {

const std::vector<std::string> kNames = {
    "ALISA", "ANNA", "ARMOR KING", "ASUKA", "AZUCENA", "BOB", "BRYAN", "CLAUDIO", "CLIVE", "DEVIL JIN", "DRAGUNOV",
    "EDDY", "FAHKUMRAM", "FENG", "HEIHACHI", "HWOARANG", "JACK-8", "JIN", "JUN", "KAZUYA", "KING", "KUMA",
    "KUNIMITSU", "LARS", "LAW", "LEE", "LEO", "LEROY", "LIDIA", "LILI", "MIARY ZO", "NINA", "PANDA", "PAUL",
    "RAVEN", "REINA", "SHAHEEN", "STEVE", "VICTOR", "XIAOYU", "YOSHIMITSU", "ZAFINA"};

// Every name screen of the game: rows 50-81 of each, with the rendering shown on the left.
struct NameScreen {
    std::string file;  // e.g. "ARMOR_KING~2.png"
    std::vector<std::uint8_t> frame;
};

const std::vector<NameScreen>& NameScreens() {
    static const std::vector<NameScreen> screens = [] {
        std::vector<NameScreen> out;
        test::Picture strips = test::LoadPicture("name_strips.png");
        std::ifstream list(test::FixturePath("name_strips.txt"));
        std::string file;
        for (int i = 0; std::getline(list, file); ++i) {
            NameScreen s{file, std::vector<std::uint8_t>(kFrameBytes, 0)};
            const std::size_t row = std::size_t(kFrameW) * 3;
            std::copy_n(strips.rgb.begin() + std::ptrdiff_t(32 * i * row), 32 * row, s.frame.begin() + 50 * row);
            out.push_back(std::move(s));
        }
        return out;
    }();
    return screens;
}

std::string nextName(const std::string& name) {
    auto it = std::find(kNames.begin(), kNames.end(), name);
    return ++it == kNames.end() ? kNames.front() : *it;
}

TEST(Names, EveryRenderingOnBothSides) {
    const auto& screens = NameScreens();
    ASSERT_EQ(screens.size(), 52u);
    std::set<std::string> left, right;
    for (const NameScreen& s : screens) {
        const std::string want = displayName(s.file);
        NamePair p = Names(Frame{s.frame});
        EXPECT_EQ(p.left, want) << s.file << " " << p.leftScore;
        EXPECT_EQ(p.right, nextName(want)) << s.file << " " << p.rightScore;
        EXPECT_GE(p.leftScore, kVoteScore) << s.file;
        EXPECT_GE(p.rightScore, kVoteScore) << s.file;
        left.insert(p.left);
        right.insert(p.right);
    }
    EXPECT_EQ(left.size(), 42u);
    EXPECT_EQ(right.size(), 42u);
}

TEST(Names, LongerNameWinsOverTheNameItContains) {
    for (const NameScreen& s : NameScreens()) {
        const std::string name = displayName(s.file);
        if (name != "ARMOR KING" && name != "DEVIL JIN") continue;
        NameRead r = readNameIn(Frame{s.frame}, 10, 200);
        EXPECT_EQ(r.name, name) << s.file;
        EXPECT_EQ(Refs().names[r.idx].Name, name);
    }
}

TEST(Names, EmptyStripReadsNothing) {
    std::vector<std::uint8_t> black(kFrameBytes, 0);
    NamePair p = Names(Frame{black});
    EXPECT_LT(p.leftScore, 0.78);
    EXPECT_LT(p.rightScore, 0.78);
}

TEST(Names, HudScreens) {
    NamePair p = Names(test::ScreenFrame("hud_power_2_1"));
    EXPECT_EQ(p.left, "PAUL");
    EXPECT_EQ(p.right, "LAW");
    p = Names(test::ScreenFrame("hud_lang_ru"));
    EXPECT_EQ(p.left, "LEE");
    EXPECT_EQ(p.right, "NINA");
}

// Names mode over a sequence of frames.
struct Step {
    const char* screen;
    double t;
};

Features apply(NameHUD& n, const std::string& screen, double t) {
    Frame fr = test::ScreenFrame(screen);
    Features f = Analyze(fr);
    n.Apply(fr, f, t);
    return f;
}

TEST(NameMode, OtherLanguageHudIsRecognisedByNames) {
    NameHUD n;
    Features f = apply(n, "hud_lang_ru", 10);
    EXPECT_TRUE(f.ByName);
    EXPECT_TRUE(f.HUD());
    EXPECT_EQ(n.hudFrames, 1);
    EXPECT_TRUE(n.locked);
    EXPECT_TRUE(n.lock[0].ok);
    EXPECT_TRUE(n.lock[1].ok);
    EXPECT_EQ(Refs().names[n.lock[0].idx].Name, "LEE");
    // Locked names are confirmed on the following frames without a full search.
    for (int i = 1; i < 45; ++i) EXPECT_TRUE(apply(n, "hud_lang_ru", 10 + 0.25 * i).ByName);
    EXPECT_EQ(n.fullAt, 10);
    EXPECT_TRUE(n.InUse());
}

TEST(NameMode, PracticeIsNotHud) {
    // Names on a training screen: ByName but not HUD, and no HUD frame counted. The caption is
    // hidden by blanking its rows so that names mode is in charge.
    std::vector<std::uint8_t> px = test::Screen("hud_practice_dark");
    for (int y = 28; y < 48; ++y)
        for (int x : {100, 1000})
            for (int k = 0; k < 260; ++k) {
                std::size_t i = 3 * (std::size_t(kFrameW) * y + x + k);
                px[i] = 58, px[i + 1] = 10, px[i + 2] = 18;
            }
    Frame fr{px};
    Features f = Analyze(fr);
    ASSERT_FALSE(f.Label());
    NameHUD n;
    n.Apply(fr, f, 5);
    EXPECT_TRUE(f.ByName);
    EXPECT_TRUE(f.IsPractice());
    EXPECT_FALSE(f.HUD());
    EXPECT_EQ(n.hudFrames, 0);
}

TEST(NameMode, CaptionSwitchesItOffForTenMinutes) {
    NameHUD n;
    for (int i = 0; i < 8; ++i) apply(n, "hud_power_0_0", 100 - 1.75 + 0.25 * i);
    EXPECT_TRUE(n.labelSeen);
    EXPECT_EQ(n.labelAt, 100);
    EXPECT_FALSE(apply(n, "hud_lang_ru", 101).ByName);
    EXPECT_FALSE(apply(n, "hud_lang_ru", 699.9).ByName);
    EXPECT_TRUE(apply(n, "hud_lang_ru", 700).ByName);
}

TEST(NameMode, ShortCaptionRunChangesNothing) {
    NameHUD n;
    apply(n, "hud_lang_ru", 1);
    for (int i = 0; i < 7; ++i) apply(n, "hud_power_0_0", 2 + 0.25 * i);
    EXPECT_EQ(n.labelRun, 7);
    Features f = apply(n, "hud_lang_ru", 4);
    EXPECT_EQ(n.labelRun, 0);
    EXPECT_FALSE(n.labelSeen);
    EXPECT_TRUE(f.ByName);
    EXPECT_EQ(n.hudFrames, 2);
}

TEST(NameMode, VersusScreenForgetsLocksAndFullSearchesAreRationed) {
    NameHUD n;
    EXPECT_TRUE(apply(n, "hud_lang_ru", 1).ByName);
    apply(n, "vs", 1.25);
    EXPECT_FALSE(n.locked);
    // Within a second of the last full search nothing is searched, so no HUD yet.
    EXPECT_FALSE(apply(n, "hud_lang_ru", 1.5).ByName);
    EXPECT_FALSE(apply(n, "hud_lang_ru", 1.75).ByName);
    EXPECT_TRUE(apply(n, "hud_lang_ru", 2.0).ByName);
}

TEST(NameMode, ResultScreensAndTimeGoingBack) {
    NameHUD n;
    EXPECT_FALSE(apply(n, "ranked_win", 1).ByName);
    EXPECT_FALSE(apply(n, "money_loss", 2).ByName);
    EXPECT_FALSE(n.fullDone);
    for (int i = 0; i < 8; ++i) apply(n, "hud_power_0_0", 10 + 0.25 * i);
    EXPECT_TRUE(n.labelSeen);
    // Time going backwards resets names mode entirely.
    EXPECT_TRUE(apply(n, "hud_lang_ru", 5).ByName);
    EXPECT_FALSE(n.labelSeen);
}

}  // namespace
}  // namespace pelorin::detect
