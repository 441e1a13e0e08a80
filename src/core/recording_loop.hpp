#pragma once
// The recording loop's own records and rules (recording_loop.cpp, watch.cpp): its part of the
// application state, what the loop remembers between sessions, what one session records, the
// capture methods and the error texts.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "capture/sources.hpp"
#include "capture/segment_store.hpp"
#include "core/admin.hpp"

namespace pelorin::core {

// What the recording loop is doing.
enum class RecState {
    Starting,   // before its first step
    Tools,      // waiting for the tools
    Error,      // the recorder could not be made, or the last session failed
    Game,       // waiting for the game
    Card,       // waiting for a capture card to be chosen
    Recording,
};
// The state as the state document writes it: "", "tools", "error", "game", "card", "recording".
std::string_view recStateText(RecState s);

// The recording's part of the application state, guarded by the application's mutex: written by
// the recording loop (recording_loop.cpp) and its watchdogs (watch.cpp), read elsewhere.
struct RecordingState {
    std::shared_ptr<capture::Recorder> rec;  // made once the tools are known
    RecState state = RecState::Starting;
    std::string err;                         // the last session's error, short
    capture::Window win;                     // the recorded window (a card's or video's name as Title)
    std::string src;                         // text key of the source
    std::string audio;                       // text key of the sound
    std::chrono::steady_clock::time_point since;  // the session started
    int height = 0;                          // the recorded height
    int capIdx = 0;                          // the capture method in use
    int capSwitches = 0;                     // switches by the game watchdog for this window
    bool capHinted = false;                  // the give-up line has been said for this window
    bool staleWarned = false;                // the still-picture warning has been said this session
    std::shared_ptr<capture::SoundFeed> sound;  // the session's sound, while it runs
    bool soundMissing = false;               // the game's sound has had no stream for a while (shown)
    bool soundMissingSaid = false;           // that has been logged (once per run of the program)
};

// What the recording loop remembers between sessions; it belongs to the loop's task alone.
struct recLoopState {
    int quickFails = 0;             // sessions that failed within 15 s of their start, since the last success or switch
    bool waitLogged = false;        // "waiting for the game" has been said since the game was last found
    bool noAudioLogged = false;     // the game's sound failed and that was said (once per run of the program)
    std::uint64_t lastWindow = 0;   // the window the capture position refers to
    bool lastFull = false;          // whether it filled its monitor
    std::string lastCard;           // the card the capture position refers to
    std::string cardAudioFailed;    // the card sound device whose failure was said last
    std::string lastErr;            // the last session error, normalised
    int errRepeat = 0;              // sessions in a row that ended with it
    AdminCheck admin;               // the game process checked for administrator rights
    std::chrono::milliseconds diskWait{0};  // the wait after the last session that found the disk full
    bool diskFullSaid = false;      // the full disk has been logged since the last session that ran

    // The same error has come three times in a row: say less and wait longer.
    bool quiet() const { return errRepeat >= 3; }
};

// What one session records and how it is watched.
struct sessionPlan {
    capture::Source source;
    std::shared_ptr<capture::SoundFeed> audio;  // none: picture only
    std::string audioDesc;                  // text key of the sound, also when there is none
    int methods = 1;                        // capture positions to walk through on quick failures
    capture::Window win;                    // published as the recorded window
    bool watchWindow = false;               // the game watchdog (the window), else the card watchdog
    std::function<std::string(const std::string& encoder)> startMsg;  // the start line for an encoder
};

// The game watchdog's window: refreshed at every look, and its geometry when the session started.
using areaKey = std::array<std::int64_t, 8>;
areaKey areaOf(const capture::Window& w);
struct gameWatch {
    capture::Window w;
    areaKey start{};
};

// The game capture methods in the order tried: monitor, dda, window, gdi; without window when the
// game fills its monitor.
std::span<const capture::Method> gameModes(bool full);
// The next capture method in the ring of gameModes(full).
int nextCapture(int pos, bool full);

// The input (the source itself) could not be opened.
bool inputFailed(const base::Error& e);
// The error's first line (a break at the very start does not count), at most 300 bytes and "…".
std::string shortErr(const base::Error& e);
// A short error with object addresses ("@ 0x1f2e…") blanked out, for comparing two errors.
std::string normErr(std::string_view shortText);

}  // namespace pelorin::core
