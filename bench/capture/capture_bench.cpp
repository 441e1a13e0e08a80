// Recorder figures, printed: this program's CPU and memory during a recording with sound, and a cut
// of three minutes against a bare ffmpeg join of the same files.
//   bench_capture [seconds recorded, default 30]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/format.hpp"
#include "base/paths.hpp"
#include "capture/segment_store.hpp"
#include "platform/process.hpp"

namespace fs = std::filesystem;
using namespace pelorin;
using namespace pelorin::capture;
using namespace std::chrono_literals;

namespace {

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// VmRSS or VmHWM in MiB.
double memMiB(const std::string& key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key + ":", 0) == 0) return std::atof(line.c_str() + key.size() + 1) / 1024.0;
    }
    return 0;
}

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void recording(const fs::path& ffmpeg, const fs::path& ffprobe, const fs::path& dir, int seconds) {
    auto store = NewRecorder(dir, ffmpeg, ffprobe, 480);
    if (!store) {
        std::printf("recorder: %s\n", store.error().message.c_str());
        return;
    }
    // The beep feed's own cost, to tell it apart from the recording's.
    double genCpu = 0;
    {
        double c = cpuSeconds();
        BeepSound a(BeepOptions{});
        auto data = a.Data();
        auto t = Clock::now();
        while (since(t) < 5) {
            while (data->tryReceive()) {
            }
            std::this_thread::sleep_for(10ms);
        }
        a.Close();
        genCpu = (cpuSeconds() - c) / 5;
    }

    SessionOpts o;
    o.Source.Graph = "color=c=gray:s=640x360:r=60,realtime";
    o.Encoder = "libx264";
    o.Height = 720;
    o.T0 = Clock::now() - 3600s;
    o.Audio = std::make_shared<BeepSound>(BeepOptions{});
    std::size_t frames = 0;
    o.OnFrame = [&](double, std::span<const std::uint8_t>) { ++frames; };
    o.Logf = [](const std::string& line) { std::printf("log: %s\n", line.c_str()); };
    base::Context ctx;
    Signal stop;
    double rss0 = memMiB("VmRSS");
    double cpu0 = cpuSeconds();
    auto t0 = Clock::now();
    base::Status st;
    std::thread runner([&] { st = (*store)->Run(ctx, stop, o); });
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    double cpu = cpuSeconds() - cpu0;
    double wall = since(t0);
    double rss = memMiB("VmRSS"), hwm = memMiB("VmHWM");
    stop.raise();
    runner.join();
    o.Audio->Close();
    const double pool = 7.0 * static_cast<double>(kFrameBytes) / (1 << 20);  // queue of 6 + the one being filled
    std::printf("recording: %.1f s, %zu analysis frames, result %s\n", wall, frames, st ? "ok" : st.error().message.c_str());
    std::printf("  CPU of this program: %.2f %% of one core (beep feed alone: %.2f %%; without it: %.2f %%)\n",
                100 * cpu / wall, 100 * genCpu, 100 * (cpu / wall - genCpu));
    std::printf("  memory: RSS %.1f MiB before, %.1f MiB during (peak %.1f); growth %.1f MiB, of which the frame pool "
                "at most %.1f MiB\n",
                rss0, rss, hwm, rss - rss0, pool);
    std::printf("  buffered %.1f s in %zu segments\n", (*store)->Buffered(), (*store)->segs.size());
}

bool sh(const std::vector<std::string>& argv) {
    auto r = platform::run(argv, 30min);
    if (!r || r->exitCode != 0) {
        std::printf("failed: %s %s\n", argv[0].c_str(), r ? r->err.c_str() : r.error().message.c_str());
        return false;
    }
    return true;
}

void cutting(const fs::path& ffmpeg, const fs::path& ffprobe, const fs::path& dir) {
    auto store = NewRecorder(dir, ffmpeg, ffprobe, 480);
    if (!store) return;
    Recorder& r = **store;
    const int n = 90;  // three minutes
    std::printf("cut: making %d picture and sound segments...\n", n);
    if (!sh({base::utf8(ffmpeg), "-v", "error", "-f", "lavfi", "-i", "testsrc2=s=1280x720:r=60", "-t", std::to_string(2 * n),
             "-c:v", "libx264", "-preset", "ultrafast", "-g", "30", "-bf", "0", "-f", "segment", "-segment_time", "2",
             "-segment_format", "mpegts", "-segment_format_options", "output_ts_offset=1000",
             base::utf8(dir / "s001_%06d.ts")}) ||
        !sh({base::utf8(ffmpeg), "-v", "error", "-f", "lavfi", "-i", "sine=f=440:r=48000", "-t", std::to_string(2 * n + 1),
             "-ac", "2", "-c:a", "aac", "-b:a", "192k", "-f", "segment", "-segment_time", "2", "-segment_format", "mpegts",
             "-segment_format_options", "output_ts_offset=1000", base::utf8(dir / "a001_%06d.ts")}))
        return;
    for (int i = 0; i < n; ++i) {
        char v[32], a[32];
        std::snprintf(v, sizeof v, "s001_%06d.ts", i);
        std::snprintf(a, sizeof a, "a001_%06d.ts", i);
        r.addSegment(dir / v, 1, false, 1000 + 2 * i, 1002 + 2 * i);
        r.addSegment(dir / a, 1, true, 1000 + 2 * i, 1002 + 2 * i);
    }
    base::Context ctx;
    // The same join run bare: list written, one ffmpeg, nothing else.
    std::vector<Segment> V, A;
    for (auto& s : r.segs) (s.Audio ? A : V).push_back(s);
    fs::path list = dir / "bare.txt";
    (void)writeConcatList(list, V);
    std::string parts = "concat:";
    for (std::size_t i = 0; i < A.size(); ++i) parts += (i ? "|" : "") + base::utf8(A[i].Path);
    std::vector<std::string> bare = {base::utf8(ffmpeg), "-hide_banner", "-loglevel", "error", "-y", "-f", "concat",
                                     "-safe", "0", "-i", base::utf8(list), "-itsoffset", "0.000000", "-i", parts,
                                     "-map", "0:v:0", "-map", "1:a:0", "-c:v", "copy", "-af",
                                     base::format("atrim=start=0,aresample=async=1:min_hard_comp=0.01:first_pts=0,atrim=end=%.3f", 2.0 * n),
                                     "-c:a", "aac", "-b:a", "160k", "-movflags", "+faststart", base::utf8(dir / "bare.mp4")};
    double bestCut = 1e9, bestBare = 1e9;
    for (int round = 0; round < 3; ++round) {
        auto t = Clock::now();
        sh(bare);
        bestBare = std::min(bestBare, since(t));
        t = Clock::now();
        auto c = r.Cut(ctx, dir / "cut.mp4", 1000, 1000 + 2 * n);
        bestCut = std::min(bestCut, since(t));
        if (!c) {
            std::printf("cut failed: %s\n", c.error().message.c_str());
            return;
        }
        if (round == 0) std::printf("  clip: base %.3f, length %.3f\n", c->base, c->length);
    }
    std::printf("  Cut %.3f s, bare join %.3f s (best of 3): ratio %.3f\n", bestCut, bestBare, bestCut / bestBare);
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
    fs::path ffmpeg = "/usr/bin/ffmpeg", ffprobe = "/usr/bin/ffprobe";
    fs::path dir = fs::temp_directory_path() / ("pelorin-bench-" + std::to_string(::getpid()));
    recording(ffmpeg, ffprobe, dir / "rec", seconds);
    cutting(ffmpeg, ffprobe, dir / "cut");
    std::error_code ec;
    fs::remove_all(dir, ec);
}
