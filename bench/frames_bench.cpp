// Frame handling speed: App::handleFrame on an in-match HUD frame, with a thumbnail due on every
// frame (its 480×270 JPEG included) and, for comparison, with none due. The wall clock stands
// still after the first frame, so the character names are read once and not timed.
#include <benchmark/benchmark.h>

#include <chrono>

#include "core/app.hpp"
#include "core/frames.hpp"
#include "fixtures.hpp"
#include "support/app_access.hpp"
#include "support/temp_dir.hpp"

namespace {

using pelorin::core::App;

void handleHUD(benchmark::State& state, double step) {
    pelorin::test::TempDir dir;
    auto dirs = pelorin::core::makeDirs(dir / "roam", dir / "local");
    if (!dirs) {
        state.SkipWithError("no folders");
        return;
    }
    auto app = App::New(pelorin::base::Context(), *dirs, "", "");
    const auto wall = std::chrono::steady_clock::now();
    App::TestAccess::seams(*app).frameClock = [wall] { return wall; };
    const auto& frame = pelorin::detect::test::Screen("hud_power_2_1");
    double t = 0;
    App::TestAccess::handleFrame(*app, frame, t);  // enters the match and reads the names
    for (auto _ : state) {
        t += step;
        App::TestAccess::handleFrame(*app, frame, t);
    }
    if (App::TestAccess::frames(*app).phase.empty()) state.SkipWithError("no phase");
}

void BM_HandleFrameHUDThumbnail(benchmark::State& s) { handleHUD(s, 4); }
void BM_BoxScale(benchmark::State& s) {
    const auto& frame = pelorin::detect::test::Screen("hud_power_2_1");
    for (auto _ : s) benchmark::DoNotOptimize(pelorin::core::boxScale(frame, 480, 270));
}
void BM_FrameJPEG(benchmark::State& s) {
    const auto& frame = pelorin::detect::test::Screen("hud_power_2_1");
    for (auto _ : s) benchmark::DoNotOptimize(pelorin::core::frameJPEG(frame, 480, 270, 78));
}
void BM_HandleFrameHUD(benchmark::State& s) { handleHUD(s, 0.25); }

BENCHMARK(BM_HandleFrameHUDThumbnail)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_BoxScale)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_FrameJPEG)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_HandleFrameHUD)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
