#pragma once
// Test helpers over an App's state parts, built on App::TestAccess: setting what the state
// document and the watchdogs look at, and one view of the recording across its parts.
#include <memory>
#include <string>
#include <vector>

#include "support/app_access.hpp"

namespace pelorin::test {

using AppAccess = core::App::TestAccess;
using Wall = AppAccess::Wall;

inline void setTools(core::App& app, std::shared_ptr<const media::Tools> tools) {
    AppAccess::change(app, [&](AppAccess::Parts p) { p.tools.current = std::move(tools); });
}
inline void setRecorder(core::App& app, std::shared_ptr<capture::Recorder> r) {
    AppAccess::change(app, [&](AppAccess::Parts p) { p.recording.rec = std::move(r); });
}
inline void setLogs(core::App& app, const std::vector<std::string>& lines) {
    AppAccess::change(app, [&](AppAccess::Parts p) { p.logs.assign(lines.begin(), lines.end()); });
}
inline void setJobs(core::App& app, const std::vector<core::Job>& list) {
    AppAccess::change(app, [&](AppAccess::Parts p) {
        p.jobs.clear();
        for (const core::Job& j : list) p.jobs.push_back(std::make_shared<core::Job>(j));
    });
}

// The recording as the state document shows it: the loop's part and the encoder of the tools' part.
struct RecFields {
    core::RecState state = core::RecState::Starting;
    std::string err, enc, encFor;
    core::EncoderFallback fallback = core::EncoderFallback::None;
    std::string src, audio;
    capture::Window win;
    int height = 0;
};
inline void setRec(core::App& app, const RecFields& r) {
    AppAccess::change(app, [&](AppAccess::Parts p) {
        p.recording.state = r.state;
        p.recording.err = r.err;
        p.tools.enc = r.enc;
        p.tools.encFor = r.encFor;
        p.tools.fallback = r.fallback;
        p.recording.src = r.src;
        p.recording.audio = r.audio;
        p.recording.win = r.win;
        p.recording.height = r.height;
    });
}

// The picture's health as frame handling and a session start leave it.
struct Picture {
    Wall recSince, frameAt, frameChanged, resultSeen;
    double lastBright = 0;
    bool capProven = false, inMatch = false, staleWarned = false, capHinted = false;
    double vs = 0;
    int capIdx = 0, capSwitches = 0;
    std::string src = "src.area";
};
inline void setPicture(core::App& app, const Picture& pic) {
    AppAccess::change(app, [&](AppAccess::Parts p) {
        p.recording.since = pic.recSince;
        p.frames.frameAt = pic.frameAt;
        p.frames.frameChanged = pic.frameChanged;
        p.frames.resultSeen = pic.resultSeen;
        p.frames.lastBright = pic.lastBright;
        p.frames.capProven = pic.capProven;
        p.frames.inMatch = pic.inMatch;
        p.recording.staleWarned = pic.staleWarned;
        p.recording.capHinted = pic.capHinted;
        p.frames.lastFeat.VS = pic.vs;
        p.recording.capIdx = pic.capIdx;
        p.recording.capSwitches = pic.capSwitches;
        p.recording.src = pic.src;
    });
}

// The recording loop's state across the parts it writes, read under one lock; its state and
// fallback as the state document writes them.
struct RecState {
    std::string state, err, phase, enc, encFor, fallback, src, audio;
    capture::Window win;
    int capIdx = 0, capSwitches = 0, height = 0;
    bool capHinted = false, capProven = false, staleWarned = false;
};
inline RecState recState(core::App& app) {
    RecState s;
    AppAccess::change(app, [&](AppAccess::Parts p) {
        const core::RecordingState& r = p.recording;
        s = {std::string(core::recStateText(r.state)), r.err, p.frames.phase, p.tools.enc, p.tools.encFor,
             std::string(core::fallbackText(p.tools.fallback)),
             r.src,    r.audio,      r.win,            r.capIdx,    r.capSwitches,    r.height,
             r.capHinted, p.frames.capProven, r.staleWarned};
    });
    return s;
}

}  // namespace pelorin::test
