#include "detect/tracker.hpp"

#include <algorithm>

#include "detect/namehud.hpp"

namespace pelorin::detect {

double Tracker::medianStep(const std::vector<double>& times) {
    std::vector<double> d;
    for (std::size_t i = 1; i < times.size(); ++i)
        if (times[i] - times[i - 1] > 0) d.push_back(times[i] - times[i - 1]);
    if (times.size() < 2 || d.empty()) return 0;
    std::sort(d.begin(), d.end());
    return std::min(d[d.size() / 2], 1.0);
}

std::string Tracker::topVote(const std::map<std::string, std::int64_t>& votes, std::int64_t tries) {
    const std::string* best = nullptr;
    std::int64_t n = 0;
    for (const auto& [name, count] : votes)
        if (!best || count > n) {
            best = &name;
            n = count;
        }
    if (!best || n < 2 || double(n) < 0.3 * double(tries)) return {};
    return *best;
}

bool Tracker::InMatch() const {
    return hasSeg_ && !resActive_ && !hudFrames_.empty() && lastT_ - lastHUD_ <= IdleSec;
}

void Tracker::AddNames(const std::string& left, const std::string& right, double leftScore, double rightScore) {
    ++nameTries_;
    if (leftScore >= kVoteScore) ++meVotes_[left];
    if (rightScore >= kVoteScore) ++oppVotes_[right];
}

bool Tracker::nameOnly() const { return nameFrames_ > 0 && nameFrames_ > 4 * labelFrames_; }

bool Tracker::plausibleRounds() const {
    for (std::size_t i = 1; i < events_.size(); ++i)
        if (events_[i].At - events_[i - 1].At < 8) return false;
    return true;
}

void Tracker::reset(bool rematch, double start) {
    segStart_ = start;
    segRematch_ = rematch;
    hasSeg_ = true;
    events_.clear();
    hudFrames_.clear();
    roundStarts_.clear();
    recent_.clear();
    prevL_ = prevR_ = 0;
    runN_ = 0;
    meVotes_.clear();
    oppVotes_.clear();
    nameTries_ = 0;
    decided_ = awaitStart_ = gapSeen_ = false;
    labelFrames_ = nameFrames_ = 0;
    gapFrom_ = gapTo_ = 0;
    reads_ = drops_ = 0;
}

void Tracker::restart(double start, double t1) {
    const std::int64_t label = labelFrames_, name = nameFrames_;
    reset(true, start);
    hudFrames_ = {t1};
    roundStarts_ = {t1};
    runL_ = runR_ = 0;
    runN_ = 3;
    if (label >= name) {
        labelFrames_ = 1;
    } else {
        nameFrames_ = 1;
    }
}

void Tracker::Add(double t, const Features& f) {
    lastT_ = t;
    versusScreen(t, f);
    moneyScreen(t, f);
    resultScreen(t, f);
    hudFrame(t, f);
    withoutResult(t);
}

// Versus screen: only its end matters.
void Tracker::versusScreen(double t, const Features& f) {
    if (f.IsVS()) {
        vsActive_ = true;
        vsLast_ = t;
    } else if (vsActive_ && t - vsLast_ > GapSec) {
        vsActive_ = false;
        const double s = vsLast_ + 0.5;
        if (!hasSeg_ || s > segStart_) {
            if (decided_) {
                flushDecided(decidedAt_ + ResultDelaySec);
            } else {
                flushNamed(lastHUD_);
            }
            reset(false, s);
        }
    }
}

// Fight-money run.
void Tracker::moneyScreen(double t, const Features& f) {
    if (f.IsMoney()) {
        if (moneyRun_ > 0 && t - moneyLast_ <= MoneyGapSec) {
            ++moneyRun_;
        } else {
            moneyRun_ = 1;
            moneyFirst_ = t;
        }
        moneyLast_ = t;
    } else {
        moneyRun_ = 0;
    }
}

// Result screen, or a fight-money run in its place.
void Tracker::resultScreen(double t, const Features& f) {
    if (f.IsResult() || moneyRun_ >= 2) {
        if (!resActive_) {
            const double start = f.IsResult() ? t : moneyFirst_;
            decided_ = false;
            resActive_ = true;
            resFirst_ = start;
            resRanked_ = resLine_ = resWinBonus_ = false;
            blueSum_ = 0;
            blueN_ = 0;
            emitted_ = false;
            pending_ = build(start);
        }
        if (f.IsResult()) resRanked_ = true;
        if (f.BonusLine) {
            resLine_ = true;
            if (f.IsWinBonus()) resWinBonus_ = true;
        }
        resLast_ = t;
        if (f.Blue >= 0) {
            blueSum_ += f.Blue;
            ++blueN_;
        }
        if (!emitted_ && t - resFirst_ >= EmitAfter) emit();
    } else if (resActive_ && t - resLast_ > GapSec) {
        resActive_ = false;
        if (!emitted_) emit();
        resRanked_ = resLine_ = resWinBonus_ = false;
        reset(true, resLast_ + 0.5);
    }
}

// HUD frame.
void Tracker::hudFrame(double t, const Features& f) {
    if (f.HUD() && !resActive_) {
        if (!hasSeg_) reset(false, t);
        if (hudFrames_.empty()) {
            roundStarts_.push_back(t);
        } else if (awaitStart_) {
            const double since = t - lastEvt_;
            if (gapSeen_ && since > 1.5 && since < 7) {
                roundStarts_.push_back(t);
                awaitStart_ = false;
            } else if (since >= 7) {
                roundStarts_.push_back(lastEvt_ + RoundStartSec);
                awaitStart_ = false;
            }
        }
        if (!hudFrames_.empty() && t - lastHUD_ > 10) {
            gapFrom_ = lastHUD_;
            gapTo_ = t;
        }
        if (f.ByName) {
            ++nameFrames_;
        } else {
            ++labelFrames_;
        }
        lastHUD_ = t;
        hudFrames_.push_back(t);
        if (!f.Flash) addReading(f.L, f.R, t);
    } else if (!resActive_ && awaitStart_ && t - lastEvt_ > 1) {
        gapSeen_ = true;
    }
}

// The match ends without a result screen.
void Tracker::withoutResult(double t) {
    // Decided, but the result screen never came.
    if (decided_ && !resActive_ && t - decidedAt_ > 30 && t - lastHUD_ > 10) {
        flushDecided(decidedAt_ + ResultDelaySec);
        reset(true, t);
        hasSeg_ = false;
    }
    // Names mode: the HUD has gone.
    if (hasSeg_ && !resActive_ && !hudFrames_.empty() && t - lastHUD_ > NameEndSec) {
        if (flushNamed(lastHUD_)) reset(true, t);
    }
    // Nothing decided and the HUD long gone.
    if (hasSeg_ && !resActive_ && !decided_ && !hudFrames_.empty() && t - lastHUD_ > ForgetSec) {
        reset(false, t);
        hasSeg_ = false;
    }
}

void Tracker::addReading(std::int64_t l, std::int64_t r, double t) {
    ++reads_;
    if (l < prevL_ || r < prevR_) ++drops_;
    if (recent_.size() >= 24) recent_.pop_front();
    recent_.push_back({t, l, r});
    if (runN_ > 0 && l == runL_ && r == runR_) {
        ++runN_;
    } else {
        runL_ = l;
        runR_ = r;
        runStart_ = t;
        runN_ = 1;
    }
    const bool stable = runN_ >= 3 && t - runStart_ >= 0.99 * StableSec;

    if (decided_ && stable && l == 0 && r == 0) {
        const double s = runStart_ - 4;
        flushDecided(decidedAt_ + ResultDelaySec);
        restart(s, runStart_);
        return;
    }
    if (stable && l == 0 && r == 0 && !events_.empty() && gapTo_ > 0 && runStart_ >= gapTo_ && nameOnly()) {
        const double from = gapFrom_, to = gapTo_;
        if (flushNamed(from)) {
            restart(std::max(from + ResultDelaySec, to - 12), to);
            return;
        }
    }
    if (!stable) return;
    if ((l == prevL_ && r == prevR_) || l < prevL_ || r < prevR_) return;
    for (std::int64_t k = prevL_; k < l; ++k) events_.push_back({runStart_, "me"});
    for (std::int64_t k = prevR_; k < r; ++k) events_.push_back({runStart_, "opp"});
    prevL_ = l;
    prevR_ = r;
    lastEvt_ = runStart_;
    awaitStart_ = l < 3 && r < 3;
    gapSeen_ = false;
    if ((l >= 3 || r >= 3) && !decided_) {
        decided_ = true;
        decidedAt_ = runStart_;
    }
}

std::optional<Match> Tracker::build(double x) const {
    if (!hasSeg_) return std::nullopt;
    Match m;
    m.HUDSeconds = hudFrames_.size() >= 2 ? double(hudFrames_.size()) * medianStep(hudFrames_) : 0;
    std::vector<double> starts = roundStarts_;
    if (!starts.empty()) {
        while (starts.size() < events_.size()) starts.push_back(events_[starts.size() - 1].At + RoundStartSec);
        if (!events_.empty() && events_.size() < starts.size()) starts.resize(events_.size());
    }
    m.Start = segStart_;
    m.ResultAt = x;
    m.Rematch = segRematch_;
    m.Rounds = events_;
    m.RoundStarts = std::move(starts);
    m.MeRounds = prevL_;
    m.OppRounds = prevR_;
    m.MyChar = topVote(meVotes_, nameTries_);
    m.OppChar = topVote(oppVotes_, nameTries_);
    return m;
}

void Tracker::emit() {
    emitted_ = true;
    if (!pending_ || pending_->HUDSeconds < MinHUDSec) return;
    Match m = *pending_;
    m.Ranked = resRanked_;
    if (blueN_ >= 1) {
        m.ColourKnown = true;
        m.Win = blueSum_ / double(blueN_) <= 0.35;
    } else if (resLine_) {
        m.ColourKnown = true;
        m.Win = resWinBonus_;
    } else if (m.MeRounds != m.OppRounds) {
        m.Win = m.MeRounds > m.OppRounds;
    } else if (!m.Rounds.empty()) {
        m.Win = m.Rounds.back().Winner == "me";
    }
    if (!m.Ranked && m.MeRounds <= 2 && m.OppRounds <= 2) {
        if (m.Win && m.OppRounds >= m.MeRounds) m.MeRounds = m.OppRounds + 1;
        if (!m.Win && m.MeRounds >= m.OppRounds) m.OppRounds = m.MeRounds + 1;
    } else {
        if (m.Win && m.MeRounds < 3) m.MeRounds = 3;
        if (!m.Win && m.OppRounds < 3) m.OppRounds = 3;
    }
    if (OnMatch) OnMatch(m);
}

void Tracker::flushDecided(double x) {
    if (decided_ && events_.size() >= 3 && plausibleRounds()) {
        pending_ = build(x);
        blueSum_ = 0;
        blueN_ = 0;
        emit();
    }
    decided_ = false;
}

bool Tracker::flushNamed(double x) {
    if (!hasSeg_ || decided_ || !nameOnly() || events_.empty() || reads_ < 8 * drops_ || !plausibleRounds())
        return false;
    const double c = events_.back().At;
    std::int64_t d = 0;
    for (double h : hudFrames_)
        if (h > c + 5 && h <= x) ++d;
    const double m = medianStep(hudFrames_);
    std::int64_t L = prevL_, R = prevR_;
    auto tieBreak = [&] {
        std::int64_t g = 0, h = 0;
        for (const Reading& rd : recent_) {
            if (!(rd.t > x - 4 && rd.t <= x)) continue;
            if (rd.l > L && rd.r <= R) ++g;
            if (rd.r > R && rd.l <= L) ++h;
        }
        if (g >= 2 && g > 2 * h) {
            ++L;
        } else if (h >= 2 && h > 2 * g) {
            ++R;
        } else if (events_.back().Winner == "me") {
            ++L;
        } else {
            ++R;
        }
    };
    if (double(d) * m >= 6) {
        if (L > R) {
            ++L;
        } else if (R > L) {
            ++R;
        } else {
            tieBreak();
        }
    } else if (L == R) {
        tieBreak();
    }
    if (std::max(L, R) < 2) return false;
    std::optional<Match> built = build(x + ResultDelaySec);
    if (!built) return false;
    built->MeRounds = L;
    built->OppRounds = R;
    pending_ = std::move(built);
    resRanked_ = resLine_ = resWinBonus_ = false;
    blueSum_ = 0;
    blueN_ = 0;
    emit();
    pending_.reset();
    return true;
}

}  // namespace pelorin::detect
