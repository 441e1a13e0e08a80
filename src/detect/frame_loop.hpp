#pragma once
// The frame loop of pelorin-detect: raw 1280x720 RGB frames in, one JSON line per reported match out.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "detect/features.hpp"
#include "detect/namehud.hpp"
#include "detect/tracker.hpp"

namespace pelorin::detect {

// Reads up to n bytes into buf: the count read, 0 at the end of the input, -1 on an error.
using ReadFn = std::function<std::int64_t(void* buf, std::size_t n)>;

struct RunOptions {
    double fps = 4;         // frame n is at time n / fps
    bool features = false;  // also print one JSON line per frame
};

// The per-frame work of the application: analysis, names mode, the tracker and, during a match,
// one name reading per second of video time while the HUD shows.
class Pipeline {
public:
    explicit Pipeline(std::function<void(const Match&)> onMatch);
    // Handles one frame at time t; returns the completed features.
    Features Handle(const Frame& frame, double t);

private:
    NameHUD names_;
    Tracker tracker_;
    bool namesRead_ = false;
    double lastNames_ = 0;
};

nlohmann::json FeaturesJSON(double t, const Features& f);

// Calls fn with each frame from read and its number until the end of the input. A partial last
// frame or a read error is an error.
base::Status ForEachFrame(const ReadFn& read, const std::function<void(const Frame&, std::int64_t)>& fn);

// Runs frames from read through the pipeline until the end of the input. A partial last frame or
// a read error is an error.
base::Status RunFrames(const ReadFn& read, const RunOptions& opts, std::ostream& out);

}  // namespace pelorin::detect
