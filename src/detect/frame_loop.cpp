#include "detect/frame_loop.hpp"

#include <vector>

namespace pelorin::detect {

Pipeline::Pipeline(std::function<void(const Match&)> onMatch) {
    tracker_.OnMatch = [cb = std::move(onMatch)](Match m) {
        if (cb) cb(m);
    };
}

Features Pipeline::Handle(const Frame& frame, double t) {
    Features f = Analyze(frame);
    names_.Apply(frame, f, t);
    tracker_.Add(t, f);
    if (tracker_.InMatch() && f.HUD() && (!namesRead_ || t - lastNames_ >= 1 || t < lastNames_)) {
        namesRead_ = true;
        lastNames_ = t;
        NamePair n = Names(frame);
        tracker_.AddNames(n.left, n.right, n.leftScore, n.rightScore);
    }
    return f;
}

nlohmann::json FeaturesJSON(double t, const Features& f) {
    return {{"t", t},          {"vs", f.VS},
            {"rank", f.Rank},  {"hudLeft", f.HUDLeft},
            {"hudRight", f.HUDRight}, {"l", f.L},
            {"r", f.R},        {"flash", f.Flash},
            {"blue", f.Blue},  {"practice", f.Practice},
            {"money", f.Money}, {"bonusLine", f.BonusLine},
            {"winBonus", f.WinBonus}, {"byName", f.ByName}};
}

base::Status ForEachFrame(const ReadFn& read, const std::function<void(const Frame&, std::int64_t)>& fn) {
    std::vector<std::uint8_t> buf(kFrameBytes);
    for (std::int64_t n = 0;; ++n) {
        std::size_t got = 0;
        while (got < buf.size()) {
            std::int64_t k = read(buf.data() + got, buf.size() - got);
            if (k < 0) return base::fail("reading frames failed");
            if (k == 0) break;
            got += std::size_t(k);
        }
        if (got == 0) return {};
        if (got < buf.size()) {
            return base::fail("the last frame is short: " + std::to_string(got) + " of " +
                              std::to_string(kFrameBytes) + " bytes");
        }
        fn(Frame{buf}, n);
    }
}

base::Status RunFrames(const ReadFn& read, const RunOptions& opts, std::ostream& out) {
    if (auto st = Init(); !st) return st;
    Pipeline pipe([&out](const Match& m) { out << nlohmann::json(m).dump() << '\n' << std::flush; });
    return ForEachFrame(read, [&](const Frame& frame, std::int64_t n) {
        const double t = double(n) / opts.fps;
        Features f = pipe.Handle(frame, t);
        if (opts.features) out << FeaturesJSON(t, f).dump() << '\n';
    });
}

}  // namespace pelorin::detect
