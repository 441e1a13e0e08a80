#!/usr/bin/python3
"""The synthetic game as an update might draw it: sim.py's drawing with other fonts for
the captions, names and numbers (Noto Sans and Noto Sans Display in place of DejaVu Sans
Condensed) and the captions a few pixels away from where they were.

Usage: changed_game.py GAME_DIR SIM_ARGUMENTS...
GAME_DIR holds sim.py; the other arguments are sim.py's own (screen, screens, frames,
video, truth), or "screens-of OUTDIR FILE..." for some files of sim.py's standard screenshot
set. For example:
  changed_game.py ../shared/game screens /tmp/changed
  changed_game.py ../shared/game screens-of /tmp/changed vs.png ranked_win.png
  changed_game.py ../shared/game video scenario.json -o changed.mp4 --fps 4 --truth truth.json
"""
import os
import sys

NOTO = "/usr/share/fonts/truetype/noto"  # Debian's fonts-noto-core


def changed(sim):
    """Turns the sim module's drawing into the changed game's."""
    for font in ("NotoSansDisplay-Bold.ttf", "NotoSans-Bold.ttf", "NotoSans-Regular.ttf"):
        if not os.path.isfile(os.path.join(NOTO, font)):
            sys.exit("changed_game.py: %s is missing (Debian package fonts-noto-core)" % os.path.join(NOTO, font))
    # Names, the ranked and fight-money captions, the numbers and every other condensed text;
    # the PC rendering of the bonus line. The VS logo keeps its lettering.
    sim.COND_BOLD = os.path.join(NOTO, "NotoSansDisplay-Bold.ttf")
    sim.SANS = os.path.join(NOTO, "NotoSans-Regular.ttf")
    # The HUD captions in Noto Sans Bold, a little narrower than they were.
    caption = os.path.join(NOTO, "NotoSans-Bold.ttf")
    sim.Game.caption_text = lambda self, txt: self.text(txt, caption, 16, fill=(236, 226, 190), hscale=0.61)
    L = sim.LAYOUT
    L["caption_left_cx"] += 5       # HUD captions: 5 px inwards and 2 px lower
    L["caption_right_cx"] -= 4
    L["caption_cy"] += 2
    L["rank_caption_x"] += 4        # RANK POINTS / BASE POINTS: 4 px right, 2 px lower
    L["rank_caption_caps"] = tuple(y + 2 for y in L["rank_caption_caps"])
    L["name_left_x"] += 3           # names: 3 px inwards, 1 px lower
    L["name_right_x1"] -= 3
    L["name_top"] += 1
    L["total_x"] += 4               # the fight-money panel's TOTAL frame and bonus line
    L["bonus_dy"] += 2


def main(argv):
    if len(argv) < 2:
        sys.exit(__doc__)
    sys.dont_write_bytecode = True  # GAME_DIR may be read-only
    sys.path.insert(0, os.path.abspath(argv[0]))
    import sim
    changed(sim)
    if argv[1] == "screens-of" and len(argv) > 3:
        screens_of(sim, argv[2], argv[3:])
    else:
        sim.main(argv[1:])


def screens_of(sim, outdir, files):
    """Draws the named files of the standard screenshot set into outdir."""
    os.makedirs(outdir, exist_ok=True)
    standard, game = sim.standard_screens(), sim.Game()
    for f in files:
        if f not in standard:
            sys.exit("changed_game.py: %s is not a file of the standard screenshot set" % f)
        kind, kw = standard[f]
        game.render(kind, **kw).save(os.path.join(outdir, f))


if __name__ == "__main__":
    main(sys.argv[1:])
