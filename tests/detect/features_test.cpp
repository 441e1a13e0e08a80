/*
 * Checks how a screen of the game is scored against reference pictures and how the scores become
 * answers about that screen. Stored screens go through Analyze, and the Features that come back
 * are compared with a table of expected answers. Other tests paint over parts of a screen, or fill
 * in Features by hand, to reach a single rule or the exact edge of a threshold. The colour and
 * grey conversions are checked against values that can be worked out on paper.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "detect/features.hpp"
#include "fixtures.hpp"

namespace pelorin::detect {
namespace {

using test::ScreenFrame;

TEST(References, LoadWithDerivedNames) {
    ASSERT_TRUE(Init().ok());
    const References& r = Refs();
    EXPECT_EQ(r.vs.w, 58);
    EXPECT_EQ(r.vs.h, 57);
    EXPECT_EQ(r.rankpts.w, 50);
    EXPECT_EQ(r.rankpts.h, 30);
    EXPECT_EQ(r.tpLeft.w, 41);
    EXPECT_EQ(r.tpLeftProwess.w, 48);
    EXPECT_EQ(r.infinity.h, 23);
    EXPECT_EQ(r.total.w, 25);
    EXPECT_EQ(r.coin.h, 17);
    EXPECT_EQ(r.winbonusPC.w, 41);
    ASSERT_EQ(r.names.size(), 52u);
    std::vector<std::string> distinct;
    for (const NameTmpl& n : r.names) {
        EXPECT_EQ(n.t.h, 18) << n.Name;
        EXPECT_GE(n.t.w, 20) << n.Name;
        EXPECT_LE(n.t.w, 87) << n.Name;
        // Compares with the last name only, so templates of one name must stand together. If a
        // name came back later it would be added twice, and the sort check below would fail.
        if (distinct.empty() || distinct.back() != n.Name) distinct.push_back(n.Name);
    }
    // 52 templates share 42 names, because some names have several pictures.
    EXPECT_EQ(distinct.size(), 42u);
    EXPECT_TRUE(std::is_sorted(distinct.begin(), distinct.end()));
    EXPECT_EQ(std::count_if(r.names.begin(), r.names.end(), [](const NameTmpl& n) { return n.Name == "ARMOR KING"; }),
              3);
}

// The extension and a "~2" style suffix go and underscores become spaces, so all pictures of one
// name end up equal. A hyphen stays.
TEST(References, DisplayNames) {
    EXPECT_EQ(displayName("ARMOR_KING.png"), "ARMOR KING");
    EXPECT_EQ(displayName("ARMOR_KING~2.png"), "ARMOR KING");
    EXPECT_EQ(displayName("JACK-8.png"), "JACK-8");
    EXPECT_EQ(displayName("MIARY_ZO~3.png"), "MIARY ZO");
}

// What each screen of the game must give.
struct ScreenCase {
    // Also the name of the test instance, so it must be unique and hold only letters, digits and
    // underscores.
    const char* screen;
    bool vs, result, money, practice, label, hud, winBonus, flash;
    int l, r;
    int blue;  // -1: not measured, 0: mostly not blue (win), 1: mostly blue (loss)
    bool bonusLine;
};

class Screens : public ::testing::TestWithParam<ScreenCase> {};

TEST_P(Screens, Predicates) {
    const ScreenCase& c = GetParam();
    Features f = Analyze(ScreenFrame(c.screen));
    EXPECT_EQ(f.IsVS(), c.vs) << f.VS;
    EXPECT_EQ(f.IsResult(), c.result) << f.Rank;
    EXPECT_EQ(f.IsMoney(), c.money) << f.Money;
    EXPECT_EQ(f.IsEnd(), c.result || c.money);
    EXPECT_EQ(f.IsPractice(), c.practice) << f.Practice;
    // The label alone is not enough for HUD(): the practice screens have the label, but HUD() is
    // false for them.
    EXPECT_EQ(f.Label(), c.label) << f.HUDLeft << " " << f.HUDRight;
    EXPECT_EQ(f.HUD(), c.hud);
    EXPECT_EQ(f.IsWinBonus(), c.winBonus) << f.WinBonus;
    EXPECT_EQ(f.BonusLine, c.bonusLine);
    EXPECT_EQ(f.Flash, c.flash);
    EXPECT_EQ(f.L, c.l);
    EXPECT_EQ(f.R, c.r);
    // HUD() also holds through ByName, so a stray true here could hide a label that was missed.
    EXPECT_FALSE(f.ByName);
    if (c.blue < 0) {
        EXPECT_EQ(f.Blue, -1);
    } else if (c.blue == 0) {
        // The lower bound matters: without it the -1 of a screen that was not measured would pass
        // as a win.
        EXPECT_GE(f.Blue, 0);
        EXPECT_LE(f.Blue, 0.35);
    } else {
        EXPECT_GT(f.Blue, 0.35);
    }
    // Work that is skipped leaves its fields at zero.
    if (f.Label()) {
        // The label decides which work is done: with it the money panel is left out, without it
        // the practice caption.
        EXPECT_EQ(f.Money, 0);
        EXPECT_EQ(f.WinBonus, 0);
        EXPECT_FALSE(f.BonusLine);
    } else {
        EXPECT_EQ(f.Practice, 0);
    }
}

// Each row runs as a test of its own. The money screens of a win and a loss both have the bonus
// line and differ only in the win bonus.
INSTANTIATE_TEST_SUITE_P(
    Game, Screens,
    ::testing::Values(
        //           screen                vs     result money  pract  label  hud    winB   flash  l  r  blue line
        ScreenCase{"black", false, false, false, false, false, false, false, false, 0, 0, -1, false},
        ScreenCase{"menu", false, false, false, false, false, false, false, false, 0, 0, -1, false},
        ScreenCase{"vs", true, false, false, false, false, false, false, false, 0, 0, -1, false},
        ScreenCase{"hud_power_0_0", false, false, false, false, true, true, false, false, 0, 0, -1, false},
        ScreenCase{"hud_power_2_1", false, false, false, false, true, true, false, false, 2, 1, -1, false},
        ScreenCase{"hud_prowess_1_1", false, false, false, false, true, true, false, false, 1, 1, -1, false},
        ScreenCase{"hud_flash", false, false, false, false, true, true, false, true, 3, 3, -1, false},
        ScreenCase{"hud_practice_light", false, false, false, true, true, false, false, false, 0, 0, -1, false},
        ScreenCase{"hud_practice_dark", false, false, false, true, true, false, false, false, 0, 0, -1, false},
        ScreenCase{"hud_lang_ru", false, false, false, false, false, false, false, false, 0, 0, -1, false},
        ScreenCase{"ranked_win", false, true, false, false, false, false, false, false, 0, 0, 0, false},
        ScreenCase{"ranked_loss", false, true, false, false, false, false, false, false, 0, 0, 1, false},
        ScreenCase{"money_win", false, false, true, false, false, false, true, false, 0, 0, -1, true},
        ScreenCase{"money_loss", false, false, true, false, false, false, false, false, 0, 0, -1, true},
        ScreenCase{"money_win_pc", false, false, true, false, false, false, true, false, 0, 0, -1, true},
        ScreenCase{"money_loss_pc", false, false, true, false, false, false, false, false, 0, 0, -1, true}),
    [](const ::testing::TestParamInfo<ScreenCase>& i) { return std::string(i.param.screen); });

// A flat picture has no variance, and a normalised correlation would divide by zero. The scores
// must come out as exactly 0; a NaN would fail these comparisons.
TEST(Analyze, BlackFrameIsFlatEverywhere) {
    Features f = Analyze(ScreenFrame("black"));
    EXPECT_EQ(f.VS, 0);
    EXPECT_EQ(f.Rank, 0);
    EXPECT_EQ(f.HUDLeft, 0);
    EXPECT_EQ(f.HUDRight, 0);
    EXPECT_EQ(f.Money, 0);
    EXPECT_EQ(f.Blue, -1);
}

// Well clear of the thresholds, which lie between 0.6 and 0.75, so a small loss in matching shows
// here before a predicate flips.
TEST(Analyze, OwnScreensScoreHigh) {
    EXPECT_GT(Analyze(ScreenFrame("vs")).VS, 0.99);
    EXPECT_GT(Analyze(ScreenFrame("ranked_win")).Rank, 0.99);
    EXPECT_GT(Analyze(ScreenFrame("hud_power_0_0")).HUDLeft, 0.99);
    EXPECT_GT(Analyze(ScreenFrame("hud_prowess_1_1")).HUDRight, 0.99);
    EXPECT_GT(Analyze(ScreenFrame("money_win")).Money, 0.99);
    EXPECT_GT(Analyze(ScreenFrame("hud_practice_dark")).Practice, 0.99);
}

TEST(Analyze, AllMarkersBrightIsAFlash) {
    std::vector<std::uint8_t> px = test::Screen("hud_power_0_0");
    // Six squares of 7 by 7 pixels around row 36, three on each side. Only the red byte is raised;
    // green and blue keep their values.
    for (int c : {490, 513, 536, 742, 765, 788})
        for (int y = 33; y <= 39; ++y)
            for (int x = c - 3; x <= c + 3; ++x) px[3 * (std::size_t(kFrameW) * y + x)] = 255;
    Features f = Analyze(Frame{px});
    EXPECT_EQ(f.L, 3);
    EXPECT_EQ(f.R, 3);
    EXPECT_TRUE(f.Flash);
}

TEST(Analyze, MoneyNeedsTheCoin) {
    // The fight-money panel with its coin painted over: the caption alone does not count.
    std::vector<std::uint8_t> px = test::Screen("money_win");
    Features before = Analyze(Frame{px});
    // Without a panel found first, the position used below would mean nothing.
    ASSERT_TRUE(before.IsMoney());
    std::vector<double> grey = Frame{px}.gray640();
    NccHit total = money(grey);
    // The hit is in the half-size grey picture, so its coordinates are doubled for the full frame.
    // The patch reaches from 8 above to 19 below the hit and from 60 to 120 right of it, which
    // makes 54 rows of 120 pixels.
    for (int y = 2 * (total.y - 8); y < 2 * (total.y + 19); ++y)
        for (int x = 2 * (total.x + 60); x < 2 * (total.x + 120); ++x)
            for (int k = 0; k < 3; ++k) px[3 * (std::size_t(kFrameW) * y + x) + k] = 30;
    Features after = Analyze(Frame{px});
    EXPECT_FALSE(after.IsMoney());
    EXPECT_FALSE(after.BonusLine);
    EXPECT_EQ(after.WinBonus, 0);
}

TEST(Predicates, Thresholds) {
    Features f;
    f.VS = 0.75;
    EXPECT_FALSE(f.IsVS());
    f.VS = 0.7501;
    EXPECT_TRUE(f.IsVS());
    f.Rank = 0.76;
    EXPECT_TRUE(f.IsResult());
    EXPECT_TRUE(f.IsEnd());
    f = {};
    f.Money = 0.7;
    EXPECT_FALSE(f.IsMoney());
    f.Money = 0.71;
    EXPECT_TRUE(f.IsEnd());
    f = {};
    f.WinBonus = 0.9;
    EXPECT_FALSE(f.IsWinBonus());
    // A high bonus score counts only together with the line.
    f.BonusLine = true;
    EXPECT_TRUE(f.IsWinBonus());
    // Training mode: the caption holds but the HUD does not.
    f = {};
    f.HUDLeft = 0.72;
    f.Practice = 0.61;
    EXPECT_TRUE(f.Label());
    EXPECT_FALSE(f.HUD());
    // Exactly 0.6 is not practice, so the same label now gives a HUD.
    f.Practice = 0.6;
    EXPECT_TRUE(f.HUD());
    f = {};
    // One side is enough for the label.
    f.HUDRight = 0.71;
    EXPECT_TRUE(f.Label());
    f = {};
    f.ByName = true;
    EXPECT_TRUE(f.HUD());
}

// Hue is in degrees, saturation and value run to 255. For (255, 0, 128) the hue comes to 60 * (0 -
// 128) / 255 = -30.12 and is brought back into the circle as 329.88. For (28, 82, 212) it is 240 +
// 60 * (28 - 82) / 184 = 222.39, with a saturation of 255 * 184 / 212 = 221.32. Black and white
// have no hue and give 0.
TEST(Colour, Hsv) {
    struct Case {
        int r, g, b;
        double h, s, v;
    } cases[] = {
        {0, 0, 0, 0, 0, 0},        {255, 255, 255, 0, 0, 255}, {255, 0, 0, 0, 255, 255},
        {0, 255, 0, 120, 255, 255}, {0, 0, 255, 240, 255, 255}, {255, 0, 128, 360 - 30.117647058823529, 255, 255},
        {28, 82, 212, 222.39130434782609, 221.32075471698113, 212},
    };
    for (const Case& c : cases) {
        HSV x = hsv(std::uint8_t(c.r), std::uint8_t(c.g), std::uint8_t(c.b));
        EXPECT_NEAR(x.h, c.h, 1e-9) << c.r << "," << c.g << "," << c.b;
        EXPECT_NEAR(x.s, c.s, 1e-9);
        EXPECT_NEAR(x.v, c.v, 1e-9);
    }
    EXPECT_EQ(whiteness(255, 255, 255), 255);
    EXPECT_EQ(whiteness(255, 0, 0), 0);
}

// Each grey value is the mean of a block of 2 by 2 pixels, weighted 0.299, 0.587 and 0.114. Pixels
// (2, 4) and (3, 5) fall into the same block, column 1 of row 2: (29.9 + 117.4) / 4 = 36.825.
TEST(Grey, MeanOfBlocks) {
    std::vector<std::uint8_t> px(kFrameBytes, 0);
    auto set = [&](int x, int y, int r, int g, int b) {
        std::size_t i = 3 * (std::size_t(kFrameW) * y + x);
        px[i] = std::uint8_t(r);
        px[i + 1] = std::uint8_t(g);
        px[i + 2] = std::uint8_t(b);
    };
    set(2, 4, 100, 0, 0);
    set(3, 5, 0, 200, 0);
    set(1279, 719, 0, 0, 40);
    std::vector<double> g = Frame{px}.gray640();
    EXPECT_DOUBLE_EQ(g[2 * kGreyW + 1], (0.299 * 100 + 0.587 * 200) * 0.25);
    // The last pixel of the frame lands in the last block, so the edge is neither dropped nor
    // overrun.
    EXPECT_DOUBLE_EQ(g[359 * kGreyW + 639], 0.114 * 40 * 0.25);
    EXPECT_EQ(g[0], 0);
}

}  // namespace
}  // namespace pelorin::detect
