#pragma once
// The tests' narrow view into an App: its seams, its state's parts read or changed under its lock,
// and the private steps the tests drive themselves.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/app.hpp"
#include "core/jobs.hpp"
#include "core/recording_loop.hpp"

namespace pelorin::core {

struct App::TestAccess {
private:
    template <class F>
    static auto locked(const App& app, F&& f) {
        std::lock_guard lock(app.mu);
        return f();
    }

public:
    using Wall = std::chrono::steady_clock::time_point;

    // The surroundings, replaced before the loops run.
    static Seams& seams(App& app) { return app.seams; }

    // Copies of the parts, taken under the lock.
    static ToolsState tools(const App& app) { return locked(app, [&] { return app.tools; }); }
    static FrameState frames(const App& app) { return locked(app, [&] { return app.frames; }); }
    static RecordingState recording(const App& app) { return locked(app, [&] { return app.recording; }); }
    static std::vector<Job> jobs(const App& app) {
        return locked(app, [&] {
            std::vector<Job> out;
            for (const auto& j : app.jobs.list) out.push_back(*j);
            return out;
        });
    }
    // A change of the parts under the lock.
    struct Parts {
        ToolsState& tools;
        FrameState& frames;
        RecordingState& recording;
        std::vector<std::shared_ptr<Job>>& jobs;
        std::deque<std::string>& logs;
    };
    static void change(App& app, const std::function<void(Parts)>& f) {
        locked(app, [&] { f({app.tools, app.frames, app.recording, app.jobs.list, app.logs}); });
    }

    // Whether the recording loop was woken (and takes the signal).
    static bool woken(App& app) { return app.recWake.tryReceive().has_value(); }
    static double appSeconds(const App& app, Wall at) { return app.appSeconds(at); }
    static std::chrono::system_clock::time_point t0Wall(const App& app) { return app.jobs.t0Wall; }

    // The steps the tests drive: frame handling, the recording loop and its watchdogs, the jobs.
    static void handleFrame(App& app, std::span<const std::uint8_t> rgb, double t) { app.handleFrame(rgb, t); }
    static void recLoop(App& app) { app.recLoop({}); }
    static std::optional<std::string> lookGame(App& app, gameWatch& g, bool pending) { return app.lookGame(g, pending); }
    static std::optional<std::string> lookCard(App& app, bool pending) { return app.lookCard(pending); }
    static bool busy(const App& app) { return app.busy(); }
    static void watchGame(App& app, capture::Window w, capture::Signal stop, base::Channel<std::string>& msg) {
        app.watchGame(std::move(w), std::move(stop), msg);
    }
    static void watchCard(App& app, capture::Signal stop, base::Channel<std::string>& msg) {
        app.watchCard(std::move(stop), msg);
    }
    static void onMatch(App& app, detect::Match m) { app.onMatch(std::move(m)); }
    static capture::Carried carriedFootage(App& app) { return app.carriedFootage(); }
    static void cutCarried(App& app, const std::shared_ptr<capture::Recorder>& r) { app.cutCarried(r); }
    static void adoptClips(App& app, capture::Recorder& r) { app.adoptClips(r); }
    static void saveJobs(App& app) { app.saveJobs(); }
    static void keepClipsWithin(App& app) { app.keepClipsWithin(); }
    // The upload worker on a thread of its own (it returns when the application's context ends).
    static std::jthread startWorker(App& app) {
        return std::jthread([&app] { app.worker({}); });
    }
    // A cut job queued for the upload worker, and the next job it would get (its current state),
    // or none within the time.
    static void queueJob(App& app, const Job& job) {
        auto j = std::make_shared<Job>(job);
        locked(app, [&] { app.jobs.list.push_back(j); });
        app.jobs.queue.send(j);
    }
    static std::optional<Job> nextQueued(App& app, std::chrono::milliseconds wait) {
        auto j = app.jobs.queue.receiveFor(wait);
        if (!j) return std::nullopt;
        return locked(app, [&] { return **j; });
    }
};

}  // namespace pelorin::core
