// pelorin-detect: splits a recorded video (or raw frames on standard input) into its matches.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "detect/frame_loop.hpp"
#include "detect/references.hpp"
#include "detect/teach.hpp"
#include "platform/files.hpp"
#include "platform/stdio.hpp"
#include "platform/system.hpp"
#include "platform/which.hpp"
#include "platform/process.hpp"

namespace fs = std::filesystem;
using namespace pelorin;

namespace {

constexpr const char* kUsage =
    "usage: pelorin-detect [--refs DIR] [--features] [--fps N] VIDEO|-\n"
    "       pelorin-detect refs make -o DIR [--vs PNG] [--hud PNG=LEFT,RIGHT]... [--practice-light PNG]\n"
    "                      [--practice-dark PNG] [--ranked PNG] [--money PNG] [--money-pc PNG]\n"
    "       pelorin-detect refs check DIR VIDEO\n"
    "  VIDEO       decoded with ffmpeg at N frames per second (default 4), scaled to 1280x720\n"
    "  -           raw 1280x720 rgb24 frames on standard input, frame n at time n / N\n"
    "  --features  also print one JSON line per frame with its measurements\n"
    "  --refs DIR  use the reference images of the pack DIR in place of the built-in ones\n"
    "  refs make   teach a pack from screenshots of each screen (names as displayed, e.g. \"ARMOR KING\")\n"
    "  refs check  per reference image: its best score over VIDEO and on how many frames it passed\n";

constexpr const char* kFFmpeg = platform::onWindows() ? "ffmpeg.exe" : "ffmpeg";

// ffmpeg beside this program, else on the search path.
std::optional<fs::path> findFFmpeg() {
    std::error_code ec;
    if (auto self = platform::executablePath()) {
        fs::path p = self->parent_path() / kFFmpeg;
        if (fs::is_regular_file(p, ec)) return p;
    }
    return platform::findOnPath(kFFmpeg);
}

std::string utf8(const fs::path& p) {
    std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
}

std::string fpsText(double fps) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", fps);
    return buf;
}

int fail(const std::string& msg) {
    std::fprintf(stderr, "pelorin-detect: %s\n", msg.c_str());
    return 1;
}

// Decodes video with ffmpeg and hands its frames to consume.
int runVideo(const std::string& video, double fpsValue, const std::function<base::Status(const detect::ReadFn&)>& consume) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::path(std::u8string(video.begin(), video.end())), ec)) return fail("cannot open " + video);
    auto ffmpeg = findFFmpeg();
    if (!ffmpeg) return fail("ffmpeg was not found beside the program or on the PATH");
    const std::string fps = fpsText(fpsValue);
    std::vector<std::string> argv = {
        utf8(*ffmpeg), "-hide_banner", "-loglevel", "error", "-nostdin", "-i", video,
        "-an", "-sn", "-vf", "fps=" + fps + ",scale=1280:720:flags=bilinear", "-pix_fmt", "rgb24", "-f", "rawvideo", "-"};
    platform::SpawnOptions so;
    so.pipeStdout = true;
    so.pipeStderr = true;
    auto proc = platform::Process::start(argv, so);
    if (!proc) return fail("ffmpeg: " + proc.error().message);
    // Error output is collected on a side thread so that ffmpeg never blocks on a full pipe.
    std::string errText;
    std::thread errReader([&] {
        char buf[4096];
        for (;;) {
            std::int64_t n = proc->readStderrWhileAlive(buf, sizeof buf);
            if (n <= 0) break;
            errText.append(buf, std::size_t(n));
            if (errText.size() > 8192) errText.erase(0, errText.size() - 8192);
        }
    });
    // The reads end with ffmpeg even where another process holds its pipes (under wine, see Process).
    auto st = consume([&](void* buf, std::size_t n) { return proc->readStdoutWhileAlive(buf, n); });
    if (!st) proc->kill();
    auto code = proc->wait(std::chrono::seconds(30));
    if (!code) {
        proc->kill();
        code = proc->wait(std::chrono::seconds(5));
    }
    errReader.join();
    while (!errText.empty() && (errText.back() == '\n' || errText.back() == '\r')) errText.pop_back();
    if (code && *code != 0) {
        return fail("ffmpeg could not decode " + video + " (exit code " + std::to_string(*code) + ")" +
                    (errText.empty() ? "" : ": " + errText));
    }
    if (!st) return fail(st.error().message);
    return 0;
}

int runStdin(const detect::RunOptions& opts) {
    // Raw bytes: no newline translation on Windows.
    if (!platform::binaryStdin()) return fail("cannot read standard input in binary mode");
    auto st = detect::RunFrames(
        [](void* buf, std::size_t n) -> std::int64_t {
            std::size_t k = std::fread(buf, 1, n, stdin);
            if (k == 0 && std::ferror(stdin)) return -1;
            return std::int64_t(k);
        },
        opts, std::cout);
    if (!st) return fail(st.error().message);
    return 0;
}

int runVideo(const std::string& video, const detect::RunOptions& opts) {
    return runVideo(video, opts.fps, [&](const detect::ReadFn& read) { return detect::RunFrames(read, opts, std::cout); });
}

fs::path pathOf(const std::string& utf8Path) { return fs::path(std::u8string(utf8Path.begin(), utf8Path.end())); }

int usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

std::string today() {
    const auto d = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()));
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", int(d.year()), unsigned(d.month()), unsigned(d.day()));
    return buf;
}

int refsMake(const std::vector<std::string>& args) {
    std::string out;
    std::vector<detect::Shot> shots;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (i + 1 >= args.size() || (a != "-o" && a.rfind("--", 0) != 0)) return usage();
        const std::string value = args[++i];
        if (a == "-o") {
            out = value;
            continue;
        }
        auto screen = detect::screenByName(a.substr(2));
        if (!screen || *screen == detect::Screen::Names) return usage();  // strips come from the page only
        detect::Shot shot;
        shot.screen = *screen;
        std::string png = value;
        if (*screen == detect::Screen::Hud) {
            // PNG=LEFT,RIGHT; a path may hold '=', a name never does.
            const auto eq = value.rfind('=');
            const auto comma = eq == std::string::npos ? eq : value.find(',', eq);
            if (comma == std::string::npos) return fail("--hud wants PNG=LEFT,RIGHT, not " + value);
            png = value.substr(0, eq);
            shot.left = value.substr(eq + 1, comma - eq - 1);
            shot.right = value.substr(comma + 1);
        }
        auto rgb = detect::loadScreenshot(pathOf(png));
        if (!rgb) return fail(rgb.error().message);
        shot.rgb = std::move(*rgb);
        shot.label = png;
        shots.push_back(std::move(shot));
    }
    if (out.empty() || shots.empty()) return usage();
    if (auto st = detect::Init(); !st) return fail(st.error().message);
    auto lesson = detect::Teach(shots, detect::builtIn());
    if (!lesson) return fail(lesson.error().message);
    for (const detect::Taught& t : lesson->images) {
        std::printf("%-28s %3lldx%-3lld from %s: own %.3f", t.file.c_str(), static_cast<long long>(t.image.w),
                    static_cast<long long>(t.image.h), t.from.c_str(), t.own);
        if (t.other >= 0) std::printf(", other screens at most %.3f (%s)", t.other, t.otherFrom.c_str());
        std::printf("%s\n", t.problem.empty() ? "" : "  REFUSED");
    }
    std::fflush(stdout);
    if (!lesson->ok()) {
        std::string why = lesson->problems();
        while (!why.empty() && why.back() == '\n') why.pop_back();
        return fail("the new references do not tell the screens apart; nothing was written:\n" + why);
    }
    if (auto st = detect::WritePack(pathOf(out), *lesson, false, today()); !st) return fail(st.error().message);
    return 0;
}

int refsCheck(const std::string& dir, const std::string& video) {
    if (auto st = detect::Init(); !st) return fail(st.error().message);
    detect::RecoverPack(pathOf(dir));
    auto set = detect::loadPack(pathOf(dir));
    if (!set) return fail(set.error().message);
    for (const detect::Refusal& r : set->refused) std::fprintf(stderr, "pelorin-detect: %s\n", r.line().c_str());
    const std::vector<std::string> own = detect::packFiles(pathOf(dir));
    detect::RefTally tally(set->refs);
    const int code = runVideo(video, 4, [&](const detect::ReadFn& read) {
        return detect::ForEachFrame(read, [&](const detect::Frame& f, std::int64_t) { tally.Add(f); });
    });
    if (code != 0) return code;
    for (const detect::RefStat& s : tally.Stats()) {
        const bool fromPack = std::find(own.begin(), own.end(), s.file) != own.end();
        std::printf("%-28s best %6.3f  passed %lld of %lld frames%s\n", s.file.c_str(), s.best,
                    static_cast<long long>(s.passed), static_cast<long long>(tally.Frames()), fromPack ? "  (pack)" : "");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args = platform::commandLine(argc, argv);
    argc = static_cast<int>(args.size());
    if (argc >= 2 && args[1] == "refs") {
        if (argc >= 3 && args[2] == "make") return refsMake({args.begin() + 3, args.end()});
        if (argc == 5 && args[2] == "check") return refsCheck(args[3], args[4]);
        return usage();
    }
    detect::RunOptions opts;
    std::string input, refs;
    bool haveInput = false;
    for (int i = 1; i < argc; ++i) {
        const std::string& a = args[i];
        if (a == "--features") {
            opts.features = true;
        } else if (a == "--refs" && i + 1 < argc) {
            refs = args[++i];
        } else if (a == "--fps" && i + 1 < argc) {
            char* end = nullptr;
            opts.fps = std::strtod(args[++i].c_str(), &end);
            if (!end || *end != '\0' || !(opts.fps > 0) || opts.fps > 1000) return fail("bad --fps value");
        } else if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if ((a.empty() || a[0] != '-' || a == "-") && !haveInput) {
            input = a;
            haveInput = true;
        } else {
            return usage();
        }
    }
    if (!haveInput) return usage();
    if (auto st = detect::Init(); !st) return fail(st.error().message);
    if (!refs.empty()) {
        auto st = detect::usePack(pathOf(refs), [](const detect::Refusal& r) {
            std::fprintf(stderr, "pelorin-detect: %s\n", r.line().c_str());
        });
        if (!st) return fail(st.error().message);
    }
    return input == "-" ? runStdin(opts) : runVideo(input, opts);
}
