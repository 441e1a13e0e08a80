#pragma once
// The tests' narrow view into an App: the tools and download state, the recording loop's wake-up
// queue, the download sources, the recording fields that the encoder choice looks at, and the
// frame handling's state.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <span>
#include <thread>
#include <vector>

#include "core/app.hpp"
#include "core/jobs.hpp"
#include "core/record.hpp"

namespace pelorin::core {

struct App::TestAccess {
    struct ToolsState {
        std::shared_ptr<const media::Tools> tools;
        std::string error;
        bool downloading = false;
        std::int64_t done = 0;
        std::int64_t total = 0;
    };

    static ToolsState toolsState(const App& app) {
        std::lock_guard lock(app.mu);
        return {app.tools, app.toolsErr, app.dlActive, app.dlDone, app.dlTotal};
    }
    // Whether the recording loop was woken (and takes the signal).
    static bool woken(App& app) { return app.recWake.tryReceive().has_value(); }
    static void setSources(App& app, std::vector<media::Source> sources) { app.ffSources = std::move(sources); }
    static void setListDevices(App& app, decltype(App::listDevices) fn) { app.listDevices = std::move(fn); }
    static void setRunAsAdmin(App& app, decltype(App::runAsAdmin) fn) { app.runAsAdmin = std::move(fn); }
    // A recording that runs with encoder enc, picked for the choice encFor, with these tools.
    static void setRecording(App& app, std::shared_ptr<const media::Tools> tools, std::string enc, std::string encFor) {
        std::lock_guard lock(app.mu);
        app.tools = std::move(tools);
        app.recEnc = std::move(enc);
        app.recEncFor = std::move(encFor);
        app.recState = "recording";
    }

    // Frame handling on a clock the test moves.
    using Wall = std::chrono::steady_clock::time_point;
    static void setFrameClock(App& app, std::function<Wall()> clock) { app.frameClock = std::move(clock); }
    static void handleFrame(App& app, std::span<const std::uint8_t> rgb, double t) { app.handleFrame(rgb, t); }
    struct FrameState {
        std::string phase;
        int liveMe = 0, liveOpp = 0;
        std::string liveOppCh;
        std::vector<thumbShot> thumbs;
        std::vector<std::uint8_t> lastFrame;
        double lastFrameT = 0, lastBright = 0;
        bool previewEmpty = true, capProven = false, inMatch = false;
        Wall frameAt, frameChanged, resultSeen;
        int diagSaved = 0;
    };
    static FrameState frameState(const App& app) {
        std::lock_guard lock(app.mu);
        return {app.phase,      app.liveMe,    app.liveOpp,          app.liveOppCh, app.thumbs,
                app.lastFrame,  app.lastFrameT, app.lastBright,      app.preview.empty(), app.capProven,
                app.inMatch,    app.frameAt,   app.frameChanged,     app.resultSeen, app.diag.saved};
    }
    static void setPreview(App& app, std::vector<std::uint8_t> jpg) {
        std::lock_guard lock(app.mu);
        app.preview = std::move(jpg);
    }

    // The rest of what the state document shows.
    struct RecFields {
        std::string state, err, enc, encFor, fallback, src, audio;
        capture::Window win;
        int height = 0;
    };
    static void setRec(App& app, const RecFields& r) {
        std::lock_guard lock(app.mu);
        app.recState = r.state;
        app.recErr = r.err;
        app.recEnc = r.enc;
        app.recEncFor = r.encFor;
        app.encFallback = r.fallback;
        app.recSrc = r.src;
        app.recAudio = r.audio;
        app.recWin = r.win;
        app.recHeight = r.height;
    }
    static void setFeatures(App& app, const detect::Features& f) {
        std::lock_guard lock(app.mu);
        app.lastFeat = f;
    }
    static void setLogs(App& app, const std::vector<std::string>& lines) {
        std::lock_guard lock(app.mu);
        app.logs.assign(lines.begin(), lines.end());
    }
    // Replaces the kept frame without emptying the preview cache, as no frame handling does.
    static void setLastFrame(App& app, std::vector<std::uint8_t> rgb) {
        std::lock_guard lock(app.mu);
        app.lastFrame = std::move(rgb);
    }

    // The recording loop and its watchdogs on scripted surroundings: the seams to replace before
    // the loop runs, the loop itself, and the state it leaves.
    struct RecSeams {
        decltype(App::findGame)& findGame;
        decltype(App::refreshWindow)& refreshWindow;
        decltype(App::runSession)& runSession;
        decltype(App::startGameAudio)& startGameAudio;
        decltype(App::startDeviceAudio)& startDeviceAudio;
        decltype(App::startFileAudio)& startFileAudio;
        decltype(App::pickEncoder)& pickEncoder;
        decltype(App::recClock)& recClock;
        decltype(App::waitLength)& waitLength;
        std::chrono::milliseconds& watchTick;
        std::optional<std::filesystem::path>& testVideo;
        decltype(App::jobsBusy)& jobsBusy;
    };
    static RecSeams recSeams(App& app) {
        return {app.findGame,       app.refreshWindow, app.runSession, app.startGameAudio,
                app.startDeviceAudio, app.startFileAudio, app.pickEncoder, app.recClock,
                app.waitLength,     app.watchTick,     app.testVideo,  app.jobsBusy};
    }
    static void recLoop(App& app) { app.recLoop({}); }
    static void setTools(App& app, std::shared_ptr<const media::Tools> tools) {
        std::lock_guard lock(app.mu);
        app.tools = std::move(tools);
    }
    static std::shared_ptr<capture::Recorder> recorder(const App& app) {
        std::lock_guard lock(app.mu);
        return app.rec;
    }
    struct RecState {
        std::string state, err, phase, enc, encFor, fallback, src, audio;
        capture::Window win;
        int capIdx = 0, capSwitches = 0, height = 0;
        bool capHinted = false, capProven = false, staleWarned = false;
    };
    static RecState recState(const App& app) {
        std::lock_guard lock(app.mu);
        return {app.recState,  app.recErr,      app.phase,     app.recEnc,     app.recEncFor,   app.encFallback,
                app.recSrc,    app.recAudio,    app.recWin,    app.capIdx,     app.capSwitches, app.recHeight,
                app.capHinted, app.capProven,   app.staleWarned};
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
    static void setPicture(App& app, const Picture& p) {
        std::lock_guard lock(app.mu);
        app.recSince = p.recSince;
        app.frameAt = p.frameAt;
        app.frameChanged = p.frameChanged;
        app.resultSeen = p.resultSeen;
        app.lastBright = p.lastBright;
        app.capProven = p.capProven;
        app.inMatch = p.inMatch;
        app.staleWarned = p.staleWarned;
        app.capHinted = p.capHinted;
        app.lastFeat.VS = p.vs;
        app.capIdx = p.capIdx;
        app.capSwitches = p.capSwitches;
        app.recSrc = p.src;
    }
    static double appSeconds(const App& app, Wall at) { return app.appSeconds(at); }
    static std::optional<std::string> lookGame(App& app, gameWatch& g, bool pending) { return app.lookGame(g, pending); }
    static std::optional<std::string> lookCard(App& app, bool pending) { return app.lookCard(pending); }
    static bool busy(const App& app) { return app.busy(); }
    static void watchGame(App& app, capture::Window w, capture::Signal stop, base::Channel<std::string>& msg) {
        app.watchGame(std::move(w), std::move(stop), msg);
    }
    static void watchCard(App& app, capture::Signal stop, base::Channel<std::string>& msg) {
        app.watchCard(std::move(stop), msg);
    }

    // Match jobs: the list, the recorder and thumbnails a match meets, the upload queue's end.
    static std::vector<Job> jobs(const App& app) {
        std::lock_guard lock(app.mu);
        std::vector<Job> out;
        for (const auto& j : app.jobs) out.push_back(*j);
        return out;
    }
    static void setJobs(App& app, const std::vector<Job>& list) {
        std::lock_guard lock(app.mu);
        app.jobs.clear();
        for (const Job& j : list) app.jobs.push_back(std::make_shared<Job>(j));
    }
    static void setRecorder(App& app, std::shared_ptr<capture::Recorder> r) {
        std::lock_guard lock(app.mu);
        app.rec = std::move(r);
    }
    static void setThumbs(App& app, std::vector<thumbShot> shots) {
        std::lock_guard lock(app.mu);
        app.thumbs = std::move(shots);
    }
    static void onMatch(App& app, detect::Match m) { app.onMatch(std::move(m)); }
    static void saveJobs(App& app) { app.saveJobs(); }
    static std::chrono::system_clock::time_point t0Wall(const App& app) { return app.t0Wall; }
    // The upload worker on a thread of its own (it returns when the application's context ends),
    // the period of its offers of waiting jobs (set before it starts), and a cut job queued for it.
    static std::jthread startWorker(App& app) {
        return std::jthread([&app] { app.worker({}); });
    }
    static void setRescanEvery(App& app, std::chrono::milliseconds d) { app.rescanEvery = d; }
    static void queueJob(App& app, const Job& job) {
        auto j = std::make_shared<Job>(job);
        {
            std::lock_guard lock(app.mu);
            app.jobs.push_back(j);
        }
        app.queue.send(j);
    }
    // The next job the upload worker would get (its current state), or none within the time.
    static std::optional<Job> nextQueued(App& app, std::chrono::milliseconds wait) {
        auto j = app.queue.receiveFor(wait);
        if (!j) return std::nullopt;
        std::lock_guard lock(app.mu);
        return **j;
    }
};

}  // namespace pelorin::core
