// Stand-in ffmpeg and ffprobe: copies of a test program that answer like ffmpeg and note each run.
#include "support/fake_tools.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "media/ffmpeg.hpp"
#include "platform/files.hpp"

namespace pelorin::test {
namespace {

std::map<std::string, std::string> readConfig(const std::filesystem::path& file) {
    std::map<std::string, std::string> cfg;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        if (auto eq = line.find('='); eq != std::string::npos) cfg[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return cfg;
}

std::vector<std::string> split(const std::string& list) {
    std::vector<std::string> out;
    std::stringstream ss(list);
    for (std::string item; std::getline(ss, item, ',');)
        if (!item.empty()) out.push_back(item);
    return out;
}

}  // namespace

int fakeMain(int argc, char** argv) {
    auto exe = *platform::executablePath();
    auto dir = exe.parent_path();
    // "<own file name>.cfg" when there is one, else the folder's "fake.cfg".
    auto own = dir / (exe.filename().string() + ".cfg");
    auto cfg = readConfig(std::filesystem::exists(own) ? own : dir / "fake.cfg");
    std::vector<std::string> args(argv + 1, argv + argc);
    auto note = [&](const std::string& what) { std::ofstream(dir / "runs.txt", std::ios::app) << what << "\n"; };
    auto has = [&](const char* a) { return std::find(args.begin(), args.end(), a) != args.end(); };
    bool fail = cfg["fail"] == "1";
    if (auto hang = cfg["hang"]; !hang.empty()) {
        note("hang");
        std::this_thread::sleep_for(std::chrono::seconds(std::stoi(hang)));
    }
    if (has("-filters")) {
        note("filters");
        if (fail) return 1;
        std::printf(
            "Filters:\n  T.. = Timeline support\n  .S. = Slice threading\n  ..C = Command support\n"
            "  A = Audio input/output\n  V = Video input/output\n  N = Dynamic number and/or type of input/output\n"
            "  | = Source or sink filter\n");
        for (auto& f : split(cfg["filters"]))
            std::printf(" ..C %-16s V->V       The %s filter.\n", f.c_str(), f.c_str());
        return 0;
    }
    if (has("-devices")) {
        note("devices");
        if (fail) return 1;
        std::printf(
            "Devices:\n D. = Demuxing supported\n .E = Muxing supported\n --\n  E sdl,sdl2        SDL2 output "
            "device\n");
        for (auto& d : split(cfg["devices"])) std::printf(" D  %-16s A device\n", d.c_str());
        return 0;
    }
    if (has("-h")) {
        note("options");
        if (fail) return 1;
        std::printf("Video options:\n-vsync              video sync method\n-fps_mode           set framerate mode\n");
        return 0;
    }
    if (auto it = std::find(args.begin(), args.end(), "-c:v"); it != args.end() && it + 1 != args.end()) {
        std::string joined;
        for (auto& a : args) joined += (joined.empty() ? "" : " ") + a;
        note("enc " + joined);
        auto ok = split(cfg["encoders"]);
        if (std::find(ok.begin(), ok.end(), *(it + 1)) != ok.end()) return 0;
        std::fprintf(stderr, "Unknown encoder '%s'\n", (it + 1)->c_str());
        return 1;
    }
    note("other");
    return 0;
}

std::string selfBytes() {
    std::ifstream in(*platform::executablePath(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void makeFakeTools(const std::filesystem::path& dir, const std::string& cfg) {
    std::filesystem::create_directories(dir);
    auto self = *platform::executablePath();
    using std::filesystem::copy_options;
    std::filesystem::copy_file(self, dir / std::string(media::kFFmpegName), copy_options::overwrite_existing);
    std::filesystem::copy_file(self, dir / std::string(media::kFFprobeName), copy_options::overwrite_existing);
    std::ofstream(dir / "fake.cfg", std::ios::binary) << cfg;
}

std::vector<std::string> fakeRuns(const std::filesystem::path& dir) {
    std::vector<std::string> lines;
    std::ifstream in(dir / "runs.txt");
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

}  // namespace pelorin::test
