#include "detect/teach.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <iterator>
#include <map>

#include <nlohmann/json.hpp>

#include "base/read_file.hpp"
#include "detect/namehud.hpp"

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#define STBI_WRITE_NO_STDIO
#include <stb/stb_image_write.h>

namespace fs = std::filesystem;

namespace pelorin::detect {

namespace {

// The image a frame is said to show must resemble the current one at least this much; a changed
// font or a caption moved by a few pixels stays well above it, another screen stays below.
constexpr double kMinLikeness = 0.58;
// Names, on whiteness, are sharper: another rendering of the same name may score below 0.6, another name ~0.4.
constexpr double kMinNameLikeness = 0.5;
// Whiteness from which a column of a name strip counts as ink, and the widest gap inside a name.
constexpr double kInk = 100;
constexpr int kWordGap = 7;
constexpr double kTotalSeen = 0.6;  // detection looks for the coin and WIN BONUS from this TOTAL score on
// TEKKEN PROWESS prints about 15 % wider than TEKKEN POWER in any font: HUD captions whose ink
// widths differ by this much tell the two apart.
constexpr double kProwessWider = 1.08;

constexpr std::string_view kScreenNames[] = {"vs", "hud", "practice-light", "practice-dark", "ranked", "money",
                                             "money-pc", "names"};

const RefFile& refFile(std::string_view file) {
    auto files = refFiles();
    return *std::find_if(files.begin(), files.end(), [&](const RefFile& f) { return file == f.file; });
}

Tmpl crop(const std::vector<double>& img, int imgW, int x, int y, int w, int h) {
    Tmpl t{w, h, std::vector<double>(std::size_t(w) * h)};
    for (int r = 0; r < h; ++r)
        std::copy_n(img.begin() + std::ptrdiff_t(std::size_t(y + r) * imgW + x), w,
                    t.px.begin() + std::ptrdiff_t(std::size_t(r) * w));
    return t;
}

std::string scoreText(double s) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%.2f", s);
    return buf;
}

struct Frames {
    std::span<const Shot> shots;
    std::vector<std::vector<double>> grey;
};

class Teacher {
public:
    Teacher(std::span<const Shot> shots, const References& base) : base_(base) {
        frames_.shots = shots;
        for (const Shot& s : shots) frames_.grey.push_back(Frame{s.rgb}.gray640());
    }

    base::Status cutAll() {
        sortCaptions();
        bool money = false;
        for (const Shot& s : frames_.shots) money = money || s.screen == Screen::Money;
        for (std::size_t i = 0; i < frames_.shots.size(); ++i) {
            const Shot& s = frames_.shots[i];
            base::Status st;
            switch (s.screen) {
            case Screen::Versus: st = cut(i, "vs.png"); break;
            case Screen::Ranked: st = cut(i, "rankpts.png"); break;
            case Screen::PracticeLight:
            case Screen::PracticeDark: st = cutShown(i, "infinity.png", "infinity_dark.png"); break;
            case Screen::Money: st = cutMoney(i, "winbonus.png"); break;
            case Screen::MoneyPC: st = money ? cut(i, "winbonus_pc.png") : cutMoney(i, "winbonus_pc.png"); break;
            case Screen::Hud: st = cutHud(i); break;
            case Screen::Names: st = cutNames(i); break;
            }
            if (!st) return st;
        }
        return {};
    }

    Lesson check() {
        const References set = withLesson(base_, lesson_);
        for (std::size_t k = 0; k < lesson_.images.size(); ++k) {
            Taught& t = lesson_.images[k];
            if (t.file.rfind("names/", 0) == 0) continue;
            const RefFile& f = refFile(t.file);
            for (std::size_t i = 0; i < frames_.shots.size(); ++i) {
                const Shot& s = frames_.shots[i];
                if (s.screen == Screen::Names) continue;  // a strip of a HUD on black: no whole screen
                const double score = refScore(set, f, frames_.grey[i]);
                if (i == shotOf_[k]) {
                    t.own = score;
                } else if (!(f.screens & bit(s.screen)) && looked(set, f, frames_.grey[i]) && score > t.other) {
                    t.other = score;
                    t.otherFrom = s.label;
                }
            }
            if (!(t.own > f.threshold)) {
                t.problem = "scores only " + scoreText(t.own) + " on its own frame " + t.from;
                t.why = Taught::Why::Weak;
            } else if (t.other > f.threshold) {
                t.problem = "also fires on " + t.otherFrom + " (" + scoreText(t.other) + "), a frame of another screen";
                t.why = Taught::Why::FiresElsewhere;
            }
        }
        checkNames(set);
        return lesson_;
    }

    // Why cutAll failed.
    const TeachRefusal& refusal() const { return refusal_; }

private:
    // Whether detection searches f at all on this frame: the coin and WIN BONUS only next to TOTAL.
    static bool looked(const References& set, const RefFile& f, const std::vector<double>& grey) {
        return f.place == Place::Fixed || refScore(set, refFile("total.png"), grey) >= kTotalSeen;
    }

    void add(std::string file, Tmpl image, std::size_t shot) {
        auto same = std::find_if(lesson_.images.begin(), lesson_.images.end(),
                                 [&](const Taught& t) { return t.file == file; });
        if (same != lesson_.images.end()) return;  // the first frame that gives an image teaches it
        Taught t;
        t.file = std::move(file);
        t.image = std::move(image);
        t.from = frames_.shots[shot].label;
        lesson_.images.push_back(std::move(t));
        shotOf_.push_back(shot);
    }

    base::Error refuse(TeachRefusal r) {
        refusal_ = std::move(r);
        return base::fail(base::ErrorKind::Refused, describe(refusal_));
    }

    base::Error notShown(std::size_t shot, std::string_view file, double score) {
        const Shot& s = frames_.shots[shot];
        TeachRefusal r{TeachRefusal::Why::NotShown, s.label, s.screen};
        r.file = file;
        r.score = score;
        return refuse(std::move(r));
    }

    // A refusal about the name on one side of shot.
    TeachRefusal aboutName(TeachRefusal::Why why, std::size_t shot, const std::string& name, int x0) const {
        const Shot& s = frames_.shots[shot];
        TeachRefusal r{why, s.label, s.screen};
        r.name = name;
        r.side = x0 == kLeftX0 ? 0 : 1;
        return r;
    }

    // f cut where base's image fits best in its region; for the coin and WIN BONUS, next to TOTAL.
    base::Status cut(std::size_t shot, std::string_view file) {
        const RefFile& f = refFile(file);
        const std::vector<double>& g = frames_.grey[shot];
        const Tmpl& t = base_.*f.member;
        int x0 = f.x0, y0 = f.y0, x1 = f.x1, y1 = f.y1;
        if (f.place != Place::Fixed) {
            NccHit total = nccBest(g.data(), kGreyW, 5, 15, 70, 175, base_.total);
            if (f.place == Place::Coin) {
                x0 = total.x + 60, y0 = std::max(total.y - 8, 0), x1 = total.x + 120, y1 = total.y + int(base_.total.h) + 8;
            } else {
                x0 = std::max(total.x - 3, 0), y0 = total.y + 14, x1 = std::min(total.x + int(t.w) + 3, kGreyW);
                y1 = std::min(total.y + int(t.h) + 22, kGreyH);
            }
        }
        NccHit hit = nccBest(g.data(), kGreyW, x0, y0, x1, y1, t);
        if (hit.score < kMinLikeness) return notShown(shot, file, hit.score);
        add(f.file, crop(g, kGreyW, hit.x, hit.y, int(t.w), int(t.h)), shot);
        return {};
    }

    base::Status cutMoney(std::size_t shot, std::string_view bonus) {
        for (std::string_view file : {std::string_view("total.png"), std::string_view("coin.png"), bonus})
            if (auto st = cut(shot, file); !st) return st;
        return {};
    }

    // Of two renderings of one element, the one the frame shows (the caption POWER or PROWESS; the
    // light or the dark infinity sign, which depends on the stage).
    base::Status cutShown(std::size_t shot, const char* a, const char* b) {
        const std::vector<double>& g = frames_.grey[shot];
        return cut(shot, refScore(base_, refFile(a), g) >= refScore(base_, refFile(b), g) ? a : b);
    }

    // The caption's ink width on one side of a HUD frame: the span of the columns that are brighter
    // than halfway between the darkest and the brightest, in the rows where base's caption fits best.
    int captionInk(std::size_t shot, const char* power, const char* prowess) const {
        const std::vector<double>& g = frames_.grey[shot];
        const RefFile& f = refFile(power);
        NccHit a = nccBest(g.data(), kGreyW, f.x0, f.y0, f.x1, f.y1, base_.*f.member);
        const RefFile& p = refFile(prowess);
        NccHit b = nccBest(g.data(), kGreyW, p.x0, p.y0, p.x1, p.y1, base_.*p.member);
        const NccHit& at = a.score >= b.score ? a : b;
        const int rows = int((base_.*f.member).h);
        std::vector<double> top(std::size_t(f.x1 - f.x0), 0);
        for (int x = f.x0; x < f.x1; ++x)
            for (int y = at.y; y < std::min(at.y + rows, kGreyH); ++y)
                top[std::size_t(x - f.x0)] = std::max(top[std::size_t(x - f.x0)], g[std::size_t(y) * kGreyW + x]);
        const auto [lo, hi] = std::minmax_element(top.begin(), top.end());
        const double half = (*lo + *hi) / 2;
        int first = -1, last = -1;
        for (int i = 0; i < int(top.size()); ++i)
            if (top[std::size_t(i)] > half) {
                if (first < 0) first = i;
                last = i;
            }
        return first < 0 ? 0 : last - first + 1;
    }

    // Which caption each HUD frame shows on each side, when the frames show both kinds: the wider
    // ink is PROWESS. With one kind only, cutShown decides by the current images' scores.
    void sortCaptions() {
        std::vector<int> widths;
        for (std::size_t i = 0; i < frames_.shots.size(); ++i) {
            if (frames_.shots[i].screen != Screen::Hud) continue;
            ink_[i] = {captionInk(i, "tp_left.png", "tp_left_prowess.png"),
                       captionInk(i, "tp_right.png", "tp_right_prowess.png")};
            for (int w : ink_[i]) if (w > 0) widths.push_back(w);
        }
        if (widths.empty()) return;
        const auto [lo, hi] = std::minmax_element(widths.begin(), widths.end());
        if (*hi < *lo * kProwessWider) return;
        narrow_ = *lo, wide_ = *hi;
    }

    base::Status cutCaption(std::size_t shot, int side, const char* power, const char* prowess) {
        auto ink = ink_.find(shot);
        if (wide_ == 0 || ink == ink_.end() || ink->second[std::size_t(side)] == 0) return cutShown(shot, power, prowess);
        const int w = ink->second[std::size_t(side)];
        return cut(shot, w - narrow_ > wide_ - w ? prowess : power);
    }

    base::Status cutHud(std::size_t shot) {
        if (auto st = cutCaption(shot, 0, "tp_left.png", "tp_left_prowess.png"); !st) return st;
        if (auto st = cutCaption(shot, 1, "tp_right.png", "tp_right_prowess.png"); !st) return st;
        const Shot& s = frames_.shots[shot];
        if (auto st = cutName(shot, s.left, kLeftX0, kLeftX1); !st) return st;
        return cutName(shot, s.right, kRightX0, kRightX1);
    }

    // The names given on a frame of name strips only.
    base::Status cutNames(std::size_t shot) {
        const Shot& s = frames_.shots[shot];
        if (!s.left.empty())
            if (auto st = cutName(shot, s.left, kLeftX0, kLeftX1); !st) return st;
        if (!s.right.empty()) return cutName(shot, s.right, kRightX0, kRightX1);
        return {};
    }

    // The name's own ink width in the whiteness strip, at the rows where base's rendering fits best.
    base::Status cutName(std::size_t shot, const std::string& name, int x0, int x1) {
        const Shot& s = frames_.shots[shot];
        const Frame frame{s.rgb};
        const int c = x1 - x0;
        const std::vector<double> W = frame.whiteRows(x0, x1, kStripY0, kStripY0 + kStripRows);
        NccHit best;
        int bestW = 0;
        for (const NameTmpl& n : base_.names) {
            if (n.Name != name || n.t.w > c) continue;
            NccHit h = nccBest(W.data(), c, 0, 0, c, kStripRows, n.t);
            if (h.score > best.score) best = h, bestW = int(n.t.w);
        }
        if (best.score < kMinNameLikeness) {
            TeachRefusal r = aboutName(TeachRefusal::Why::NameUnlike, shot, name, x0);
            r.score = best.score;
            return refuse(std::move(r));
        }
        const int y = std::min(best.y, kStripRows - kNameH);
        std::vector<bool> ink(std::size_t(c), false);
        for (int r = y; r < y + kNameH; ++r)
            for (int j = 0; j < c; ++j) ink[std::size_t(j)] = ink[std::size_t(j)] || W[std::size_t(r) * c + j] > kInk;
        int lo = -1, hi = -1;
        for (int j = best.x; j < best.x + bestW; ++j)
            if (ink[std::size_t(j)]) {
                if (lo < 0) lo = j;
                hi = j;
            }
        if (lo < 0) return refuse(aboutName(TeachRefusal::Why::NameMissing, shot, name, x0));
        for (bool grew = true; grew;) {
            grew = false;
            for (int j = hi + 1; j <= std::min(hi + kWordGap, c - 1); ++j)
                if (ink[std::size_t(j)]) hi = j, grew = true;
            for (int j = lo - 1; j >= std::max(lo - kWordGap, 0); --j)
                if (ink[std::size_t(j)]) lo = j, grew = true;
        }
        // The outline around the ink belongs to the image.
        lo = std::max(lo - 1, 0);
        hi = std::min(hi + 1, c - 1);
        const int w = hi - lo + 1;
        if (w < kNameMinW || w > kNameMaxW) {
            TeachRefusal r = aboutName(TeachRefusal::Why::NameWidth, shot, name, x0);
            r.width = w;
            return refuse(std::move(r));
        }
        Tmpl image = crop(W, c, lo, y, w, kNameH);
        // A further rendering of a name is kept only when the ones taught so far do not read it.
        int k = 0;
        for (const Taught& t : lesson_.images)
            if (t.file.rfind("names/", 0) == 0 && displayName(t.file.substr(6)) == name) ++k;
        if (k > 0) {
            const References set = withLesson(base_, lesson_);
            NameRead r = readNameIn(frame, x0, x1, set.names);
            if (r.name == name && r.score >= kVoteScore) return {};
        }
        add("names/" + nameFile(name, k + 1), std::move(image), shot);
        return {};
    }

    // Every name given must read as itself on its frame with the new images in place.
    void checkNames(const References& set) {
        for (std::size_t i = 0; i < frames_.shots.size(); ++i) {
            const Shot& s = frames_.shots[i];
            if (s.screen != Screen::Hud && s.screen != Screen::Names) continue;
            const Frame frame{s.rgb};
            for (int side = 0; side < 2; ++side) {
                const std::string& name = side == 0 ? s.left : s.right;
                if (name.empty()) continue;
                NameRead r = side == 0 ? readNameIn(frame, kLeftX0, kLeftX1, set.names)
                                       : readNameIn(frame, kRightX0, kRightX1, set.names);
                auto own = std::find_if(lesson_.images.begin(), lesson_.images.end(), [&](const Taught& t) {
                    return t.file.rfind("names/", 0) == 0 && displayName(t.file.substr(6)) == name;
                });
                if (own == lesson_.images.end()) continue;
                if (shotOf_[std::size_t(own - lesson_.images.begin())] == i) own->own = std::max(own->own, r.name == name ? r.score : -1);
                if (r.name == name && r.score >= kVoteScore) continue;
                if (own->problem.empty()) {
                    own->problem = "the " + std::string(side == 0 ? "left" : "right") + " name on " + s.label +
                                   " reads as " + (r.name.empty() ? "no one" : r.name) + " (" + scoreText(r.score) +
                                   ")";
                    own->why = Taught::Why::Misread;
                    own->readAs = r.name;
                }
            }
        }
    }

    const References& base_;
    TeachRefusal refusal_;
    Frames frames_;
    Lesson lesson_;
    std::vector<std::size_t> shotOf_;  // the shot each image of lesson_ was cut from
    std::map<std::size_t, std::array<int, 2>> ink_;  // caption ink widths (left, right) of the HUD shots
    int narrow_ = 0, wide_ = 0;                      // POWER's and PROWESS's, when the shots show both
};

// 8-bit grey PNG of an image, values rounded and clipped to 0..255.
std::string pngOf(const Tmpl& t) {
    std::vector<unsigned char> px(t.px.size());
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<unsigned char>(std::clamp(std::lround(t.px[i]), 0L, 255L));
    std::string out;
    stbi_write_png_to_func(
        [](void* ctx, void* data, int size) { static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), std::size_t(size)); },
        &out, int(t.w), int(t.h), 1, px.data(), int(t.w));
    return out;
}

base::Status writeFile(const fs::path& p, std::string_view data) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(data.data(), std::streamsize(data.size()));
    out.close();
    if (!out) return base::fail(base::ErrorKind::WriteFailed, "cannot write " + p.string());
    return {};
}

base::Error writeFailed(const fs::path& dir, const std::string& why) {
    return base::fail(base::ErrorKind::WriteFailed, "cannot write the reference folder " + dir.string() + ": " + why);
}

}  // namespace

std::string_view screenName(Screen s) { return kScreenNames[int(s)]; }

std::optional<Screen> screenByName(std::string_view name) {
    for (int i = 0; i < int(std::size(kScreenNames)); ++i)
        if (kScreenNames[i] == name) return Screen(i);
    return std::nullopt;
}

std::vector<std::uint8_t> fitFrame(const std::uint8_t* rgb, int w, int h) {
    std::vector<std::uint8_t> out(kFrameBytes, 0);
    if (w == kFrameW && h == kFrameH) {
        std::copy_n(rgb, kFrameBytes, out.begin());
        return out;
    }
    if (w <= 0 || h <= 0) return out;
    const double s = std::min(double(kFrameW) / w, double(kFrameH) / h);
    const int fw = std::max(1, int(std::lround(w * s))), fh = std::max(1, int(std::lround(h * s)));
    const int ox = (kFrameW - fw) / 2, oy = (kFrameH - fh) / 2;
    for (int y = 0; y < fh; ++y) {
        const double sy = std::clamp((y + 0.5) / s - 0.5, 0.0, double(h - 1));
        const int y0 = int(sy), y1 = std::min(y0 + 1, h - 1);
        const double fy = sy - y0;
        for (int x = 0; x < fw; ++x) {
            const double sx = std::clamp((x + 0.5) / s - 0.5, 0.0, double(w - 1));
            const int x0 = int(sx), x1 = std::min(x0 + 1, w - 1);
            const double fx = sx - x0;
            for (int c = 0; c < 3; ++c) {
                auto at = [&](int xx, int yy) { return double(rgb[(std::size_t(yy) * w + xx) * 3 + c]); };
                const double v = (at(x0, y0) * (1 - fx) + at(x1, y0) * fx) * (1 - fy) +
                                 (at(x0, y1) * (1 - fx) + at(x1, y1) * fx) * fy;
                out[(std::size_t(oy + y) * kFrameW + ox + x) * 3 + c] = static_cast<std::uint8_t>(std::lround(v));
            }
        }
    }
    return out;
}

base::Result<std::vector<std::uint8_t>> loadScreenshot(const fs::path& png) {
    auto data = base::readFile(png);
    if (!data) return base::fail(base::ErrorKind::NotFound, data.error().message);
    auto frame = decodeScreenshot({reinterpret_cast<const unsigned char*>(data->data()), data->size()});
    if (!frame) return base::fail(base::ErrorKind::Refused, png.string() + ": " + frame.error().message);
    return frame;
}

base::Result<std::vector<std::uint8_t>> decodeScreenshot(std::span<const unsigned char> picture) {
    auto img = decodeRGB(picture);
    if (!img) return base::fail(base::ErrorKind::Refused, img.error().message);
    return fitFrame(img->rgb.data(), img->w, img->h);
}

bool Lesson::ok() const {
    return std::all_of(images.begin(), images.end(), [](const Taught& t) { return t.problem.empty(); });
}

std::string Lesson::problems() const {
    std::string out;
    for (const Taught& t : images)
        if (!t.problem.empty()) out += t.file + " " + t.problem + "\n";
    return out;
}

std::string describe(const TeachRefusal& r) {
    using Why = TeachRefusal::Why;
    const std::string side = r.side == 0 ? "left" : "right";
    switch (r.why) {
    case Why::None: break;
    case Why::NoShot: return "no frame to teach from";
    case Why::NotAFrame: return r.label + " is not a 1280x720 RGB frame";
    case Why::NoName: return r.label + ": name the character it shows";
    case Why::NotACharacter: return "\"" + r.name + "\" (" + r.label + ") is not a character's name";
    case Why::NotShown:
        return r.label + " does not look like the " + std::string(screenName(r.screen)) + " screen: " + r.file +
               " scores " + scoreText(r.score) + " there";
    case Why::NameUnlike:
        return "the " + side + " name on " + r.label + " does not look like " + r.name + " (score " + scoreText(r.score) + ")";
    case Why::NameMissing: return "no " + side + " name is printed on " + r.label;
    case Why::NameWidth:
        return "the " + side + " name on " + r.label + " is " + std::to_string(r.width) + " pixels wide, not " +
               std::to_string(kNameMinW) + " to " + std::to_string(kNameMaxW);
    }
    return {};
}

base::Result<Lesson> Teach(std::span<const Shot> shots, const References& base, TeachRefusal* refusal) {
    auto refuse = [refusal](TeachRefusal r) {
        if (refusal) *refusal = r;
        return base::fail(base::ErrorKind::Refused, describe(r));
    };
    if (shots.empty()) return refuse({TeachRefusal::Why::NoShot});
    for (const Shot& s : shots) {
        if (s.rgb.size() != kFrameBytes) return refuse({TeachRefusal::Why::NotAFrame, s.label, s.screen});
        if (s.screen != Screen::Hud && s.screen != Screen::Names) continue;
        if (s.screen == Screen::Names && s.left.empty() && s.right.empty())
            return refuse({TeachRefusal::Why::NoName, s.label, s.screen});
        for (int side = 0; side < 2; ++side) {
            const std::string& name = side == 0 ? s.left : s.right;
            if (!isCharacter(name) && !(s.screen == Screen::Names && name.empty())) {
                TeachRefusal r{TeachRefusal::Why::NotACharacter, s.label, s.screen};
                r.name = name;
                r.side = side;
                return refuse(std::move(r));
            }
        }
    }
    Teacher teacher(shots, base);
    if (auto st = teacher.cutAll(); !st) {
        if (refusal) *refusal = teacher.refusal();
        return st.error();
    }
    return teacher.check();
}

References withLesson(const References& base, const Lesson& lesson) {
    References out = base;
    for (const Taught& t : lesson.images) {
        if (t.file.rfind("names/", 0) != 0) {
            out.*refFile(t.file).member = t.image;
            continue;
        }
        const std::string file = t.file.substr(6);
        auto same = std::find_if(out.names.begin(), out.names.end(), [&](const NameTmpl& n) { return n.file == file; });
        if (same != out.names.end()) {
            same->t = t.image;
        } else {
            out.names.push_back({displayName(file), t.image, file});
        }
    }
    std::stable_sort(out.names.begin(), out.names.end(),
                     [](const NameTmpl& a, const NameTmpl& b) { return a.Name < b.Name; });
    return out;
}

base::Status WritePack(const fs::path& dir, const Lesson& lesson, bool keep, const std::string& taught) {
    RecoverPack(dir);
    const fs::path fresh = packSibling(dir, ".new"), old = packSibling(dir, ".old");
    std::error_code ec;
    fs::remove_all(fresh, ec);
    fs::create_directories(fresh / "names", ec);
    if (ec) return writeFailed(dir, ec.message());
    auto give_up = [&](const std::string& why) {
        std::error_code ignored;
        fs::remove_all(fresh, ignored);
        return writeFailed(dir, why);
    };
    if (keep && fs::is_directory(dir, ec)) {
        for (const std::string& rel : packFiles(dir)) {
            fs::copy_file(dir / fs::path(rel), fresh / fs::path(rel), fs::copy_options::overwrite_existing, ec);
            if (ec) return give_up(ec.message());
        }
    }
    for (const Taught& t : lesson.images)
        if (auto st = writeFile(fresh / fs::path(t.file), pngOf(t.image)); !st) return give_up(st.error().message);
    if (auto st = writeFile(fresh / kPackInfoFile, nlohmann::json{{"taught", taught}}.dump() + "\n"); !st)
        return give_up(st.error().message);
    // The swap: the old folder aside, the new one in its place, the old one away.
    fs::remove_all(old, ec);
    const bool had = fs::exists(dir, ec);
    if (had) {
        fs::rename(dir, old, ec);
        if (ec) return give_up(ec.message());
    }
    fs::rename(fresh, dir, ec);
    if (ec) {
        std::error_code ignored;
        if (had) fs::rename(old, dir, ignored);
        return give_up(ec.message());
    }
    fs::remove_all(old, ec);
    return {};
}

}  // namespace pelorin::detect
