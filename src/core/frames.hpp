#pragma once
// Frame handling's part of the application state, and the small measures and pictures made from
// analysis frames (1280×720 RGB).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "detect/features.hpp"
#include "detect/namehud.hpp"
#include "detect/tracker.hpp"

namespace pelorin::core {

// A recent in-match thumbnail: the frame's app-clock time and a 480×270 JPEG.
struct thumbShot {
    double t = 0;
    std::vector<std::uint8_t> jpg;
};

// The diagnostic screenshot rule's state.
struct diagState {
    bool waiting = false;  // a versus screen was seen and no match picture since
    std::chrono::steady_clock::time_point vsAt;
    double bestHUD = 0;  // best HUD caption score since the versus screen
    int saved = 0;       // screenshots saved in this run of the program
};

// What frame handling knows of the picture, guarded by the application's mutex. Frame handling
// (frames.cpp) writes the fields; other files read them and change them only through the calls
// below. Wall-clock instants are steady-clock time points.
struct FrameState {
    using Wall = std::chrono::steady_clock::time_point;

    std::string phase;  // the phase line of the page
    int liveMe = 0, liveOpp = 0;  // the round markers of the match going on
    std::string liveOppCh;        // the opponent's character read from the names
    detect::Features lastFeat;
    Wall frameAt;       // the latest frame was handled
    Wall resultSeen;    // a result screen was last handled
    Wall frameChanged;  // the signature last changed, or a dark frame came
    double lastBright = 0;  // app clock: the latest frame that was not dark
    bool capProven = false;  // the running capture has shown the match HUD
    std::uint64_t frameSig = 0;
    std::vector<std::uint8_t> lastFrame;  // a copy of a recent frame, at most 1 s old
    double lastFrameT = 0;
    std::vector<std::uint8_t> preview;    // the preview JPEG of lastFrame, made on demand
    bool inMatch = false;
    std::vector<thumbShot> thumbs;        // at most 100
    diagState diag;

    void setPhase(std::string text) { phase = std::move(text); }
    // A handled frame at t (app clock) and wall, with its features, brightness and signature:
    // its time, the picture's health, and the copy for the preview.
    void frameHandled(std::span<const std::uint8_t> rgb, double t, Wall wall, const detect::Features& f,
                      bool bright, std::uint64_t sig);
    // The tracker is or is not in a match now: a match that ended leaves no live score.
    void matchGoingOn(bool in);
    // No live score, as after a match or on a versus screen.
    void clearScore();
    // Another capture method or window: it has not shown the match yet.
    void captureRestarted() { capProven = false; }
    // A fresh session at n (appNow on the app clock) is neither dark, still nor without frames.
    void sessionStarted(Wall n, double appNow);
    // The thumbnails taken since the last match, which the match's job chooses from.
    std::vector<thumbShot> takeThumbs();
    // The preview JPEG of the kept frame, made once per kept frame (empty when there is none).
    const std::vector<std::uint8_t>& previewJPEG();
};

// What reads the match from the frames; used on the analysis-frame thread only.
struct FrameReader {
    detect::NameHUD names;
    bool namesLog = false;
    std::chrono::steady_clock::time_point lastNames;
    std::chrono::steady_clock::time_point lastUnread[2];  // the last name strip kept, left and right
    detect::Tracker tracker;
};

// Whether the frame is not dark: the integer mean of every 291st byte triple is above 6.
bool frameBright(std::span<const std::uint8_t> frame);
// A cheap picture signature: FNV-style over every 211th byte.
std::uint64_t frameSignature(std::span<const std::uint8_t> frame);
// The frame scaled down to w×h RGB, each output pixel the box average of the pixels it covers.
std::vector<std::uint8_t> boxScale(std::span<const std::uint8_t> frame, int w, int h);
// boxScale as a JPEG.
std::vector<std::uint8_t> frameJPEG(std::span<const std::uint8_t> frame, int w, int h, int quality);
// w×h RGB as an opaque PNG; empty when it cannot be encoded.
std::vector<std::uint8_t> encodePNG(std::span<const std::uint8_t> rgb, int w, int h);
// Writes the frame as an opaque PNG, creating the folder first.
base::Status savePNG(const std::filesystem::path& folder, const std::filesystem::path& path,
                     std::span<const std::uint8_t> frame);

}  // namespace pelorin::core
