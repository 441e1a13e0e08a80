// /api/state under load: the real HTTP server on a free loopback port, an App with 30 jobs and 40
// log lines while a recording runs (in-match frames handled 4 times a second on their own thread, a
// recorder holding eight minutes of segments), and 1,000 GET /api/state a second spread over
// kept-alive connections for a few seconds. Prints the rate reached, the median and 99th percentile
// latency, and the 99th percentile against the 5 ms aim.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>
#include <vector>

#include "core/app.hpp"
#include "core/jobs.hpp"
#include "core/server.hpp"
#include "fixtures.hpp"
#include "support/app_access.hpp"
#include "support/app_state.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace pelorin;
using namespace std::chrono_literals;
using Access = core::App::TestAccess;
using Clock = std::chrono::steady_clock;

constexpr int kRate = 1000;          // requests a second, all connections together
constexpr int kConnections = 8;
constexpr auto kLength = 5s;
constexpr double kAimMs = 5;

// 30 jobs as the page usually sees them: most uploaded, some stopped with their clip on disk.
void addJobs(core::App& app, const test::TempDir& dir) {
    std::vector<core::Job> jobs;
    const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    for (int i = 0; i < 30; ++i) {
        core::Job j;
        j.ID = std::to_string(i);
        j.Created = j.StartWall = now - std::chrono::minutes(5 * (30 - i));
        j.Status = i % 5 == 0 ? core::JobStatus::Error : i % 5 == 1 ? core::JobStatus::Waiting : core::JobStatus::Done;
        j.Err = i % 5 == 0 ? "Upload failed" : "";
        j.ClipPath = dir / (std::to_string(i) + ".mp4");
        test::writeFile(j.ClipPath, "clip");
        j.ClipLen = 95.5;
        j.Progress = 1;
        j.Match.Win = i % 2 == 0;
        j.Match.MeRounds = 3;
        j.Match.OppRounds = 2;
        j.Match.MyChar = "KAZUYA";
        j.Match.OppChar = "JIN";
        jobs.push_back(std::move(j));
    }
    test::setJobs(app, jobs);
}

// A recorder that holds eight minutes of 2-second picture and sound segments.
std::shared_ptr<capture::Recorder> fullRecorder() {
    auto r = std::make_shared<capture::Recorder>();
    for (int i = 0; i < 240; ++i) {
        r->segs.push_back({std::to_string(i) + ".ts", i * 2.0, i * 2.0 + 2, 1, false});
        r->segs.push_back({std::to_string(i) + ".aac", i * 2.0, i * 2.0 + 2, 1, true});
    }
    return r;
}

double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    auto i = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(i, sorted.size() - 1)];
}

void BM_StateUnderLoad(benchmark::State& state) {
    test::TempDir dir;
    auto dirs = core::makeDirs(dir / "roam", dir / "local");
    if (!dirs) {
        state.SkipWithError("no folders");
        return;
    }
    base::Context ctx;
    auto app = core::App::New(ctx, *dirs, "", "");
    addJobs(*app, dir);
    std::vector<std::string> logs;
    for (int i = 0; i < 40; ++i) logs.push_back(std::string("12:00:00 A match was found: ").append(std::to_string(i)));
    test::setLogs(*app, logs);
    test::setTools(*app, std::make_shared<const media::Tools>("ffmpeg", "ffprobe", "libx264"));
    capture::Window w;
    w.W = 1920;
    w.H = 1080;
    w.Title = "TEKKEN 8";
    test::setPicture(*app, {.recSince = Clock::now(), .frameAt = Clock::now()});
    test::setRec(*app, {.state = core::RecState::Recording, .enc = "libx264", .encFor = "auto", .src = "src.window",
                          .audio = "audio.game", .win = w, .height = 720});
    test::setRecorder(*app, fullRecorder());

    auto l = core::listenOn("127.0.0.1", 0);
    if (!l) {
        state.SkipWithError(l.error().message.c_str());
        return;
    }
    const int port = l->port;
    std::thread serving([&, l = std::move(*l)]() mutable { (void)app->Serve(ctx, std::move(l), [ctx] { ctx.cancel(); }); });

    // The analysis thread: an in-match frame every 250 ms of app clock, as a recording hands them over.
    std::atomic<bool> stop{false};
    std::thread frames([&] {
        const auto& hud = detect::test::Screen("hud_power_2_1");
        double t = 0;
        auto next = Clock::now();
        while (!stop) {
            Access::handleFrame(*app, hud, t);
            t += 0.25;
            next += 250ms;
            std::this_thread::sleep_until(next);
        }
    });

    std::vector<double> latMs;
    long long sent = 0, failed = 0;
    double seconds = 0, cpu = 0;
    for (auto _ : state) {
        std::vector<std::vector<double>> per(kConnections);
        std::atomic<long long> errors{0};
        const auto start = Clock::now() + 100ms;
        const std::clock_t cpu0 = std::clock();
        const auto gap = std::chrono::microseconds(1'000'000LL * kConnections / kRate);
        std::vector<std::thread> clients;
        for (int c = 0; c < kConnections; ++c) {
            clients.emplace_back([&, c] {
                httplib::Client cli("127.0.0.1", port);
                cli.set_keep_alive(true);
                cli.set_default_headers({{"Host", "127.0.0.1:47321"}});
                cli.set_read_timeout(10s);
                // Each connection's requests are evenly spaced; the connections are staggered.
                auto at = start + std::chrono::microseconds(1'000'000LL * c / kRate);
                while (at < start + kLength) {
                    std::this_thread::sleep_until(at);
                    const auto t = Clock::now();
                    auto r = cli.Get("/api/state");
                    const auto d = Clock::now() - t;
                    if (!r || r->status != 200 || r->body.size() < 100) {
                        ++errors;
                    } else {
                        per[c].push_back(std::chrono::duration<double, std::milli>(d).count());
                    }
                    at += gap;
                }
            });
        }
        for (auto& t : clients) t.join();
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        cpu = static_cast<double>(std::clock() - cpu0) / CLOCKS_PER_SEC;
        for (auto& v : per) latMs.insert(latMs.end(), v.begin(), v.end());
        failed = errors;
        sent = static_cast<long long>(latMs.size()) + failed;
    }
    stop = true;
    frames.join();
    ctx.cancel();
    serving.join();

    std::sort(latMs.begin(), latMs.end());
    const double p50 = percentile(latMs, 0.5), p99 = percentile(latMs, 0.99);
    const double rate = static_cast<double>(latMs.size()) / seconds;
    state.counters["rate_per_s"] = rate;
    state.counters["p50_ms"] = p50;
    state.counters["p99_ms"] = p99;
    state.counters["p99_over_aim"] = p99 / kAimMs;
    state.counters["failed"] = static_cast<double>(failed);
    std::printf("/api/state: %lld requests over %.1f s on %d kept-alive connections, %lld failed; process CPU "
                "(server, clients, frames) %.0f %% of one core\n",
                sent, seconds, kConnections, failed, 100 * cpu / seconds);
    std::printf("  rate %.0f/s (target %d/s), p50 %.2f ms, p99 %.2f ms, p99 / 5 ms aim = %.2f\n", rate, kRate, p50,
                p99, p99 / kAimMs);
}

// The same document built and written without the server, for comparison.
void BM_SnapshotOnly(benchmark::State& state) {
    test::TempDir dir;
    auto dirs = core::makeDirs(dir / "roam", dir / "local");
    if (!dirs) {
        state.SkipWithError("no folders");
        return;
    }
    auto app = core::App::New(base::Context(), *dirs, "", "");
    addJobs(*app, dir);
    std::vector<std::string> logs(40, "12:00:00 A match was found");
    test::setLogs(*app, logs);
    test::setRecorder(*app, fullRecorder());
    for (auto _ : state) benchmark::DoNotOptimize(app->Snapshot().dump());
}

BENCHMARK(BM_SnapshotOnly)->Unit(benchmark::kMicrosecond)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_StateUnderLoad)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
