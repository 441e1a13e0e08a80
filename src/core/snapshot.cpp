// The state document of /api/state, built in one pass under the application mutex.
#include <cmath>

#include "core/app.hpp"
#include "core/version.hpp"
#include "i18n/i18n.hpp"
#include "platform/admin.hpp"

namespace pelorin::core {
namespace {

constexpr std::size_t kStateLogs = 40;

double round2(double v) { return std::round(v * 100) / 100; }

}  // namespace

nlohmann::ordered_json App::Snapshot() const {
    using json = nlohmann::json;
    std::lock_guard lock(mu);
    nlohmann::ordered_json s;
    s["version"] = kVersion;
    s["phase"] = phase;

    json ff = {{"ready", tools != nullptr}, {"error", toolsErr}, {"downloading", dlActive},
               {"done", dlDone},            {"total", dlTotal}};
    if (tools) {
        ff["encoder"] = tools->Encoder;
        std::string using_, fallback;
        bool pending = false;
        if (!recEnc.empty() && recEncFor == cfg.Encoder) {
            using_ = recEnc;
            fallback = encFallback;
        } else if (recEnc.empty() || recState != "recording") {
            std::tie(using_, fallback) = encoderFor(cfg.Encoder, tools->Encoder);
        } else {
            using_ = recEnc;
            pending = true;
        }
        ff["using"] = using_;
        ff["fallback"] = fallback;
        ff["pending"] = pending;
    }
    s["ffmpeg"] = ff;
    s["google"] = json{{"signedIn", false}, {"email", ""}, {"configured", !cfg.SiteURL.empty()}};
    s["live"] = json{{"me", liveMe}, {"opp", liveOpp}, {"oppChar", liveOppCh}};
    s["jobs"] = nullptr;
    if (logs.empty()) {
        s["logs"] = nullptr;
    } else {
        auto from = logs.size() > kStateLogs ? logs.end() - kStateLogs : logs.begin();
        s["logs"] = std::vector<std::string>(from, logs.end());
    }
    s["config"] = json{{"lang", cfg.Lang},           {"resolution", cfg.Resolution}, {"encoder", cfg.Encoder},
                       {"source", cfg.Source},       {"cardVideo", cfg.CardVideo},   {"cardAudio", cfg.CardAudio},
                       {"keepLocal", cfg.KeepLocal}};
    s["detection"] = json{{"vs", round2(0)}, {"result", round2(0)}, {"hud", round2(0)}};
    s["site"] = cfg.SiteURL;
    s["rec"] = json{{"state", recState}, {"error", recErr}};
    s["folder"] = i18n::T("drive.folder");
    // "restart": whether this system can restart the program elevated (the page hides the button).
    s["admin"] = json{{"self", selfAdmin}, {"game", gameAdmin}, {"restart", platform::canRunElevated()}};
    return s;
}

}  // namespace pelorin::core
