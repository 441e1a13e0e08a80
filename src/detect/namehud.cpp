#include "detect/namehud.hpp"

#include <algorithm>
#include <vector>

namespace pelorin::detect {

namespace {

struct Cand {
    double s;
    int i;
    int x;
};

}  // namespace

NameRead readNameIn(const Frame& frame, int x0, int x1) { return readNameIn(frame, x0, x1, Refs().names); }

NameRead readNameIn(const Frame& frame, int x0, int x1, std::span<const NameTmpl> names) {
    const int c = x1 - x0;
    const std::vector<double> W = frame.whiteRows(x0, x1, kStripY0, kStripY0 + kStripRows);
    std::vector<double> vert(W.size()), horiz(W.size()), diag(W.size());
    for (int i = 0; i < kStripRows; ++i) {
        const int i2 = std::min(i + 1, kStripRows - 1);
        for (int j = 0; j < c; ++j) {
            const int j2 = std::min(j + 1, c - 1);
            const double a = W[i * c + j], b = W[i2 * c + j], h = W[i * c + j2], d = W[i2 * c + j2];
            vert[i * c + j] = (a + b) * 0.5;
            horiz[i * c + j] = (a + h) * 0.5;
            diag[i * c + j] = (a + h + b + d) * 0.25;
        }
    }
    const double* images[] = {W.data(), vert.data(), horiz.data(), diag.data()};

    std::vector<NccHit> table(names.size());
    std::vector<bool> has(names.size(), false);
    double f = -2;
    std::vector<Cand> cands;
    for (int g : {0, -4, 4}) {
        cands.clear();
        const double* band = W.data() + std::size_t(g + 7) * c;
        for (std::size_t k = 0; k < names.size(); ++k) {
            const Tmpl& t = names[k].t;
            if (t.w > c) continue;
            NccHit h = nccBest(band, c, 0, 0, c, 18, t);
            cands.push_back({h.score, int(k), h.x});
        }
        std::stable_sort(cands.begin(), cands.end(), [](const Cand& a, const Cand& b) { return a.s > b.s; });
        const std::size_t n = std::min<std::size_t>(6, cands.size());
        for (std::size_t k = 0; k < n; ++k) {
            const Cand& cd = cands[k];
            const Tmpl& t = names[cd.i].t;
            const int w = int(t.w);
            for (const double* img : images) {
                NccHit h = nccBest(img, c, std::max(cd.x - 3, 0), std::max(g + 4, 0), std::min(cd.x + w + 3, c),
                                   std::min(g + 28, kStripRows), t);
                if (!has[cd.i] || h.score > table[cd.i].score) {
                    table[cd.i] = h;
                    has[cd.i] = true;
                }
            }
            f = std::max(f, table[cd.i].score);
        }
        if (f >= 0.93) break;
    }

    NameRead out;
    int chosen = -1;
    for (std::size_t k = 0; k < names.size(); ++k) {
        if (!has[k] || table[k].score < f - 0.04) continue;
        if (chosen < 0 || names[k].t.w > names[chosen].t.w) chosen = int(k);
    }
    if (chosen < 0) return out;
    out.name = names[chosen].Name;
    out.idx = chosen;
    out.x = table[chosen].x;
    out.score = table[chosen].score;
    return out;
}

NamePair Names(const Frame& frame) {
    NameRead l = readNameIn(frame, kLeftX0, kLeftX1);
    NameRead r = readNameIn(frame, kRightX0, kRightX1);
    return {l.name, r.name, l.score, r.score};
}

double NameHUD::lockedScore(const Frame& frame) const {
    const auto& names = Refs().names;
    double best = 1;
    for (int side = 0; side < 2; ++side) {
        const NameLock& lk = lock[side];
        if (!lk.ok) continue;
        const int x0 = side == 0 ? kLeftX0 : kRightX0;
        const int x1 = side == 0 ? kLeftX1 : kRightX1;
        const int c = x1 - x0;
        const Tmpl& t = names[lk.idx].t;
        const std::vector<double> W = frame.whiteRows(x0, x1, kStripY0, kStripY0 + kStripRows);
        const double s = nccMax(W.data(), c, std::max(int(lk.x) - 3, 0), 0, std::min(int(lk.x + t.w) + 3, c),
                                kStripRows, t);
        best = std::min(best, s);
    }
    return best;
}

bool NameHUD::found(const Frame& frame, double t) {
    // A lock found with another set of names is found again.
    if (locked && lockedIn != &Refs()) locked = false;
    if (locked && lockedScore(frame) >= 0.75) return true;
    if (fullDone && t - fullAt < 1) return false;
    fullAt = t;
    fullDone = true;
    std::array<NameLock, 2> fresh{};
    bool any = false;
    const int bounds[2][2] = {{kLeftX0, kLeftX1}, {kRightX0, kRightX1}};
    for (int side = 0; side < 2; ++side) {
        NameRead r = readNameIn(frame, bounds[side][0], bounds[side][1]);
        if (r.score >= 0.78) {
            fresh[side] = {true, r.idx, r.x};
            any = true;
        }
    }
    if (!any) return false;
    lock = fresh;
    locked = true;
    lockedIn = &Refs();
    return true;
}

void NameHUD::Apply(const Frame& frame, Features& f, double t) {
    if (t < lastT) *this = NameHUD{};
    lastT = t;
    if (f.Label()) {
        if (++labelRun >= 8) {
            labelAt = t;
            labelSeen = true;
            hudFrames = 0;
        }
        return;
    }
    labelRun = 0;
    if (labelSeen && t - labelAt < 600) return;
    if (f.IsVS()) {
        locked = false;
        return;
    }
    if (f.IsEnd() || f.Money > 0.6 || f.Rank > 0.6) return;
    if (!found(frame, t)) return;
    f.ByName = true;
    f.Practice = practiceScore(frame);
    if (f.HUD()) {
        frame.markers(f);
        ++hudFrames;
    }
}

}  // namespace pelorin::detect
