#pragma once
// What the end-to-end tests share: the synthetic game's scenarios rendered with their truth, the
// program's port, and log helpers.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "support/log_lines.hpp"
#include "support/temp_dir.hpp"

namespace pelorin::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kVideoFps = 10;  // the analysis reads 4 frames a second
constexpr int kPort = 47321;

struct TruthMatch {
    std::string me, opp;  // as the recogniser reports them
    std::optional<bool> win;
    int meRounds = 0, oppRounds = 0;
    std::string seq, result;
    double start = 0, end = 0;
    std::vector<double> kos;  // scenario times of the KOs
};

inline std::string describe(const TruthMatch& e) {
    return e.me + " vs " + e.opp + " " + (e.win.value_or(false) ? "win " : "loss ") + std::to_string(e.meRounds) +
           "-" + std::to_string(e.oppRounds);
}

// A match cut off by a disconnect before either side won is dropped, never reported.
inline bool undecided(const TruthMatch& t) { return t.result == "none" && !t.win; }

struct Scenario {
    fs::path video;
    std::vector<TruthMatch> matches;
    double duration = 0;
    std::string error;
};

// How many of the scenario's matches the program reports.
inline std::size_t reported(const Scenario& sc) {
    return static_cast<std::size_t>(std::count_if(sc.matches.begin(), sc.matches.end(),
                                                  [](const TruthMatch& t) { return !undecided(t); }));
}

// Renders a scenario of the synthetic game at fps frames a second, with what really happened in it.
inline Scenario render(const std::filesystem::path& dir, const std::string& name, const char* scenarioJson,
                       int fps = kVideoFps) {
    Scenario r;
    const fs::path sim = fs::path(PL_SHARED_DIR) / "game" / "sim.py";
    if (!fs::exists(sim)) {
        r.error = "the synthetic game is missing: " + sim.string() + " (the shared folder beside the source tree)";
        return r;
    }
    test::writeFile(dir / (name + ".json"), scenarioJson);
    r.video = dir / (name + ".mp4");
    const fs::path truthFile = dir / (name + "-truth.json");
    auto run = platform::run({"/usr/bin/python3", sim.string(), "video", (dir / (name + ".json")).string(), "-o",
                              r.video.string(), "--fps", std::to_string(fps), "--truth", truthFile.string()},
                             1800s);
    if (!run || run->exitCode != 0) {
        r.error = "sim.py video failed: " + (run ? run->err : run.error().message);
        return r;
    }
    auto truth = nlohmann::json::parse(test::readFile(truthFile), nullptr, false);
    if (truth.is_discarded() || !truth.contains("matches")) {
        r.error = "no truth from sim.py";
        return r;
    }
    r.duration = truth.value("duration", 0.0);
    for (const auto& m : truth["matches"]) {
        TruthMatch t;
        t.me = m["me"].get<std::string>();
        t.opp = m["opp"].get<std::string>();
        if (m["win"].is_boolean()) t.win = m["win"].get<bool>();
        t.meRounds = m["me_rounds"].get<int>();
        t.oppRounds = m["opp_rounds"].get<int>();
        t.result = m["result"].get<std::string>();
        t.start = m["start"].get<double>();
        t.end = m["end"].get<double>();
        for (const auto& rd : m["rounds"]) {
            t.seq += rd["winner"].get<std::string>() == "me" ? "m" : "o";
            t.kos.push_back(rd["ko_at"].get<double>());
        }
        r.matches.push_back(std::move(t));
    }
    return r;
}

// Waits until nothing listens on the program's port (another copy, perhaps another test, holds it).
inline bool portFree(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return false;
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(kPort);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (ok) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(500ms);
    }
}

inline std::string joined(const test::Lines& lines) {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
}

}  // namespace pelorin::e2e
