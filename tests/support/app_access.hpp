#pragma once
// The tests' narrow view into an App: the tools and download state, the recording loop's wake-up
// queue, the download sources and the recording fields that the encoder choice looks at.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/app.hpp"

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
};

}  // namespace pelorin::core
