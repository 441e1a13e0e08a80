// The whole program's own cost while it records a match: runs Pelorin on a video (PL_TEST_VIDEO,
// played in real time with its sound) in private folders and samples its CPU time and memory from
// /proc once a second. ffmpeg's children are not counted.
//   bench_app VIDEO [seconds, default 300]
// VIDEO should show matches (a rendered scenario of the synthetic game, see README). Port 47321 must
// be free.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"

namespace fs = std::filesystem;
using namespace pelorin;
using namespace std::chrono_literals;

namespace {

// User plus system CPU seconds from a process's or a thread's stat file (/proc/PID[/task/TID]/stat).
double cpuSeconds(const fs::path& stat) {
    std::ifstream in(stat);
    std::string s((std::istreambuf_iterator<char>(in)), {});
    auto close = s.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(s.substr(close + 2));
    std::string f;
    std::vector<std::string> v;
    while (fields >> f) v.push_back(f);
    if (v.size() < 13) return -1;
    // After the name: state(0) ... utime(11) stime(12).
    return (std::atof(v[11].c_str()) + std::atof(v[12].c_str())) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double rssMiB(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    return 0;
}

// One thread's name, CPU seconds and times it went to sleep or was preempted, from /proc.
struct ThreadUse {
    std::string name;
    double cpu = 0;
    long long switches = 0;
};

std::map<int, ThreadUse> threads(int pid) {
    std::map<int, ThreadUse> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        const int tid = std::atoi(e.path().filename().c_str());
        ThreadUse t;
        std::ifstream comm(e.path() / "comm");
        std::getline(comm, t.name);
        std::ifstream status(e.path() / "status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                t.switches += std::atoll(line.c_str() + line.find(':') + 1);
        t.cpu = std::max(0.0, cpuSeconds(e.path() / "stat"));
        out[tid] = t;
    }
    return out;
}

// How many lines of the file hold the text.
int countLines(const fs::path& log, std::string_view needle) {
    std::ifstream in(log);
    std::string line;
    int n = 0;
    while (std::getline(in, line))
        if (line.find(needle) != std::string::npos) ++n;
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_app VIDEO [seconds]\n");
        return 2;
    }
    const fs::path video = fs::absolute(argv[1]);
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 300;
    const fs::path home = fs::temp_directory_path() / ("pelorin-bench-" + std::to_string(getpid()));
    fs::create_directories(home);

    platform::SpawnOptions opts;
    opts.env = {{"HOME", home.string()},
                {"XDG_CONFIG_HOME", (home / "config").string()},
                {"XDG_DATA_HOME", (home / "data").string()},
                {"PL_NO_BROWSER", "1"},
                {"PL_TEST_VIDEO", video.string()}};
    opts.outputFile = home / "stderr.txt";
    auto proc = platform::Process::start({PL_PROGRAM}, opts);
    if (!proc) {
        std::fprintf(stderr, "cannot start %s: %s\n", PL_PROGRAM, proc.error().message.c_str());
        return 1;
    }
    const int pid = static_cast<int>(proc->pid());

    // Warm-up: the tools are found and the first session starts.
    for (int i = 0; i < 60 && countLines(home / "stderr.txt", "Recording started") == 0; ++i) std::this_thread::sleep_for(1s);
    if (countLines(home / "stderr.txt", "Recording started") == 0) {
        std::fprintf(stderr, "the recording did not start; see %s\n", (home / "stderr.txt").c_str());
        return 1;
    }
    std::this_thread::sleep_for(5s);

    const double cpu0 = cpuSeconds("/proc/" + std::to_string(pid) + "/stat");
    const auto threads0 = threads(pid);
    const auto t0 = std::chrono::steady_clock::now();
    double rssMax = 0, rssSum = 0;
    int samples = 0;
    for (int i = 0; i < seconds; ++i) {
        std::this_thread::sleep_for(1s);
        double r = rssMiB(pid);
        rssMax = std::max(rssMax, r);
        rssSum += r;
        ++samples;
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpuSeconds("/proc/" + std::to_string(pid) + "/stat") - cpu0;
    // Per thread name: what each thread did while measured (threads started meanwhile count whole).
    std::map<std::string, ThreadUse> byName;
    long long wakes = 0;
    for (const auto& [tid, t] : threads(pid)) {
        ThreadUse d = t;
        if (auto before = threads0.find(tid); before != threads0.end() && before->second.name == t.name) {
            d.cpu -= before->second.cpu;
            d.switches -= before->second.switches;
        }
        auto& sum = byName[t.name];
        sum.cpu += d.cpu;
        sum.switches += d.switches;
        wakes += d.switches;
    }
    const int matches = countLines(home / "stderr.txt", "Match found");
    proc->terminate();
    proc->wait(10s);

    std::printf("Pelorin alone over %.0f s of recording (ffmpeg children not counted):\n", wall);
    std::printf("  CPU      %.2f %% of one core (aim: at most 1 %%)\n", 100 * cpu / wall);
    std::printf("  RSS      mean %.1f MiB, peak %.1f MiB (aim: at most 40 MiB)\n", rssSum / std::max(samples, 1), rssMax);
    std::printf("  wakes    %.0f a second (context switches of all its threads)\n", static_cast<double>(wakes) / wall);
    std::printf("  matches  %d found while measuring and warming up\n", matches);
    std::vector<std::pair<std::string, ThreadUse>> sorted(byName.begin(), byName.end());
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second.cpu > b.second.cpu; });
    std::printf("  by thread (CPU %% of one core, wakes a second):\n");
    for (const auto& [name, t] : sorted)
        if (t.cpu > 0 || t.switches > 0)
            std::printf("    %-16s %5.2f %%  %6.1f\n", name.c_str(), 100 * t.cpu / wall, static_cast<double>(t.switches) / wall);
    std::error_code ec;
    fs::remove_all(home, ec);
    return 0;
}
