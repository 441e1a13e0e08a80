// The capture watchdogs: one beside each recording session, looking every 2 s (and at every wake)
// whether the session should end — the game closed, moved or changed size, a frozen or black
// picture, changed settings once nothing is going on — and warning about pictures that stand still.
#include <algorithm>

#include "core/app.hpp"
#include "core/recording_loop.hpp"
#include "i18n/i18n.hpp"

namespace pelorin::core {

using namespace std::chrono_literals;
using Wall = std::chrono::steady_clock;

namespace {

constexpr auto kResultBusy = 6s;
constexpr auto kJudgeAfter = 10s;     // sessions younger than this are not judged frozen
constexpr auto kNoFrame = 6s;         // game: no frame at all
constexpr auto kStill = 6s;           // game: the same picture, before the match was seen
constexpr double kDark = 12;          // game: a black picture, seconds
constexpr auto kStaleStill = 5s;      // game, during a match: warn
constexpr double kStaleDark = 10;
constexpr auto kCardNoFrame = 8s;     // card: warn
constexpr double kCardDark = 15;
constexpr int kMaxSwitches = 6;
constexpr auto kSoundWait = 30s;      // game: no stream of its sound for this long is said

long long wholeSeconds(Wall::duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// The durations one look judges by.
struct pictureAge {
    Wall::duration noFrame{}, still{}, age{};
    double dark = 0;
};

// The ages at n (appNow on the app clock), called with the application's mutex held.
pictureAge pictureOf(const FrameState& f, const RecordingState& r, Wall::time_point n, double appNow) {
    return {n - f.frameAt, n - f.frameChanged, n - r.since, appNow - f.lastBright};
}

}  // namespace

areaKey areaOf(const capture::Window& w) { return {w.X, w.Y, w.W, w.H, w.MonX, w.MonY, w.MonW, w.MonH}; }

bool App::busy() const {
    std::lock_guard lock(mu);
    const bool resultRecent =
        frames.resultSeen != Wall::time_point{} && seams.recClock() - frames.resultSeen < kResultBusy;
    return frames.inMatch || frames.lastFeat.IsVS() || resultRecent || seams.jobsBusy();
}

void App::watchGame(capture::Window w, capture::Signal stop, base::Channel<std::string>& msg) {
    gameWatch g{w, areaOf(w)};
    watch(stop, msg, [&](bool pending) { return lookGame(g, pending); });
}

void App::watchCard(capture::Signal stop, base::Channel<std::string>& msg) {
    watch(stop, msg, [&](bool pending) { return lookCard(pending); });
}

// Looks at every tick and every wake until a look ends the session (its message goes to msg and
// stop is raised), or the session or the application ends. A wake marks a restart as pending.
void App::watch(const capture::Signal& stop, base::Channel<std::string>& msg,
                const std::function<std::optional<std::string>(bool)>& look) {
    std::stop_source end;
    base::OnCancel onCtx(ctx.token(), [&end] { end.request_stop(); });
    std::stop_callback<std::function<void()>> onStop(stop.token(), [&end] { end.request_stop(); });
    bool pending = false;
    auto next = Wall::now() + seams.watchTick;
    while (!end.stop_requested()) {
        auto now = Wall::now();
        // Slices of at most a second: a wake lost by the platform's condition variable costs a second,
        // not a whole tick.
        auto woke = now < next ? recWake.receiveFor(std::min<Wall::duration>(next - now, 1s), end.get_token())
                               : recWake.tryReceive();
        if (end.stop_requested()) return;
        now = Wall::now();
        if (woke) {
            pending = true;
        } else if (now < next) {
            continue;
        }
        if (now >= next) next = std::max(next + seams.watchTick, now + seams.watchTick / 2);
        if (auto m = look(pending)) {
            msg.trySend(std::move(*m));
            stop.raise();
            return;
        }
    }
}

// The game's sound opens without a stream of the game (Linux): if none comes within a while, the
// page says so while it lasts, and the log once.
void App::lookSound(std::chrono::steady_clock::duration age) {
    bool say = false;
    {
        std::lock_guard lock(mu);
        recording.soundMissing = recording.sound && !recording.sound->SourceFound() && age > kSoundWait;
        say = recording.soundMissing && !recording.soundMissingSaid;
        if (say) recording.soundMissingSaid = true;
    }
    if (say) logf("%s", i18n::T("log.noGameSoundStream", wholeSeconds(kSoundWait)));
}

std::optional<std::string> App::lookGame(gameWatch& g, bool restartPending) {
    if (!seams.refreshWindow(g.w)) return i18n::T("log.gameClosed");
    if (restartPending && !busy()) return i18n::T("log.restart");

    pictureAge p;
    bool warned = false, proven = false, match = false;
    std::string src;
    {
        std::lock_guard lock(mu);
        const auto n = seams.recClock();
        recording.win = g.w;
        p = pictureOf(frames, recording, n, appSeconds(n));
        warned = recording.staleWarned;
        proven = frames.capProven;
        match = frames.inMatch;
        src = recording.src;
    }
    if (!g.w.Minimized && areaOf(g.w) != g.start) return i18n::T("log.areaChanged");
    lookSound(p.age);

    if (g.w.Foreground && !g.w.Minimized && p.age > kJudgeAfter) {
        long long frozen = 0;
        if (p.noFrame > kNoFrame) frozen = wholeSeconds(p.noFrame);
        else if (proven) frozen = 0;  // a capture that has shown the match is not judged by its picture
        else if (p.still > kStill) frozen = wholeSeconds(p.still);
        else if (p.dark > kDark) frozen = static_cast<long long>(p.dark);
        if (frozen > 0) {
            bool switched = false, hint = false;
            {
                std::lock_guard lock(mu);
                if (recording.capSwitches < kMaxSwitches) {
                    recording.capIdx = nextCapture(recording.capIdx, g.w.FillsMonitor());
                    frames.captureRestarted();
                    ++recording.capSwitches;
                    switched = true;
                } else if (!recording.capHinted) {
                    recording.capHinted = true;
                    hint = true;
                }
            }
            if (switched) return i18n::T("log.captureFrozen", frozen);
            if (hint) logf("%s", i18n::T("log.captureGiveUp"));
        }
    }

    if (match && !warned && !g.w.Minimized && (p.still > kStaleStill || p.dark > kStaleDark)) {
        {
            std::lock_guard lock(mu);
            if (recording.staleWarned) return std::nullopt;
            recording.staleWarned = true;
        }
        long long secs = std::max(wholeSeconds(p.still), static_cast<long long>(p.dark));
        logf("%s", i18n::T("log.stale", secs, i18n::T(src)));
    }
    return std::nullopt;
}

std::optional<std::string> App::lookCard(bool restartPending) {
    if (restartPending && !busy()) return i18n::T("log.restart");
    long long secs = 0;
    {
        std::lock_guard lock(mu);
        const auto n = seams.recClock();
        const pictureAge p = pictureOf(frames, recording, n, appSeconds(n));
        if (recording.staleWarned || p.age <= kJudgeAfter || (p.noFrame <= kCardNoFrame && p.dark <= kCardDark))
            return std::nullopt;
        recording.staleWarned = true;
        const double ageSec = std::chrono::duration<double>(p.age).count();
        secs = std::max(wholeSeconds(p.noFrame), static_cast<long long>(std::min(p.dark, ageSec)));
    }
    logf("%s", i18n::T("log.cardNoPicture", secs));
    return std::nullopt;
}

}  // namespace pelorin::core
