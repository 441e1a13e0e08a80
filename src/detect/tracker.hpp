#pragma once
// Turns per-frame measurements into finished matches: versus screen, HUD with round markers,
// result screens, and the fallbacks for matches without a recognised result screen.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "detect/features.hpp"

namespace pelorin::detect {

struct RoundEvent {
    double At = 0;
    std::string Winner;  // "me" or "opp"

    bool operator==(const RoundEvent&) const = default;
};

struct Match {
    double Start = 0;
    double ResultAt = 0;
    bool Rematch = false;
    bool Win = false;
    std::int64_t MeRounds = 0;
    std::int64_t OppRounds = 0;
    std::vector<RoundEvent> Rounds;
    std::vector<double> RoundStarts;
    std::string MyChar;
    std::string OppChar;
    double HUDSeconds = 0;
    bool ColourKnown = false;
    bool Ranked = false;

    bool operator==(const Match&) const = default;
};

void to_json(nlohmann::json& j, const RoundEvent& e);
void from_json(const nlohmann::json& j, RoundEvent& e);
void to_json(nlohmann::json& j, const Match& m);
void from_json(const nlohmann::json& j, Match& m);
// A match from its JSON object; an error for a malformed one.
base::Result<Match> MatchFromJSON(const nlohmann::json& j);

class Tracker {
public:
    double GapSec = 2;
    // Fight-money frames at most this far apart are one run.
    static constexpr double MoneyGapSec = 0.6;
    // How long after the deciding round, or after the HUD's last frame for a match read by names,
    // the result screen comes: a match that ends without one is given this result time, and the
    // next match starts no earlier.
    static constexpr double ResultDelaySec = 6;
    // How long after a round's deciding moment the next round's fight starts, when its start was
    // not seen.
    static constexpr double RoundStartSec = 3.9;
    double StableSec = 0.9;
    double MinHUDSec = 20;
    double EmitAfter = 3;
    double IdleSec = 20;
    double ForgetSec = 60;
    double NameEndSec = 20;
    std::function<void(Match)> OnMatch;

    void Add(double t, const Features& f);
    void AddNames(const std::string& left, const std::string& right, double leftScore, double rightScore);
    bool InMatch() const;

    static double medianStep(const std::vector<double>& times);
    static std::string topVote(const std::map<std::string, std::int64_t>& votes, std::int64_t tries);

private:
    struct Reading {
        double t;
        std::int64_t l, r;
    };

    // One step per screen Add handles, in this order.
    void versusScreen(double t, const Features& f);
    void moneyScreen(double t, const Features& f);
    void resultScreen(double t, const Features& f);
    void hudFrame(double t, const Features& f);
    void withoutResult(double t);

    void addReading(std::int64_t l, std::int64_t r, double t);
    void reset(bool rematch, double start);
    void restart(double start, double t1);
    void flushDecided(double x);
    bool flushNamed(double x);
    std::optional<Match> build(double x) const;
    void emit();
    bool nameOnly() const;
    bool plausibleRounds() const;

    double lastT_ = 0;
    bool vsActive_ = false;
    double vsLast_ = 0;
    bool resActive_ = false;
    double resFirst_ = 0, resLast_ = 0;
    bool resRanked_ = false, resLine_ = false, resWinBonus_ = false;
    std::int64_t moneyRun_ = 0;
    double moneyFirst_ = 0, moneyLast_ = 0;
    double segStart_ = 0;
    bool segRematch_ = false;
    bool hasSeg_ = false;
    double blueSum_ = 0;
    std::int64_t blueN_ = 0;
    bool emitted_ = false;
    std::optional<Match> pending_;
    std::int64_t runL_ = 0, runR_ = 0;
    double runStart_ = 0;
    std::int64_t runN_ = 0;
    std::int64_t prevL_ = 0, prevR_ = 0;
    std::vector<RoundEvent> events_;
    std::vector<double> hudFrames_;
    std::vector<double> roundStarts_;
    double lastHUD_ = 0;
    std::map<std::string, std::int64_t> meVotes_, oppVotes_;
    std::int64_t nameTries_ = 0;
    bool decided_ = false;
    double decidedAt_ = 0;
    bool awaitStart_ = false;
    bool gapSeen_ = false;
    double lastEvt_ = 0;
    std::int64_t labelFrames_ = 0, nameFrames_ = 0;
    double gapFrom_ = 0, gapTo_ = 0;
    std::int64_t reads_ = 0, drops_ = 0;
    std::deque<Reading> recent_;
};

}  // namespace pelorin::detect
