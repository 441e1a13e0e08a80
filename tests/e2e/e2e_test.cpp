// The whole program on Linux with real processes: a private X server with two monitors and a
// private PulseAudio server; the synthetic game's rendered scenario plays in an ffplay window that
// looks like the game (title, WM_CLASS, its own sound stream) while another application plays a
// tone. Pelorin, from empty folders, has to find the window, record it with the game's sound only,
// recognise every match, and pick the game up again after it was closed and reopened. The same
// scenario as a test video has to give the same matches.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "platform/which.hpp"
#include "support/log_lines.hpp"
#include "support/pulse.hpp"
#include "support/temp_dir.hpp"
#include "support/tone.hpp"
#include "support/xvfb.hpp"

namespace pelorin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Child;
using test::Lines;

// Two matches, as short as the recogniser accepts (20 s of HUD each, rounds 8 s apart): a 3-1 win
// with a ranked result, then a 0-3 loss with a fight-money result, other characters.
constexpr const char* kScenario = R"({"seed": 7, "timeline": [
  {"idle": 5},
  {"match": {"me": "KAZUYA", "opp": "JIN", "rounds": "momm", "result": "ranked", "round_secs": [3, 3, 3, 3]}},
  {"match": {"me": "ASUKA", "opp": "DRAGUNOV", "rounds": "ooo", "result": "money", "round_secs": [4, 4, 4]}},
  {"idle": 3}]})";
constexpr int kVideoFps = 10;  // the analysis reads 4 frames a second
constexpr double kToneHz = 2750;  // the other application's tone: none of the game's frequencies
constexpr double kBedHz = 200;    // the game's quiet tone bed (200 Hz + 300 Hz) plays all the time
constexpr int kPort = 47321;

constexpr const char* kGameClass = "steam_app_1778820";
constexpr const char* kRecStarted = "Recording started";
constexpr const char* kGameClosed = "TEKKEN 8 was closed";

struct Expected {
    std::string me, opp;
    bool win = false;
    int meRounds = 0, oppRounds = 0;
};

std::string describe(const Expected& e) {
    return e.me + " vs " + e.opp + " " + (e.win ? "win " : "loss ") + std::to_string(e.meRounds) + "-" +
           std::to_string(e.oppRounds);
}

// The character names as the recogniser reports them.
std::string charName(std::string s) {
    std::replace(s.begin(), s.end(), ' ', '_');
    return s;
}

struct Scenario {
    fs::path video;
    std::vector<Expected> matches;
    double duration = 0;
    std::string error;
};

std::string missingTools() {
    std::string missing;
    for (const char* p : {"Xvfb", "xrandr", "pulseaudio", "pactl", "ffplay", "ffmpeg", "ffprobe"})
        if (!platform::findOnPath(p)) missing += std::string(" ") + p;
    if (!fs::exists("/usr/bin/python3")) missing += " /usr/bin/python3";
    return missing.empty() ? "" : "missing programs (run scripts/setup.sh --all):" + missing;
}

// The scenario rendered once for the whole program, with what really happened in it.
const Scenario& scenario() {
    static test::TempDir dir;
    static const Scenario s = [] {
        Scenario r;
        const fs::path sim = fs::path(PL_SHARED_DIR) / "game" / "sim.py";
        if (!fs::exists(sim)) {
            r.error = "the synthetic game is missing: " + sim.string() + " (the shared folder beside the source tree)";
            return r;
        }
        test::writeFile(dir / "scenario.json", kScenario);
        r.video = dir / "scenario.mp4";
        auto run = platform::run({"/usr/bin/python3", sim.string(), "video", (dir / "scenario.json").string(), "-o",
                                  r.video.string(), "--fps", std::to_string(kVideoFps), "--truth",
                                  (dir / "truth.json").string()},
                                 600s);
        if (!run || run->exitCode != 0) {
            r.error = "sim.py video failed: " + (run ? run->err : run.error().message);
            return r;
        }
        auto truth = nlohmann::json::parse(test::readFile(dir / "truth.json"), nullptr, false);
        if (truth.is_discarded() || !truth.contains("matches")) {
            r.error = "no truth from sim.py";
            return r;
        }
        r.duration = truth.value("duration", 0.0);
        for (const auto& m : truth["matches"])
            r.matches.push_back({charName(m["me"].get<std::string>()), charName(m["opp"].get<std::string>()),
                                 m["win"].get<bool>(), m["me_rounds"].get<int>(), m["opp_rounds"].get<int>()});
        return r;
    }();
    return s;
}

// Waits until nothing listens on the program's port (another copy, perhaps another test, holds it).
bool portFree(std::chrono::seconds limit) {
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

// The matches the program reported, oldest first: one job each in "jobs.json", and a log line
// each ("Match found: vs JIN, win 3-1") that has to agree with it.
std::vector<Expected> reportedMatches(const fs::path& config, const Lines& lines, std::string* problem = nullptr) {
    std::vector<Expected> out;
    auto jobs = nlohmann::json::parse(test::readFile(config / "jobs.json"), nullptr, false);
    if (!jobs.is_array()) return out;
    for (const auto& job : jobs) {
        const auto m = job.value("match", nlohmann::json::object());
        out.push_back({m.value("myChar", ""), m.value("oppChar", ""), m.value("win", false), m.value("meRounds", -1),
                       m.value("oppRounds", -1)});
    }
    std::size_t i = 0;
    for (long at = test::findLine(lines, "Match found: "); at >= 0 && i < out.size();
         at = test::findLine(lines, "Match found: ", at + 1), ++i) {
        const Expected& e = out[i];
        const std::string want = "Match found: vs " + e.opp + ", " + (e.win ? "win " : "loss ") +
                                 std::to_string(e.meRounds) + "-" + std::to_string(e.oppRounds);
        if (problem && lines[std::size_t(at)].find(want) == std::string::npos)
            *problem += "log line \"" + lines[std::size_t(at)] + "\" disagrees with job " + describe(e) + "\n";
    }
    if (i < out.size()) out.resize(i);  // a job counts once its line is there
    return out;
}

// The program in its own folders (empty at start) and its own process group.
class Program {
public:
    Program(const fs::path& home, std::vector<std::pair<std::string, std::string>> env) : home_(home) {
        fs::create_directories(home / "bin");
        // A stand-in browser: nothing opens a real one.
        test::writeFile(home / "bin" / "xdg-open", "#!/bin/sh\nexit 0\n");
        fs::permissions(home / "bin" / "xdg-open", fs::perms::owner_all);
        Child::Options o;
        o.output = home / "stderr.txt";
        o.env = {{"XDG_CONFIG_HOME", (home / "config").string()},
                 {"XDG_DATA_HOME", (home / "data").string()},
                 {"HOME", home.string()},
                 {"PL_NO_BROWSER", "1"},
                 {"LC_ALL", "en_US.UTF-8"},
                 {"PATH", (home / "bin").string() + ":" + std::getenv("PATH")}};
        o.env.insert(o.env.end(), env.begin(), env.end());
        child_ = Child({PELORIN_EXE}, o);
    }
    ~Program() { stop(); }

    // Asks the program to end, as Ctrl+C would; kills what is left.
    void stop() {
        if (!child_) return;
        ::kill(child_.pid(), SIGTERM);
        for (int i = 0; i < 100 && !child_.ended(); ++i) std::this_thread::sleep_for(100ms);
        child_.stop();
    }

    bool running() { return !child_.ended(); }
    fs::path config() const { return home_ / "config" / "Pelorin"; }
    fs::path log() const { return config() / "log.txt"; }
    fs::path rec() const { return home_ / "data" / "Pelorin" / "rec"; }
    Lines lines() const { return test::readLines(log()); }
    std::string tail() const {
        std::string t = test::readFile(home_ / "stderr.txt");
        return t.size() > 4000 ? t.substr(t.size() - 4000) : t;
    }

    // Waits for a log line containing needle at or after line `from`; its index, or -1.
    long waitFor(std::string_view needle, std::chrono::seconds limit, long from = 0) {
        return test::waitForLine(log(), needle, limit, from, [this] { return running(); });
    }
    // Waits until the program has reported n matches; the ones reported.
    std::vector<Expected> waitForMatches(std::size_t n, std::chrono::seconds limit, std::string& problem) {
        Lines l;
        test::waitForLines(log(), [&](const Lines& ls) { return reportedMatches(config(), ls).size() >= n; }, limit, l,
                           [this] { return running(); });
        return reportedMatches(config(), l, &problem);
    }

private:
    fs::path home_;
    Child child_;
};

void expectMatches(const std::vector<Expected>& got, const std::vector<Expected>& want, const std::string& log) {
    ASSERT_GE(got.size(), want.size()) << log;
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE("match " + std::to_string(i + 1) + ": " + describe(want[i]));
        EXPECT_EQ(got[i].me, want[i].me);
        EXPECT_EQ(got[i].opp, want[i].opp);
        EXPECT_EQ(got[i].win, want[i].win);
        EXPECT_EQ(got[i].meRounds, want[i].meRounds);
        EXPECT_EQ(got[i].oppRounds, want[i].oppRounds);
    }
}

std::string joined(const Lines& lines) {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
}

// The sink-inputs of the private server whose process is pid.
int streamsOf(const test::PulseServer& pa, pid_t pid) {
    auto out = pa.pactl({"-f", "json", "list", "sink-inputs"});
    if (!out) return 0;
    auto j = nlohmann::json::parse(*out, nullptr, false);
    if (!j.is_array()) return 0;
    int n = 0;
    for (const auto& s : j) {
        const auto props = s.value("properties", nlohmann::json::object());
        if (props.value("application.process.id", "") == std::to_string(pid)) ++n;
    }
    return n;
}

bool waitForStreamOf(const test::PulseServer& pa, pid_t pid) {
    for (int i = 0; i < 200; ++i) {
        if (streamsOf(pa, pid) > 0) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// The game: the video in a borderless window on the second monitor, titled and classed like the
// game, its sound on the private server.
Child openGame(const fs::path& video, const std::string& display, const fs::path& out) {
    Child::Options o;
    o.output = out;
    o.env = {{"DISPLAY", display}, {"SDL_VIDEO_X11_WMCLASS", kGameClass}, {"SDL_AUDIODRIVER", "pulseaudio"},
             {"SDL_VIDEODRIVER", "x11"}};
    return Child({"ffplay", "-hide_banner", "-loglevel", "error", "-nostats", "-noborder", "-left", "2020", "-top",
                  "120", "-x", "1280", "-y", "720", "-window_title", "TEKKEN 8", video.string()},
                 o);
}

// The finished sound segments of the rolling recording, in order.
std::vector<fs::path> soundSegments(const fs::path& rec) {
    std::vector<fs::path> lists, out;
    for (const auto& e : fs::directory_iterator(rec))
        if (e.path().extension() == ".csv" && e.path().filename().string().starts_with("a")) lists.push_back(e.path());
    std::sort(lists.begin(), lists.end());
    for (const auto& l : lists)
        for (const std::string& line : test::readLines(l))
            if (auto comma = line.find(','); comma != std::string::npos) out.push_back(rec / line.substr(0, comma));
    return out;
}

std::set<fs::path> videoSegments(const fs::path& rec) {
    std::set<fs::path> out;
    for (const auto& e : fs::directory_iterator(rec))
        if (e.path().extension() == ".ts" && e.path().filename().string().starts_with("s")) out.insert(e.path());
    return out;
}

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("PL_TEST_VIDEO");
        const std::string missing = missingTools();
        ASSERT_TRUE(missing.empty()) << missing;
        ASSERT_TRUE(scenario().error.empty()) << scenario().error;
        ASSERT_EQ(scenario().matches.size(), 2u);
        ASSERT_TRUE(portFree(180s)) << "127.0.0.1:" << kPort << " stays taken by another copy of the program";
    }
    // From the start of the recording: the whole scenario, and time to spare on a busy machine.
    std::chrono::seconds matchesLimit() const {
        return std::chrono::seconds(static_cast<int>(scenario().duration) + 90);
    }
};

TEST_F(EndToEnd, RecordsTheGameWindowWithItsOwnSound) {
    test::Xvfb x(3840, 1080, {{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}});
    ASSERT_TRUE(x.ok()) << x.error();
    test::PulseServer pa;
    ASSERT_TRUE(pa.ok()) << pa.error();
    test::TempDir dir;
    const fs::path ffmpeg = *platform::findOnPath("ffmpeg");

    // Another application plays a steady tone through the same sink all along.
    Child::Options toneOpts;
    toneOpts.output = dir / "tone.txt";
    Child tone({ffmpeg.string(), "-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-f", "lavfi", "-i",
                "sine=frequency=" + std::to_string(int(kToneHz)) + ":sample_rate=48000", "-f", "pulse", "other"},
               toneOpts);
    ASSERT_TRUE(waitForStreamOf(pa, tone.pid())) << test::readFile(dir / "tone.txt");

    Program app(dir / "home", {{"DISPLAY", x.display()}, {"PULSE_SERVER", pa.server()}});
    ASSERT_GE(app.waitFor("Waiting for TEKKEN 8", 120s), 0) << app.tail();

    Child game = openGame(scenario().video, x.display(), dir / "ffplay1.txt");
    ASSERT_TRUE(waitForStreamOf(pa, game.pid())) << test::readFile(dir / "ffplay1.txt");
    const long started = app.waitFor(kRecStarted, 60s);
    ASSERT_GE(started, 0) << app.tail();
    {
        // The game's part of the second monitor (its window), with the game's own sound.
        const std::string line = app.lines()[std::size_t(started)];
        EXPECT_NE(line.find("TEKKEN 8 screen (1280×720)"), std::string::npos) << line;
        EXPECT_NE(line.find("TEKKEN 8's sound"), std::string::npos) << line;
    }

    {
        SCOPED_TRACE("matches of the game window");
        std::string problem;
        const auto got = app.waitForMatches(scenario().matches.size(), matchesLimit(), problem);
        EXPECT_EQ(problem, "");
        expectMatches(got, scenario().matches, app.tail());
    }
    // Recorded without a stop since it began.
    EXPECT_EQ(test::countLines(app.lines(), kRecStarted), 1u) << joined(app.lines());

    // The tone fills the sink: anything recording the sink as a whole would have it.
    const std::string monitor = std::string(test::PulseServer::kSink) + ".monitor";
    const test::Samples mixed = test::decodeMono(ffmpeg, {"-f", "pulse", "-i", monitor, "-t", "2"}, 16000, 60s);
    ASSERT_TRUE(mixed.error.empty()) << mixed.error;
    const double inSink = test::median(test::blockAmplitudes(mixed, kToneHz, 0.5));
    EXPECT_GT(inSink, 0.05);

    // The recording holds the game's sound and not the tone.
    const auto segs = soundSegments(app.rec());
    ASSERT_GE(segs.size(), 20u) << "sound segments in " << app.rec();
    std::string concat = "concat:";
    for (std::size_t i = 0; i < segs.size(); ++i) concat += (i ? "|" : "") + segs[i].string();
    const test::Samples rec = test::decodeMono(ffmpeg, {"-i", concat}, 16000);
    ASSERT_TRUE(rec.error.empty()) << rec.error;
    ASSERT_GT(rec.x.size(), 16000u * 40);
    const double bed = test::median(test::blockAmplitudes(rec, kBedHz, 1));
    const double other = test::median(test::blockAmplitudes(rec, kToneHz, 1));
    std::printf("sound: tone %.4f in the sink; recording: game bed %.4f, tone %.6f\n", inSink, bed, other);
    EXPECT_GT(bed, 0.005) << "the game's sound is missing";
    EXPECT_LT(other, 1e-3) << "the other application's tone was recorded (game bed " << bed << ")";
    EXPECT_LT(other, bed / 20);

    // The game closes: the recording stops; it opens again: the recording resumes.
    const std::set<fs::path> before = videoSegments(app.rec());
    game.stop();
    const long closed = app.waitFor(kGameClosed, 30s, started + 1);
    ASSERT_GE(closed, 0) << joined(app.lines());
    Child again = openGame(scenario().video, x.display(), dir / "ffplay2.txt");
    ASSERT_TRUE(waitForStreamOf(pa, again.pid())) << test::readFile(dir / "ffplay2.txt");
    const long resumed = app.waitFor(kRecStarted, 60s, closed + 1);
    ASSERT_GE(resumed, 0) << joined(app.lines());
    EXPECT_NE(app.lines()[std::size_t(resumed)].find("TEKKEN 8's sound"), std::string::npos);
    // The new session writes segments of its own.
    bool newSegment = false;
    for (int i = 0; i < 120 && !newSegment; ++i) {
        for (const auto& p : videoSegments(app.rec())) newSegment = newSegment || !before.contains(p);
        if (!newSegment) std::this_thread::sleep_for(250ms);
    }
    EXPECT_TRUE(newSegment) << "no new segment after the game reopened";
    app.stop();
}

TEST_F(EndToEnd, TestVideoGivesTheSameMatches) {
    test::TempDir dir;
    Program app(dir / "home", {{"PL_TEST_VIDEO", scenario().video.string()}});
    const long started = app.waitFor(kRecStarted, 120s);
    ASSERT_GE(started, 0) << app.tail();
    EXPECT_NE(app.lines()[std::size_t(started)].find("Test video"), std::string::npos);
    std::string problem;
    const auto got = app.waitForMatches(scenario().matches.size(), matchesLimit(), problem);
    EXPECT_EQ(problem, "");
    expectMatches(got, scenario().matches, app.tail());
    app.stop();
}

}  // namespace
}  // namespace pelorin
