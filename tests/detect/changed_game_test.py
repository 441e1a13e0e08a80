#!/usr/bin/python3
"""A game whose lettering changed (changed_game.py: other fonts, captions moved by a few pixels):
the built-in reference images lose its matches or read them wrong; a pack taught with
`pelorin-detect refs make` from one set of its screenshots reads every match of a scenario right;
the original game still reads right without the pack.

Usage: changed_game_test.py PELORIN_DETECT GAME_DIR FIXTURES_DIR
(GAME_DIR holds sim.py; FIXTURES_DIR is tests/fixtures/detect with the original game's scenario.)
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = GAME = FIXTURES = ""

# The screenshots a player would teach from: sim.py's standard set, the screens the scenario needs.
TEACH = [
    ("--vs", "vs.png"),
    ("--hud", "hud_power_0_0.png=KAZUYA,JIN"),
    ("--hud", "hud_prowess_1_1.png=ASUKA,DRAGUNOV"),
    ("--hud", "hud_power_2_1.png=PAUL,LAW"),
    ("--practice-light", "hud_practice_light.png"),
    ("--practice-dark", "hud_practice_dark.png"),
    ("--ranked", "ranked_win.png"),
    ("--money", "money_win.png"),
    ("--money-pc", "money_win_pc.png"),
]


def run(args, timeout=300):
    return subprocess.run(args, capture_output=True, text=True, timeout=timeout)


def detect(video, *extra):
    """The matches pelorin-detect reports on video."""
    out = run([TOOL, *extra, video])
    if out.returncode != 0:
        raise AssertionError("pelorin-detect failed (%d): %s" % (out.returncode, out.stderr))
    return [json.loads(line) for line in out.stdout.splitlines() if line.strip()]


def expected(truth_file):
    """The matches of a ground truth that end with a winner."""
    with open(truth_file) as f:
        return [m for m in json.load(f)["matches"] if m["win"] is not None]


def wrong(got, want):
    """What a reported match gets wrong of its truth, as a list of field names."""
    have = {
        "myChar": (got["myChar"], want["me"]),
        "oppChar": (got["oppChar"], want["opp"]),
        "win": (got["win"], want["win"]),
        "meRounds": (got["meRounds"], want["me_rounds"]),
        "oppRounds": (got["oppRounds"], want["opp_rounds"]),
        "ranked": (got["ranked"], want["result"] == "ranked"),
        "rematch": (got["rematch"], want["rematch"]),
        "rounds": ([r["winner"] for r in got["rounds"]], [r["winner"] for r in want["rounds"]]),
    }
    return [k for k, (g, w) in have.items() if g != w]


def paired(got, want):
    """Reported matches with the truth match whose span holds their start."""
    out = []
    for g in got:
        w = [m for m in want if m["start"] - 1 <= g["start"] <= m["end"]]
        out.append((g, w[0] if w else None))
    return out


class ChangedGame(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="pl_changed_game_")
        d = cls.tmp.name
        cls.video = os.path.join(d, "changed.mp4")
        cls.truth = os.path.join(d, "truth.json")
        cls.shots = os.path.join(d, "screens")
        game = [sys.executable, os.path.join(HERE, "changed_game.py"), GAME]
        # The screenshots, then the scenario at four frames a second, the rate detection reads.
        files = sorted({v.split("=")[0] for _, v in TEACH})
        for args in (game + ["screens-of", cls.shots] + files,
                     game + ["video", os.path.join(FIXTURES, "changed_scenario.json"), "-o", cls.video,
                             "--fps", "4", "--truth", cls.truth]):
            out = run(args)
            if out.returncode != 0:
                raise AssertionError("drawing the changed game failed: %s" % out.stderr)
        cls.want = expected(cls.truth)
        assert len(cls.want) == 4, cls.want

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_built_in_set_loses_matches_and_misreads_the_rest(self):
        got = detect(self.video)
        # Half the matches are not seen at all: the captions and names of the new lettering reach
        # none of the thresholds there.
        self.assertLess(len(got), len(self.want), got)
        # The ones found are found by the opponent's name alone: the player's character is unread
        # and a ranked match is not told from an unranked one.
        self.assertGreater(len(got), 0)
        for g, w in paired(got, self.want):
            self.assertIsNotNone(w, g)
            self.assertIn("myChar", wrong(g, w), g)
        self.assertTrue(any("ranked" in wrong(g, w) for g, w in paired(got, self.want)), got)

    def test_pack_taught_from_its_screenshots_reads_every_match(self):
        pack = os.path.join(self.tmp.name, "pack")
        args = [TOOL, "refs", "make", "-o", pack]
        for flag, value in TEACH:
            args += [flag, os.path.join(self.shots, value)]
        made = run(args)
        self.assertEqual(made.returncode, 0, made.stdout + made.stderr)
        # Both captions on both sides: the new lettering fits neither built-in caption well, so the
        # PROWESS frame is told from the POWER ones by its wider caption.
        for f in ("vs.png", "rankpts.png", "tp_left.png", "tp_left_prowess.png", "tp_right.png", "tp_right_prowess.png",
                  "total.png", "winbonus_pc.png", "names/KAZUYA.png", "names/DRAGUNOV.png", "names/LAW.png"):
            self.assertTrue(os.path.isfile(os.path.join(pack, f)), f)

        got = detect(self.video, "--refs", pack)
        self.assertEqual(len(got), len(self.want), got)
        for (g, w), n in zip(paired(got, self.want), range(len(got))):
            self.assertIs(w, self.want[n], g)
            self.assertEqual(wrong(g, w), [], (g, w["me"], w["opp"]))
            self.assertAlmostEqual(g["resultAt"], w["result_start"], delta=0.5)

    def test_original_game_reads_right_without_a_pack(self):
        want = expected(os.path.join(FIXTURES, "scenario_truth.json"))
        got = detect(os.path.join(FIXTURES, "scenario.mp4"))
        self.assertEqual(len(got), len(want), got)
        for g, w in zip(got, want):
            self.assertEqual(wrong(g, w), [], (g, w["me"], w["opp"]))


if __name__ == "__main__":
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    TOOL, GAME, FIXTURES = (os.path.abspath(a) for a in sys.argv[1:4])
    unittest.main(argv=sys.argv[:1] + sys.argv[4:], verbosity=2)
