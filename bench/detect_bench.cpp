// Detection speed: Analyze on three kinds of frame, a full name search on both strips, and the
// same template searches done by OpenCV's matchTemplate (TM_CCOEFF_NORMED) for comparison.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <functional>
#include <vector>

#include "detect/features.hpp"
#include "detect/namehud.hpp"
#include "fixtures.hpp"

#ifdef PL_BENCH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace detect = pelorin::detect;
using detect::test::ScreenFrame;

namespace {

void analyzeOn(benchmark::State& state, const char* screen) {
    detect::Frame f = ScreenFrame(screen);
    for (auto _ : state) benchmark::DoNotOptimize(detect::Analyze(f));
}
void BM_AnalyzeHUD(benchmark::State& s) { analyzeOn(s, "hud_power_2_1"); }
void BM_AnalyzeResult(benchmark::State& s) { analyzeOn(s, "ranked_win"); }
void BM_AnalyzeMoney(benchmark::State& s) { analyzeOn(s, "money_win"); }
void BM_AnalyzeMenu(benchmark::State& s) { analyzeOn(s, "menu"); }

void BM_NamesFullSearch(benchmark::State& state) {
    detect::Frame f = ScreenFrame("hud_power_2_1");
    for (auto _ : state) benchmark::DoNotOptimize(detect::Names(f));
}

BENCHMARK(BM_AnalyzeHUD)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_AnalyzeResult)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_AnalyzeMoney)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_AnalyzeMenu)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_NamesFullSearch)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// ---- The same searches, ours against OpenCV ----

struct Search {
    const std::vector<double>* img;
    int imgW, x0, y0, x1, y1;
    const detect::Tmpl* t;
};

// The template searches Analyze makes on a menu frame (every search that can run on one frame
// kind) and the coarse name searches of one vertical offset on both strips.
std::vector<Search> analyzeSearches(const std::vector<double>& grey) {
    const detect::References& r = detect::Refs();
    return {{&grey, 640, 282, 125, 360, 202, &r.vs},          {&grey, 640, 10, 27, 80, 77, &r.rankpts},
            {&grey, 640, 54, 8, 118, 30, &r.tpLeft},          {&grey, 640, 54, 8, 118, 30, &r.tpLeftProwess},
            {&grey, 640, 490, 8, 590, 30, &r.tpRight},        {&grey, 640, 490, 8, 590, 30, &r.tpRightProwess},
            {&grey, 640, 5, 15, 70, 175, &r.total}};
}

std::vector<Search> nameSearches(const std::vector<double>& left, const std::vector<double>& right) {
    std::vector<Search> out;
    for (const auto& n : detect::Refs().names) {
        out.push_back({&left, 190, 0, 7, 190, 25, &n.t});
        out.push_back({&right, 180, 0, 7, 180, 25, &n.t});
    }
    return out;
}

// Thread CPU time, so that other work on the machine does not count.
double cpuMicros() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e6 + double(ts.tv_nsec) / 1e3;
}

double medianMicros(const std::function<void()>& fn, int reps) {
    std::vector<double> us;
    for (int i = 0; i < reps; ++i) {
        const double a = cpuMicros();
        fn();
        us.push_back(cpuMicros() - a);
    }
    std::sort(us.begin(), us.end());
    return us[us.size() / 2];
}

void runOurs(const std::vector<Search>& ss) {
    for (const Search& s : ss)
        benchmark::DoNotOptimize(detect::nccBest(s.img->data(), s.imgW, s.x0, s.y0, s.x1, s.y1, *s.t));
}

#ifdef PL_BENCH_OPENCV
struct CvSearch {
    cv::Mat region, tmpl;
};

std::vector<CvSearch> toCv(const std::vector<Search>& ss) {
    std::vector<CvSearch> out;
    for (const Search& s : ss) {
        const int h = int(s.img->size()) / s.imgW;
        cv::Mat img(h, s.imgW, CV_64F, const_cast<double*>(s.img->data()));
        cv::Mat region, t;
        img(cv::Rect(s.x0, s.y0, s.x1 - s.x0, s.y1 - s.y0)).convertTo(region, CV_32F);
        cv::Mat(int(s.t->h), int(s.t->w), CV_64F, const_cast<double*>(s.t->px.data())).convertTo(t, CV_32F);
        out.push_back({region, t});
    }
    return out;
}

void runCv(const std::vector<CvSearch>& ss) {
    cv::Mat res;
    for (const CvSearch& s : ss) {
        cv::matchTemplate(s.region, s.tmpl, res, cv::TM_CCOEFF_NORMED);
        double mx = 0;
        cv::Point at;
        cv::minMaxLoc(res, nullptr, &mx, nullptr, &at);
        benchmark::DoNotOptimize(mx);
    }
}
#endif

void compare() {
    detect::Frame menu = ScreenFrame("menu");
    detect::Frame hud = ScreenFrame("hud_power_2_1");
    const std::vector<double> grey = menu.gray640();
    const std::vector<double> left = hud.whiteRows(10, 200, 50, 82);
    const std::vector<double> right = hud.whiteRows(1080, 1260, 50, 82);
    const auto a = analyzeSearches(grey);
    const auto n = nameSearches(left, right);
    const double oursA = medianMicros([&] { runOurs(a); }, 301);
    const double oursN = medianMicros([&] { runOurs(n); }, 101);
    std::printf("\nSame searches, median thread CPU time of repeated runs:\n");
    std::printf("  %-44s ours %8.1f us\n", "Analyze searches (menu frame, 7 templates)", oursA);
    std::printf("  %-44s ours %8.1f us\n", "name searches (52 templates x 2 strips)", oursN);
#ifdef PL_BENCH_OPENCV
    cv::setNumThreads(1);
    const auto ca = toCv(a);
    const auto cn = toCv(n);
    const double cvA = medianMicros([&] { runCv(ca); }, 301);
    const double cvN = medianMicros([&] { runCv(cn); }, 101);
    std::printf("  %-44s OpenCV %6.1f us  ratio OpenCV/ours %.2f\n", "Analyze searches", cvA, cvA / oursA);
    std::printf("  %-44s OpenCV %6.1f us  ratio OpenCV/ours %.2f\n", "name searches", cvN, cvN / oursN);
    std::printf("  (OpenCV %s, float images, single thread)\n", CV_VERSION);
#else
    std::printf("  OpenCV not available: no comparison\n");
#endif
}

}  // namespace

int main(int argc, char** argv) {
    if (auto st = detect::Init(); !st) {
        std::fprintf(stderr, "%s\n", st.error().message.c_str());
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    compare();
    return 0;
}
