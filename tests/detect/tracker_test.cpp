/*
 * Feeds a match tracker invented screen features, four frames a second, and checks which matches
 * it reports, when, and with what rounds, winner and names. Small builders each make the features
 * of one kind of screen. Feed strings them into rounds and matches and stores what the tracker
 * hands to its callback. Its clock and marker counts carry over from call to call, so the order of
 * calls in a test is the story the tracker sees. The vote and median helpers are tested directly,
 * without a Feed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "detect/tracker.hpp"

namespace pelorin::detect {
namespace {

Features idle() { return {}; }
Features vs() {
    Features f;
    f.VS = 0.95;
    return f;
}
// With byName the HUDLeft score stays at its default, so the HUD can be recognised only through
// the ByName flag.
Features hud(int l, int r, bool byName = false) {
    Features f;
    if (byName) {
        f.ByName = true;
    } else {
        f.HUDLeft = 0.95;
    }
    f.L = l;
    f.R = r;
    return f;
}
// The 3-3 markers are a trap: a tracker that took a flash for a reading would credit both sides
// with rounds they never won.
Features flash() {
    Features f = hud(3, 3);
    f.Flash = true;
    return f;
}
// A blue share of -1 stands for an unreadable banner colour; the winner must then come from the
// rounds and ColourKnown stays false.
Features ranked(double blue) {
    Features f;
    f.Rank = 0.9;
    f.Blue = blue;
    return f;
}
// The bonus line alone means the money match was lost, the line with a high WinBonus that it was
// won. Without the line the panel does not tell the winner.
Features moneyPanel(bool line, bool winBonus) {
    Features f;
    f.Money = 0.9;
    f.BonusLine = line;
    f.WinBonus = winBonus ? 0.9 : 0.5;
    return f;
}

// Frames four a second into a tracker, collecting what it reports.
struct Feed {
    Tracker tr;
    std::vector<Match> got;
    std::vector<double> reportedAt;  // frame time at which each match was reported
    // Time of the next frame, so the last frame fed is at t - 0.25. Quarters are exact in binary,
    // which lets the tests compare times without a tolerance.
    double t = 0;
    int l = 0, r = 0;  // markers shown by the HUD
    bool byName = false;

    Feed() {
        // The callback runs inside Add, before frame() moves the clock, so t is still the time of
        // the frame that caused the report. It captures this, so a Feed must stay where it was
        // constructed.
        tr.OnMatch = [this](Match m) {
            got.push_back(std::move(m));
            reportedAt.push_back(t);
        };
    }
    void frame(const Features& f) {
        tr.Add(t, f);
        t += 0.25;
    }
    // The count is rounded to whole frames: 0.5 s gives 2 frames, and 0 s gives none at all.
    void show(double secs, const Features& f) {
        for (int i = 0, n = int(secs * 4 + 0.5); i < n; ++i) frame(f);
    }
    void hudFor(double secs) { show(secs, hud(l, r, byName)); }
    // One round as the game plays it: round call and fight, the KO (with a flash), the markers
    // update, then the replay (or the winner pose after the last round) without the HUD.
    void round(char winner, double fight = 8, bool last = false) {
        // With the default fight the markers change 9.5 + 0.5 + 1 = 11 s into the round. The HUD
        // shows for 13 s, and the next round begins 15.5 s after this one.
        hudFor(1.5 + fight);
        show(0.5, flash());
        hudFor(1.0);
        (winner == 'm' ? l : r) += 1;
        hudFor(2);
        show(last ? 3 : 2.5, idle());
    }
    // Markers restart at 0-0 here but keep their final values afterwards, so a later hudFor()
    // still shows the end score. Without the versus screen the 2.5 s of loading remain.
    void match(const std::string& rounds, bool withVS = true, double fight = 8) {
        if (withVS) show(4, vs());
        show(2.5, idle());
        l = r = 0;
        for (std::size_t i = 0; i < rounds.size(); ++i) round(rounds[i], fight, i + 1 == rounds.size());
    }
};

TEST(Tracker, RankedWin) {
    Feed f;
    f.show(3, idle());
    f.match("momm");
    const double resultStart = f.t;
    f.show(8, ranked(0.1));
    f.show(3, idle());
    ASSERT_EQ(f.got.size(), 1u);
    const Match& m = f.got[0];
    EXPECT_DOUBLE_EQ(m.Start, 3 + 3.75 + 0.5);  // last versus frame + 0.5
    EXPECT_DOUBLE_EQ(m.ResultAt, resultStart);
    // The report comes 3 s into the result screen, while 5 s of it are still to be shown.
    EXPECT_DOUBLE_EQ(f.reportedAt[0], resultStart + 3);
    EXPECT_FALSE(m.Rematch);
    EXPECT_TRUE(m.Win);
    EXPECT_TRUE(m.ColourKnown);
    EXPECT_TRUE(m.Ranked);
    EXPECT_EQ(m.MeRounds, 3);
    EXPECT_EQ(m.OppRounds, 1);
    ASSERT_EQ(m.Rounds.size(), 4u);
    EXPECT_EQ(m.Rounds[0].Winner, "me");
    EXPECT_EQ(m.Rounds[1].Winner, "opp");
    EXPECT_EQ(m.Rounds[3].Winner, "me");
    // The first round starts with the first HUD frame; the next ones when the HUD returns.
    ASSERT_EQ(m.RoundStarts.size(), 4u);
    EXPECT_DOUBLE_EQ(m.RoundStarts[0], 3 + 4 + 2.5);
    // The markers stay up for 2 s after the change, then the replay hides the HUD for 2.5 s.
    EXPECT_DOUBLE_EQ(m.RoundStarts[1], m.Rounds[0].At + 4.5);
    // Rounds are 9.5 + 0.5 + 1 + 2 = 13 s of HUD each (the flash frames are HUD frames too).
    EXPECT_DOUBLE_EQ(m.HUDSeconds, 4 * 13.0);
    EXPECT_DOUBLE_EQ(m.Rounds[0].At, m.RoundStarts[0] + 11);
}

// The result screen overrules the counted rounds. With "oom" the count is 1-2, but a banner with
// little blue makes it a win, so my side is raised to 3. With "om" and no bonus line the score is
// level, so the last round's winner gets one more: 2-1.
TEST(Tracker, ResultWinnerAndScoreRules) {
    struct Case {
        const char* name;
        std::string rounds;
        Features result;
        bool win, colourKnown, ranked;
        int me, opp;
    };
    const Case cases[] = {
        {"ranked loss, mostly blue: opponent raised to 3", "mmoo", ranked(0.6), false, true, true, 2, 3},
        {"ranked win from the banner although behind", "oom", ranked(0.2), true, true, true, 3, 2},
        {"ranked 3-1 win unchanged", "mmom", ranked(0.0), true, true, true, 3, 1},
        {"money win bonus", "mmom", moneyPanel(true, true), true, true, false, 3, 1},
        {"money match bonus", "omo", moneyPanel(true, false), false, true, false, 1, 2},
        {"money without bonus line, 1-1, last round me", "om", moneyPanel(false, false), true, false, false, 2, 1},
        {"money without bonus line, 2-0", "mm", moneyPanel(false, false), true, false, false, 2, 0},
        {"money without bonus line, 1-1 won 1-1 by the line", "mo", moneyPanel(true, true), true, true, false, 2, 1},
        {"ranked without banner colour, 2-2 last me", "mmoom", [] {
             Features x = ranked(-1);
             return x;
         }(),
         true, false, true, 3, 2},
    };
    for (const Case& c : cases) {
        Feed f;
        f.match(c.rounds, true, 6);
        f.show(6, c.result);
        f.show(3, idle());
        ASSERT_EQ(f.got.size(), 1u) << c.name;
        const Match& m = f.got[0];
        EXPECT_EQ(m.Win, c.win) << c.name;
        EXPECT_EQ(m.ColourKnown, c.colourKnown) << c.name;
        EXPECT_EQ(m.Ranked, c.ranked) << c.name;
        EXPECT_EQ(m.MeRounds, c.me) << c.name;
        EXPECT_EQ(m.OppRounds, c.opp) << c.name;
        // Raising a total adds no round event: "oom" ends as 3-2 but still lists three rounds.
        EXPECT_EQ(m.Rounds.size(), c.rounds.size()) << c.name;
    }
}

TEST(Tracker, ShortResultScreenIsReportedWhenItEnds) {
    Feed f;
    f.match("mmm");
    f.show(1.5, ranked(0.1));
    const double last = f.t - 0.25;
    EXPECT_TRUE(f.got.empty());
    while (f.got.empty() && f.t < last + 5) f.frame(idle());
    ASSERT_EQ(f.got.size(), 1u);
    EXPECT_DOUBLE_EQ(f.reportedAt[0], last + 2.25);  // first frame more than 2 s after the last result frame
}

// With no versus screen between the matches, the second one takes its start from the last result
// frame of the first.
TEST(Tracker, RematchStartsHalfASecondAfterTheResult) {
    Feed f;
    f.match("mmm");
    f.show(6, ranked(0.1));
    const double lastResult = f.t - 0.25;
    f.show(1.5, idle());  // loading
    f.match("ooo", false);
    f.show(6, moneyPanel(true, false));
    f.show(3, idle());
    ASSERT_EQ(f.got.size(), 2u);
    EXPECT_TRUE(f.got[1].Rematch);
    EXPECT_DOUBLE_EQ(f.got[1].Start, lastResult + 0.5);
    EXPECT_FALSE(f.got[1].Win);
    EXPECT_EQ(f.got[1].OppRounds, 3);
    EXPECT_EQ(f.got[1].MeRounds, 0);
}

// Even a clear result screen does not get a match with only 15 s of HUD reported; the tests below
// use 22 s or more.
TEST(Tracker, ShortMatchIsNotReported) {
    Feed f;
    f.show(4, vs());
    f.hudFor(15);
    f.show(6, ranked(0.1));
    f.show(10, idle());
    EXPECT_TRUE(f.got.empty());
}

TEST(Tracker, StabilityNeedsThreeReadingsOverTheStableTime) {
    // Four frames span 0.75 s from first to last, five span 1 s, so the stable time falls between
    // them. An accepted round is dated to its first reading, not to the moment it proved stable.
    for (int frames : {4, 5}) {
        Feed f;
        f.show(4, vs());
        f.hudFor(25);
        const double first = f.t;
        f.show(frames * 0.25, hud(1, 0));
        f.show(5, idle());
        f.show(6, ranked(0.5));
        f.show(3, idle());
        ASSERT_EQ(f.got.size(), 1u);
        if (frames == 4) {
            EXPECT_TRUE(f.got[0].Rounds.empty());  // 0.75 s < 0.891 s
        } else {
            ASSERT_EQ(f.got[0].Rounds.size(), 1u);
            EXPECT_DOUBLE_EQ(f.got[0].Rounds[0].At, first);
        }
    }
}

TEST(Tracker, MissedCountAndDecreasesAndFlashes) {
    Feed f;
    f.show(4, vs());
    f.hudFor(22);
    const double jump = f.t;
    // Going from 0-0 straight to 2-0 means one change was missed, so two rounds are recorded with
    // the same time. The return to 2-0 further down must not add a third.
    f.show(2, hud(2, 0));
    f.show(2, hud(1, 0));  // a count going down is ignored
    f.show(1, flash());    // flashes are not readings
    f.show(2, hud(2, 0));
    f.show(6, ranked(0.1));
    f.show(3, idle());
    ASSERT_EQ(f.got.size(), 1u);
    const Match& m = f.got[0];
    ASSERT_EQ(m.Rounds.size(), 2u);
    EXPECT_EQ(m.Rounds[0], (RoundEvent{jump, "me"}));
    EXPECT_EQ(m.Rounds[1], (RoundEvent{jump, "me"}));
    EXPECT_EQ(m.MeRounds, 3);  // ranked win
}

TEST(Tracker, DecidedWithoutResultScreen) {
    Feed f;
    f.match("mmm");
    // The clock is 5 s past the last marker change, which is when the match was decided. The
    // result is dated 6 s after that, though the report waits more than 30 s in case a result
    // screen still comes.
    const double decidedAt = f.t - 5;  // markers changed 2 s of HUD and 3 s of winner pose ago
    f.show(45, idle());
    ASSERT_EQ(f.got.size(), 1u);
    const Match& m = f.got[0];
    EXPECT_DOUBLE_EQ(m.Rounds.back().At, decidedAt);
    EXPECT_DOUBLE_EQ(m.ResultAt, decidedAt + 6);
    EXPECT_GT(f.reportedAt[0], decidedAt + 30);
    EXPECT_TRUE(m.Win);
    EXPECT_FALSE(m.ColourKnown);
    EXPECT_FALSE(m.Ranked);
    EXPECT_EQ(m.MeRounds, 3);
    EXPECT_EQ(m.OppRounds, 0);
    EXPECT_FALSE(f.tr.InMatch());
}

TEST(Tracker, DecidedThenNewMatchOnTheHud) {
    Feed f;
    f.match("ooo");
    f.show(1.5, idle());
    const double hudBack = f.t;
    f.match("mmm", false);  // 0-0 markers again without versus or result screen
    f.show(6, ranked(0.1));
    f.show(3, idle());
    ASSERT_EQ(f.got.size(), 2u);
    EXPECT_FALSE(f.got[0].Win);
    EXPECT_EQ(f.got[0].OppRounds, 3);
    EXPECT_TRUE(f.got[1].Rematch);
    // match() begins with 2.5 s of idle frames, so the HUD returns at hudBack + 2.5, and the new
    // match is taken to start 4 s before that.
    EXPECT_DOUBLE_EQ(f.got[1].Start, hudBack + 2.5 - 4);
    EXPECT_TRUE(f.got[1].Win);
    EXPECT_EQ(f.got[1].Rounds.size(), 3u);
}

// The versus screen of the next match closes the decided one: the frames end 14.5 s after the
// deciding round, well short of the 30 s wait.
TEST(Tracker, DecidedThenVersusScreen) {
    Feed f;
    f.match("mom");
    f.round('m', 8, true);
    f.show(3, idle());
    f.show(4, vs());
    f.show(2.5, idle());
    ASSERT_EQ(f.got.size(), 1u);
    EXPECT_TRUE(f.got[0].Win);
    EXPECT_EQ(f.got[0].MeRounds, 3);
    EXPECT_EQ(f.got[0].OppRounds, 1);
}

// The same jump to 2-0 is accepted in the test above where a ranked result confirms it. With no
// result screen the rounds are the only evidence, and two at one instant are not believed.
TEST(Tracker, ImplausibleDecidedMatchIsNotReported) {
    Feed f;
    f.show(4, vs());
    f.hudFor(22);
    f.show(2, hud(2, 0));  // two rounds at once
    f.hudFor(0);
    f.show(10, hud(2, 0));
    f.show(2, hud(3, 0));
    f.show(45, idle());
    EXPECT_TRUE(f.got.empty());
}

// At 1-1 nobody has won, so once the HUD has been gone too long the match is dropped without a
// report and leaves nothing for the next one to be a rematch of.
TEST(Tracker, UndecidedMatchIsForgotten) {
    Feed f;
    f.match("mo");
    EXPECT_TRUE(f.tr.InMatch());
    f.show(21, idle());
    EXPECT_FALSE(f.tr.InMatch());
    f.show(50, idle());
    EXPECT_TRUE(f.got.empty());
    // A later match is reported normally and is not a rematch.
    f.match("mmm");
    f.show(6, ranked(0.1));
    f.show(3, idle());
    ASSERT_EQ(f.got.size(), 1u);
    EXPECT_FALSE(f.got[0].Rematch);
}

// In this mode the last round may never show on the markers. HUD time after the last read round
// hints that one more was played: 2-1 becomes 3-1 for the leader, while 1-1 goes to the winner of
// the last round read.
TEST(Tracker, NamesModeMatchEndsWhenTheHudIsGone) {
    struct Case {
        const char* name;
        std::string rounds;
        double extraHud;  // HUD after the last read round (a final round not read)
        int me, opp;
        bool reported;
        bool win;
    };
    const Case cases[] = {
        {"2-1 read, final round played unread: leader gets it", "mom", 12, 3, 1, true, true},
        {"2-0 read, nothing after", "mm", 0, 2, 0, true, true},
        {"1-1 read, final round unread: last event's winner", "mo", 12, 1, 2, true, false},
        {"1-0 only: winner below 2 rounds", "m", 0, 1, 0, false, false},
    };
    for (const Case& c : cases) {
        Feed f;
        f.byName = true;
        f.match(c.rounds, true, 10);
        f.hudFor(c.extraHud);
        const double lastHUD = f.t - 0.25;
        f.show(25, idle());
        if (!c.reported) {
            EXPECT_TRUE(f.got.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(f.got.size(), 1u) << c.name;
        const Match& m = f.got[0];
        EXPECT_EQ(m.MeRounds, c.me) << c.name;
        EXPECT_EQ(m.OppRounds, c.opp) << c.name;
        EXPECT_EQ(m.Win, c.win) << c.name;
        EXPECT_FALSE(m.ColourKnown) << c.name;
        // The result is dated 6 s after the last HUD frame. Without extra HUD that frame lies
        // before the 3 s winner pose, hence the - 3.
        EXPECT_DOUBLE_EQ(m.ResultAt, (c.extraHud > 0 ? lastHUD : lastHUD - 3) + 6) << c.name;
    }
}

TEST(Tracker, NamesModeNeedsSteadyReadings) {
    Feed f;
    f.byName = true;
    f.show(4, vs());
    f.show(2.5, idle());
    // Readings that keep dropping (more than one in eight) make the rounds untrustworthy.
    for (int i = 0; i < 10; ++i) {
        // Each turn is ten frames: four of 1-0, four of 2-1 and two of 0-0. From the second turn
        // on, six in ten readings lie below the 2-1 already seen.
        f.show(1, hud(1, 0, true));
        f.show(1, hud(2, 1, true));
        f.show(0.5, hud(0, 0, true));
    }
    f.show(25, idle());
    EXPECT_TRUE(f.got.empty());
}

TEST(Tracker, NamesModeRestartAfterABreak) {
    Feed f;
    f.byName = true;
    f.match("mom", true, 10);
    f.hudFor(1);
    const double gapFrom = f.t - 0.25;
    f.show(15, idle());  // no result screen, HUD gone for 15 s (less than NameEndSec)
    const double gapTo = f.t;
    // The rounds are played without match(), which would add idle time to the gap, so the markers
    // are reset by hand.
    f.l = f.r = 0;
    for (char w : std::string("mmm")) f.round(w, 10, false);
    f.show(6, ranked(0.1));
    f.show(3, idle());
    ASSERT_EQ(f.got.size(), 2u);
    EXPECT_EQ(f.got[0].MeRounds, 2);  // 2-1 read, no final round seen: tie-break not needed
    EXPECT_EQ(f.got[0].OppRounds, 1);
    EXPECT_DOUBLE_EQ(f.got[0].ResultAt, gapFrom + 6);
    EXPECT_TRUE(f.got[1].Rematch);
    // The gap runs 15.25 s from the last HUD frame, so gapTo - 12 is only 3.25 s into it. The
    // later bound, gapFrom + 6, wins, and the second match starts just where the first one's
    // result is dated.
    EXPECT_DOUBLE_EQ(f.got[1].Start, std::max(gapFrom + 6, gapTo - 12));
    EXPECT_EQ(f.got[1].MeRounds, 3);
}

TEST(Tracker, NameVotes) {
    Feed f;
    f.show(4, vs());
    f.show(2.5, idle());
    for (int i = 0; i < 40; ++i) {
        f.frame(hud(0, 0));
        // Ten readings, at i = 0, 4 and so on to 36. The right name is JIN in the first five, but
        // the two scored 0.5 are too weak to vote; if they counted, JIN would tie with KING at
        // five.
        if (i % 4 == 0) {
            f.tr.AddNames("KAZUYA", i < 20 ? "JIN" : "KING", 0.95, i < 8 ? 0.5 : 0.9);
        }
    }
    f.hudFor(20);
    f.show(6, ranked(0.1));
    f.show(3, idle());
    ASSERT_EQ(f.got.size(), 1u);
    EXPECT_EQ(f.got[0].MyChar, "KAZUYA");
    // JIN 3 votes, KING 5 votes of 10 readings.
    EXPECT_EQ(f.got[0].OppChar, "KING");
}

TEST(Tracker, TopVote) {
    EXPECT_EQ(Tracker::topVote({{"LAW", 5}, {"JIN", 5}}, 10), "JIN");
    // Three votes in 11 readings are too few and four are enough, so the needed share lies between
    // 27 and 36 percent. A single vote is refused even when it is the only reading.
    EXPECT_EQ(Tracker::topVote({{"LAW", 3}}, 11), "");
    EXPECT_EQ(Tracker::topVote({{"LAW", 4}}, 11), "LAW");
    EXPECT_EQ(Tracker::topVote({{"LAW", 1}}, 1), "");
    EXPECT_EQ(Tracker::topVote({}, 0), "");
}

// Fewer than two times, or times that never advance, give 0. The times 0, 5 and 10 have a median
// step of 5, which is cut to 1.
TEST(Tracker, MedianStep) {
    EXPECT_EQ(Tracker::medianStep({}), 0);
    EXPECT_EQ(Tracker::medianStep({1}), 0);
    EXPECT_EQ(Tracker::medianStep({1, 1, 1}), 0);
    EXPECT_DOUBLE_EQ(Tracker::medianStep({0, 0.25, 0.5, 0.75}), 0.25);
    EXPECT_DOUBLE_EQ(Tracker::medianStep({0, 0.25, 0.75}), 0.5);  // upper median
    EXPECT_DOUBLE_EQ(Tracker::medianStep({0, 5, 10}), 1.0);       // capped
}

TEST(Tracker, InMatch) {
    Feed f;
    EXPECT_FALSE(f.tr.InMatch());
    f.show(4, vs());
    f.show(3, idle());
    EXPECT_FALSE(f.tr.InMatch());  // segment open, no HUD yet
    f.hudFor(5);
    EXPECT_TRUE(f.tr.InMatch());
    // The last of these frames is exactly 20 s after the last HUD frame and still counts as in the
    // match; half a second more ends it.
    f.show(20, idle());
    EXPECT_TRUE(f.tr.InMatch());
    f.show(0.5, idle());
    EXPECT_FALSE(f.tr.InMatch());
    // The HUD coming back resumes the match, whereas a result screen ends it within a second.
    f.hudFor(1);
    EXPECT_TRUE(f.tr.InMatch());
    f.show(1, ranked(0.1));
    EXPECT_FALSE(f.tr.InMatch());
}

}  // namespace
}  // namespace pelorin::detect
