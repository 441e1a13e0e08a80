// pelorin-detect: splits a recorded video (or raw frames on standard input) into its matches.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "detect/run.hpp"
#include "platform/files.hpp"
#include "platform/stdio.hpp"
#include "platform/which.hpp"
#include "platform/process.hpp"

namespace fs = std::filesystem;
using namespace pelorin;

namespace {

constexpr const char* kUsage =
    "usage: pelorin-detect [--features] [--fps N] VIDEO|-\n"
    "  VIDEO       decoded with ffmpeg at N frames per second (default 4), scaled to 1280x720\n"
    "  -           raw 1280x720 rgb24 frames on standard input, frame n at time n / N\n"
    "  --features  also print one JSON line per frame with its measurements\n";

#ifdef _WIN32
constexpr const char* kFFmpeg = "ffmpeg.exe";
#else
constexpr const char* kFFmpeg = "ffmpeg";
#endif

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

int runVideo(const std::string& video, const detect::RunOptions& opts) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::path(std::u8string(video.begin(), video.end())), ec)) return fail("cannot open " + video);
    auto ffmpeg = findFFmpeg();
    if (!ffmpeg) return fail("ffmpeg was not found beside the program or on the PATH");
    const std::string fps = fpsText(opts.fps);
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
            std::int64_t n = proc->readStderr(buf, sizeof buf);
            if (n <= 0) break;
            errText.append(buf, std::size_t(n));
            if (errText.size() > 8192) errText.erase(0, errText.size() - 8192);
        }
    });
    auto st = detect::RunFrames([&](void* buf, std::size_t n) { return proc->readStdout(buf, n); }, opts, std::cout);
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

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args = platform::commandLine(argc, argv);
    argc = static_cast<int>(args.size());
    detect::RunOptions opts;
    std::string input;
    bool haveInput = false;
    for (int i = 1; i < argc; ++i) {
        const std::string& a = args[i];
        if (a == "--features") {
            opts.features = true;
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
            std::fputs(kUsage, stderr);
            return 2;
        }
    }
    if (!haveInput) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (auto st = detect::Init(); !st) return fail(st.error().message);
    return input == "-" ? runStdin(opts) : runVideo(input, opts);
}
