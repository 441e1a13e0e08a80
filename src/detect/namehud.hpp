#pragma once
// Reading the characters' names under the health bars, and recognising the HUD by those names
// when the HUD caption is printed in a language the reference images do not cover.
#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "detect/features.hpp"

namespace pelorin::detect {

inline constexpr double kVoteScore = 0.85;  // a name reading counts as a vote from this score on

struct NameRead {
    std::string name;  // empty when nothing fitted
    int idx = -1;      // position in Refs().names
    int x = 0;         // column inside the strip
    double score = -1;
};

inline constexpr int kLeftX0 = 10, kLeftX1 = 200;
inline constexpr int kRightX0 = 1080, kRightX1 = 1260;
inline constexpr int kStripY0 = 50;
inline constexpr int kStripRows = 32;

// The best-fitting name in the strip of columns x0..x1-1, rows 50..81, among names (by default
// the set in use).
NameRead readNameIn(const Frame& frame, int x0, int x1);
NameRead readNameIn(const Frame& frame, int x0, int x1, std::span<const NameTmpl> names);

struct NamePair {
    std::string left, right;
    double leftScore = -1, rightScore = -1;
};
NamePair Names(const Frame& frame);

struct NameLock {
    bool ok = false;
    std::int64_t idx = 0;
    std::int64_t x = 0;
};

// Names mode: one per application, used on the analysis thread only.
struct NameHUD {
    std::array<NameLock, 2> lock{};
    bool locked = false;
    double lastT = 0;
    double fullAt = 0;
    bool fullDone = false;
    std::int64_t labelRun = 0;
    double labelAt = 0;
    bool labelSeen = false;
    std::int64_t hudFrames = 0;
    const References* lockedIn = nullptr;  // the set the locks' positions refer to

    // Completes f (ByName, Practice, L, R, Flash) when the HUD is recognised by the names.
    void Apply(const Frame& frame, Features& f, double t);
    bool InUse() const { return hudFrames >= 40; }

    bool found(const Frame& frame, double t);
    double lockedScore(const Frame& frame) const;
};

}  // namespace pelorin::detect
