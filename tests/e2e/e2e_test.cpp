// The whole program on Linux with real processes, as a player uses it for an evening: a private X
// server with two monitors and a private PulseAudio server; the synthetic game's rendered scenario
// plays in an ffplay window that looks like the game (title, WM_CLASS, its own sound stream) while
// another application plays a tone; the test Google and companion website run in this process.
// Pelorin starts from empty folders, is signed in through its page in headless Chromium, and has
// to record, recognise, cut and upload every match while the game window moves to the other
// monitor and back, is minimised, is closed and reopened, the network to Google is cut, and
// Pelorin itself is killed in the middle of an upload and started again. The same scenario as a
// test video has to give the same matches.
//
// PlayersEvening is the short form (every CI run); PlayersLongEvening (ctest label e2e-long) plays
// 25 minutes of game time and runs only when PL_E2E_LONG is set (scripts/test.sh -L e2e-long).
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/clip_media.hpp"
#include "e2e/scenario.hpp"
#include "platform/process.hpp"
#include "platform/which.hpp"
#include "support/fake_google.hpp"
#include "support/log_lines.hpp"
#include "support/pulse.hpp"
#include "support/temp_dir.hpp"
#include "support/tone.hpp"
#include "support/xvfb.hpp"

namespace pelorin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using test::Child;
using test::Lines;
using Clock = std::chrono::steady_clock;
using namespace e2e;

// Three matches, as short as the recogniser accepts (rounds of 3-4 s), with idle stretches where
// the faults happen: the window moves in the first, is minimised in the second, the game is
// closed and reopened in the third.
constexpr const char* kShortScenario = R"({"seed": 7, "timeline": [
  {"idle": 14},
  {"match": {"me": "KAZUYA", "opp": "JIN", "rounds": "momm", "result": "ranked", "round_secs": [3, 3, 3, 3]}},
  {"idle": 26},
  {"match": {"me": "ASUKA", "opp": "DRAGUNOV", "rounds": "ooo", "result": "money", "round_secs": [4, 4, 4]}},
  {"idle": 26},
  {"match": {"me": "PAUL", "opp": "LAW", "rounds": "mmm", "result": "ranked", "round_secs": [3, 4, 3],
             "stage": "light"}},
  {"idle": 4}]})";

// A long evening: ranked and fight-money matches, rematch chains, a disconnect, practice, a round
// to the timer, the other display language; about 25 minutes. The game shows the other language
// first: once the caption has been read, matches are recognised by it for the next ten minutes,
// and a player does not change the game's language in the middle of an evening.
constexpr const char* kLongScenario = R"({"seed": 11, "timeline": [
  {"idle": 14},
  {"match": {"me": "ARMOR KING", "opp": "KING", "rounds": "ommm", "result": "ranked", "lang": "ru",
             "round_secs": [13, 15, 12, 14]}},
  {"match": {"me": "ARMOR KING", "opp": "KING", "rounds": "ooo", "result": "ranked", "lang": "ru", "vs": false,
             "round_secs": [12, 11, 14]}},
  {"idle": 26},
  {"match": {"me": "KAZUYA", "opp": "JIN", "rounds": "momm", "result": "ranked", "round_secs": [12, 15, 10, 14]}},
  {"idle": 26},
  {"match": {"me": "ASUKA", "opp": "DRAGUNOV", "rounds": "ooo", "result": "money", "round_secs": [14, 12, 16]}},
  {"match": {"me": "ASUKA", "opp": "DRAGUNOV", "rounds": "momoo", "result": "money", "vs": false,
             "round_secs": [15, 13, 12, 16, 11], "platform": "pc"}},
  {"match": {"me": "ASUKA", "opp": "DRAGUNOV", "rounds": "mmm", "result": "money", "vs": false,
             "round_secs": [10, 12, 14]}},
  {"idle": 30},
  {"practice": {"secs": 40, "me": "LEE", "opp": "NINA", "stage": "light"}},
  {"idle": 8},
  {"match": {"me": "PAUL", "opp": "LAW", "rounds": "omomm", "result": "ranked", "round_secs": [60, 14, 12, 15, 13]}},
  {"idle": 6},
  {"match": {"me": "LEE", "opp": "NINA", "rounds": "mo", "result": "none", "round_secs": [14, 12]}},
  {"idle": 10},
  {"match": {"me": "JACK-8", "opp": "LEO", "rounds": "mmom", "result": "money", "caption": "prowess",
             "round_secs": [16, 14, 12, 13]}},
  {"idle": 6},
  {"match": {"me": "DEVIL JIN", "opp": "XIAOYU", "rounds": "oommm", "result": "ranked",
             "round_secs": [14, 12, 15, 13, 16]}},
  {"idle": 6},
  {"match": {"me": "BRYAN", "opp": "LILI", "rounds": "mmm", "result": "money", "round_secs": [12, 13, 14]}},
  {"match": {"me": "BRYAN", "opp": "LILI", "rounds": "omoo", "result": "money", "vs": false,
             "round_secs": [15, 12, 13, 14]}},
  {"idle": 6},
  {"match": {"me": "HWOARANG", "opp": "ZAFINA", "rounds": "momom", "result": "ranked", "stage": "light",
             "round_secs": [14, 13, 12, 15, 16]}},
  {"idle": 6},
  {"match": {"me": "REINA", "opp": "FENG", "rounds": "mmm", "result": "ranked", "round_secs": [13, 12, 15]}},
  {"idle": 8}]})";

constexpr double kToneHz = 2750;  // the other application's tone: none of the game's frequencies
constexpr double kBedHz = 200;    // the game's quiet tone bed (200 Hz + 300 Hz) plays all the time
constexpr double kKoHz = 500;     // the game's beep at each KO
constexpr int kGameX = 2020, kGameY = 120;  // the game's place on the second monitor

constexpr const char* kGameClass = "steam_app_1778820";
constexpr const char* kWaiting = "Waiting for TEKKEN 8";
constexpr const char* kRecStarted = "Recording started";
constexpr const char* kGameClosed = "TEKKEN 8 was closed";
constexpr const char* kMoved = "TEKKEN 8 moved or changed size";
constexpr const char* kMatchFound = "Match found: ";
constexpr const char* kSaved = "Saved to Google Drive: ";
constexpr const char* kUploadRetry = "Upload failed (will retry later)";
constexpr const char* kSignedIn = "Signed in to Google";

// Where the faults happen, in seconds of the scenario (the game's own time line); the game is
// minimised for kMinimised in the idle stretch after the first match.
struct Plan {
    const char* scenario;
    double moveAt, moveBackAt;  // the window on the first monitor in between
    int cutAfterMatch;          // the network is cut once this many matches were found...
    std::chrono::seconds cutFor;
    int killAfterMatch;         // ...and Pelorin killed in the first upload after this many
};
constexpr auto kMinimised = 20s;
// A clip's KO beep against the stage's, either way. The stage's sink delivers the game's sound
// 70-250 ppm faster than the system clock while ffplay plays into it; the paced feed follows that
// clock, so the limit is the same however long the evening. The stage's own figure for a KO varies
// by up to 25 ms between the KOs of one match, and the limit leaves room for that.
constexpr double kSync = 0.040;
const Plan kShort{kShortScenario, 3, 9, 1, 35s, 2};
const Plan kLong{kLongScenario, 3, 9, 1, 120s, 4};

std::string missingTools() {
    std::string missing;
    for (const char* p : {"Xvfb", "xrandr", "xdotool", "xprop", "pulseaudio", "pactl", "ffplay", "ffmpeg", "ffprobe",
                          "node"})
        if (!platform::findOnPath(p)) missing += std::string(" ") + p;
    for (const char* f : {"/usr/bin/python3", "/usr/bin/chromium"})
        if (!fs::exists(f)) missing += std::string(" ") + f;
    return missing.empty() ? "" : "missing programs (run scripts/setup.sh --all):" + missing;
}

// The scenarios, rendered once for the whole program, with what really happened in them.
const test::TempDir& renderDir() {
    static test::TempDir dir;
    return dir;
}
const Scenario& shortScenario() {
    static const Scenario s = render(renderDir().path(), "short", kShortScenario);
    return s;
}
const Scenario& longScenario() {
    static const Scenario s = render(renderDir().path(), "long", kLongScenario);
    return s;
}

// The program in its own folders (kept across runs) and its own process group.
class Program {
public:
    Program(const fs::path& exe, const fs::path& home, std::vector<std::pair<std::string, std::string>> env)
        : home_(home) {
        fs::create_directories(home / "bin");
        // A stand-in browser: nothing opens a real one.
        test::writeFile(home / "bin" / "xdg-open", "#!/bin/sh\nexit 0\n");
        fs::permissions(home / "bin" / "xdg-open", fs::perms::owner_all);
        Child::Options o;
        o.output = home / ("stderr" + std::to_string(runs_++) + ".txt");
        o.env = {{"XDG_CONFIG_HOME", (home / "config").string()},
                 {"XDG_DATA_HOME", (home / "data").string()},
                 {"HOME", home.string()},
                 {"PL_NO_BROWSER", "1"},
                 {"LC_ALL", "en_US.UTF-8"},
                 {"PATH", (home / "bin").string() + ":" + std::getenv("PATH")}};
        o.env.insert(o.env.end(), env.begin(), env.end());
        stderr_ = o.output;
        child_ = Child({exe.string()}, o);
    }
    ~Program() { stop(); }

    // Asks the program to end, as Ctrl+C would; kills what is left.
    void stop() {
        if (!child_) return;
        ::kill(child_.pid(), SIGTERM);
        for (int i = 0; i < 100 && !child_.ended(); ++i) std::this_thread::sleep_for(100ms);
        child_.stop();
    }
    // Kills the program at once, as a crash would, then whatever it left in its process group.
    void crash() {
        if (!child_) return;
        ::kill(child_.pid(), SIGKILL);
        child_.stop();
    }

    pid_t pid() const { return child_.pid(); }
    bool running() { return !child_.ended(); }
    fs::path config() const { return home_ / "config" / "Pelorin"; }
    fs::path log() const { return config() / "log.txt"; }
    fs::path rec() const { return home_ / "data" / "Pelorin" / "rec"; }
    Lines lines() const { return test::readLines(log()); }
    std::string tail() const {
        std::string t = test::readFile(stderr_);
        return t.size() > 4000 ? t.substr(t.size() - 4000) : t;
    }
    // Resident memory in bytes, 0 when unknown.
    std::int64_t rss() const {
        for (const std::string& l : test::readLines("/proc/" + std::to_string(pid()) + "/status"))
            if (l.starts_with("VmRSS:")) return std::atoll(l.c_str() + 6) * 1024;
        return 0;
    }

    // Processor time used so far (user and system), in seconds.
    double cpuSeconds() const {
        const std::string stat = test::readFile("/proc/" + std::to_string(pid()) + "/stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) return 0;
        std::vector<std::string> f;
        std::size_t from = close + 2;
        for (std::size_t sp; (sp = stat.find(' ', from)) != std::string::npos; from = sp + 1)
            f.push_back(stat.substr(from, sp - from));
        if (f.size() < 13) return 0;  // utime and stime are the 12th and 13th after the name
        return static_cast<double>(std::atoll(f[11].c_str()) + std::atoll(f[12].c_str())) /
               static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    Clock::time_point since() const { return since_; }

    // Waits for a log line containing needle at or after line `from`; its index, or -1.
    long waitFor(std::string_view needle, std::chrono::seconds limit, long from = 0) {
        return test::waitForLine(log(), needle, limit, from, [this] { return running(); });
    }

private:
    Clock::time_point since_ = Clock::now();
    static inline int runs_ = 0;
    fs::path home_, stderr_;
    Child child_;
};

// The sink-inputs of the private server whose process is pid.
int streamsOf(const test::PulseServer& pa, pid_t pid) {
    auto out = pa.pactl({"-f", "json", "list", "sink-inputs"});
    if (!out) return 0;
    auto j = json::parse(*out, nullptr, false);
    if (!j.is_array()) return 0;
    int n = 0;
    for (const auto& s : j) {
        const auto props = s.value("properties", json::object());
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

// The game: the video from `from` seconds on, in a borderless window on the second monitor,
// titled and classed like the game, its sound on the private server.
Child openGame(const fs::path& video, const std::string& display, const fs::path& out, double from = 0) {
    Child::Options o;
    o.output = out;
    // ffplay shows each frame when it reckons the sound of that moment is heard, counting two of
    // its 2048-sample buffers (85 ms) between it and the speaker; the sound server is asked for that
    // latency, so that picture and sound leave the game together, as a game's do.
    o.env = {{"DISPLAY", display}, {"SDL_VIDEO_X11_WMCLASS", kGameClass}, {"SDL_AUDIODRIVER", "pulseaudio"},
             {"SDL_VIDEODRIVER", "x11"}, {"PULSE_LATENCY_MSEC", "85"}};
    std::vector<std::string> argv = {"ffplay", "-hide_banner", "-loglevel", "error", "-nostats", "-noborder",
                                     "-left", std::to_string(kGameX), "-top", std::to_string(kGameY),
                                     "-x", "1280", "-y", "720", "-window_title", "TEKKEN 8"};
    if (from > 0) argv.insert(argv.end(), {"-ss", std::to_string(from)});
    argv.push_back(video.string());
    return Child(argv, o);
}

// Runs a small X tool against the test's display; its output, or "" when it failed.
std::string xtool(const std::vector<std::string>& argv) {
    auto r = platform::run(argv, 20s);
    return r && r->exitCode == 0 ? r->out : std::string();
}

std::string gameWindow() {
    std::string out = xtool({"xdotool", "search", "--class", kGameClass});
    if (auto nl = out.find('\n'); nl != std::string::npos) out.resize(nl);
    return out;
}

// Video segments in the rolling recording now.
std::size_t videoSegments(const fs::path& rec) {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(rec, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".ts" && it->path().filename().string().starts_with("s")) ++n;
    return n;
}

// ---- clip analysis (Media, analyse and flashes in clip_media.hpp)

// The start of each KO beep: the 500 Hz amplitude in windows of 10 ms every 2.5 ms. A beep holds
// its level for 250 ms (a click at a join does not) and stands well above the 100 ms before it
// (whatever the stream's volume); it starts where the amplitude first reaches half that level.
std::vector<double> koBeeps(const Media& m, double* levelOut = nullptr) {
    const test::Samples& s = m.sound;
    const auto win = static_cast<std::size_t>(0.010 * s.rate), hop = static_cast<std::size_t>(0.0025 * s.rate);
    std::vector<double> amp;
    for (std::size_t at = 0; at + win <= s.x.size(); at += hop) amp.push_back(test::toneAmplitude(s, kKoHz, at, win));
    const std::size_t hold = 40, rise = 8;  // 100 ms and 20 ms of windows
    std::vector<double> out, levels;
    for (std::size_t i = hold; i + rise + hold <= amp.size(); ++i) {
        const auto at = amp.begin() + static_cast<long>(i);
        const double level = *std::min_element(at + rise, at + rise + hold);
        if (level < 0.005 || amp[i] < level / 2 || amp[i - 1] >= level / 2) continue;
        const double before = *std::max_element(at - hold, at - rise);
        if (before * 4 > level) continue;
        out.push_back(m.soundStart + (static_cast<double>(i * hop) + static_cast<double>(win) / 2) / s.rate);
        levels.push_back(level);
        i += 120;  // 300 ms: past this beep
    }
    if (levelOut) *levelOut = test::median(levels);
    return out;
}

// The nearest beep to a flash, as beep minus flash (1e9 without beeps).
double beepMinusFlash(const std::vector<double>& beeps, double flash) {
    double best = 1e9;
    for (double b : beeps)
        if (std::abs(b - flash) < std::abs(best)) best = b - flash;
    return best;
}

// Mean absolute difference of two small grey pictures.
double difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    double d = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) d += std::abs(int(a[i]) - int(b[i]));
    return a.empty() ? 1e9 : d / static_cast<double>(a.size());
}

double wallNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The KOs as the player saw and heard them: each flash of the reference with its beep.
struct ShownKo {
    double flash = 0;       // wall clock
    double beepMinusFlash = 0;
};

// The reference's KO for a KO of the scenario, given the wall clock at the scenario's time 0 of the
// part it belongs to (the game as first opened, or as reopened). The game starts playing a little
// after that instant, by the same delay for every KO of a part: it is taken out first.
std::optional<ShownKo> shownFor(const std::vector<ShownKo>& shown, double wallAtZero, const std::vector<double>& partKos,
                                double ko) {
    auto nearest = [&](double wall) -> const ShownKo* {
        const ShownKo* best = nullptr;
        for (const auto& s : shown)
            if (!best || std::abs(s.flash - wall) < std::abs(best->flash - wall)) best = &s;
        return best;
    };
    std::vector<double> delays;
    for (double k : partKos)
        if (const ShownKo* s = nearest(wallAtZero + k); s && std::abs(s->flash - wallAtZero - k) < 2)
            delays.push_back(s->flash - wallAtZero - k);
    if (delays.empty()) return std::nullopt;
    const double want = wallAtZero + ko + test::median(delays);
    const ShownKo* s = nearest(want);
    if (!s || std::abs(s->flash - want) > 0.4) return std::nullopt;
    return *s;
}

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("PL_TEST_VIDEO");
        const std::string missing = missingTools();
        ASSERT_TRUE(missing.empty()) << missing;
        ASSERT_TRUE(portFree(180s)) << "127.0.0.1:" << kPort << " stays taken by another copy of the program";
    }

    void evening(const Plan& plan, const Scenario& sc);
};

// A copy of the program whose configuration trailer names the test website.
fs::path programFor(const fs::path& dir, const test::FakeGoogle& google) {
    const fs::path exe = dir / "pelorin";
    fs::copy_file(PELORIN_EXE, exe, fs::copy_options::overwrite_existing);
    std::string bytes = test::readFile(exe);
    bytes += "#PLCONFIG#{\"site\":\"" + google.root() + "\"}#END#";
    test::writeFile(exe, bytes);
    fs::permissions(exe, fs::perms::owner_all);
    return exe;
}

// The window is minimised in the first idle stretch after a match that is long enough for it.
double minimiseMoment(const Scenario& sc) {
    for (std::size_t i = 0; i < sc.matches.size(); ++i) {
        const double next = i + 1 < sc.matches.size() ? sc.matches[i + 1].start : sc.duration;
        if (next - sc.matches[i].end >= std::chrono::duration<double>(kMinimised).count() + 4)
            return sc.matches[i].end + 2;
    }
    return sc.matches[0].end + 2;
}

// One evening, phase by phase. A phase that fails fatally ends the evening; what it set up is
// taken down in the reverse order of the members.
class Evening {
public:
    Evening(const Plan& plan, const Scenario& sc) : plan_(plan), sc_(sc) {}

    void setUpStage();
    void signIn();
    void startGame();
    void playMatches();
    void settle();
    void readReference();
    void closeForTheNight();
    void checkLogs();
    void checkDrive();
    void checkResources();

private:
    // The faults of playMatches, each started when its moment comes.
    void moveWindow(double p);
    void minimiseWindow(double p);
    void cutNetwork();
    void killInUpload();
    void closeAndReopenGame();

    void checkClip(std::size_t i, const TruthMatch& t, const test::FakeGoogle::File& f);
    void checkThumbnail(std::size_t i, const test::FakeGoogle::File& f, const Media& m);

    // The game's place in the scenario.
    double pos() const { return gameFrom_ + std::chrono::duration<double>(Clock::now() - gameSince_).count(); }
    std::size_t found() const {
        return test::countLines(firstRun_, kMatchFound) + test::countLines(app_->lines(), kMatchFound);
    }
    std::size_t clipsInDrive() const;
    bool allUploaded() const;
    int partOf(double ko) const { return ko < closedAt_ ? 0 : 1; }
    std::optional<ShownKo> shownAt(double ko) const {
        return shownFor(shown_, wallAtZero_[partOf(ko)], partKos_[partOf(ko)], ko);
    }

    const Plan& plan_;
    const Scenario& sc_;
    Clock::time_point began_;

    // The stage.
    std::optional<test::Xvfb> x_;
    std::optional<test::PulseServer> pa_;
    test::TempDir dir_;
    fs::path ffmpeg_, ffprobe_;
    std::optional<test::FakeGoogle> google_;
    fs::path exe_;
    std::vector<std::pair<std::string, std::string>> env_;
    Child tone_;
    std::unique_ptr<Program> app_;

    // The rolling recording's size, sampled all along.
    std::atomic<std::size_t> mostSegments_{0};
    std::jthread sampler_;

    // The game; its place in the scenario is counted from when its sound appears.
    double gameFrom_ = 0;
    Clock::time_point gameSince_;
    Child game_;
    double wallAtZero_[2] = {0, 0};  // the scenario's time 0 as first opened and as reopened
    fs::path refFile_;
    Child ref_;

    // The faults.
    Lines firstRun_;  // the killed program's log (log.txt is emptied at each start)
    std::string gameWin_;
    double minimiseAt_ = 0;
    bool moved_ = false, movedBack_ = false, minimised_ = false, restored_ = false, cut_ = false,
         reconnected_ = false, holding_ = false, killed_ = false, closed_ = false, reopened_ = false;
    Clock::time_point cutSince_, killedAt_;
    int heldBefore_ = 0, droppedDuringCut_ = 0;
    double closedAt_ = 0, downFrom_ = 0, downTo_ = 0, reopenedWall_ = 0;
    std::optional<std::int64_t> rssAfterFirst_;
    Child again_;

    // After the matches.
    double settled_ = 0;
    std::int64_t rssEnd_ = 0;
    double cpu_ = 0, lived_ = 0;
    std::vector<ShownKo> shown_;
    std::vector<double> partKos_[2];
    double partMedian_[2] = {0, 0};
    Lines secondRun_;
    std::vector<test::FakeGoogle::File> clips_;
    std::map<std::string, test::FakeGoogle::File> thumbs_;  // by match id
};

void Evening::setUpStage() {
    began_ = Clock::now();
    x_.emplace(3840, 1080, std::vector<test::XMonitor>{{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}});
    ASSERT_TRUE(x_->ok()) << x_->error();
    ::setenv("DISPLAY", x_->display().c_str(), 1);  // for xdotool and xprop
    pa_.emplace();
    ASSERT_TRUE(pa_->ok()) << pa_->error();
    ffmpeg_ = *platform::findOnPath("ffmpeg");
    ffprobe_ = *platform::findOnPath("ffprobe");
    google_.emplace();
    google_->keepContents = true;
    exe_ = programFor(dir_.path(), *google_);
    env_ = {{"DISPLAY", x_->display()}, {"PULSE_SERVER", pa_->server()}, {"PL_TEST_GOOGLE", google_->root()}};

    // Another application plays a steady tone through the same sink all along.
    Child::Options toneOpts;
    toneOpts.output = dir_ / "tone.txt";
    tone_ = Child({ffmpeg_.string(), "-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-f", "lavfi", "-i",
                   "sine=frequency=" + std::to_string(int(kToneHz)) + ":sample_rate=48000", "-f", "pulse", "other"},
                  toneOpts);
    ASSERT_TRUE(waitForStreamOf(*pa_, tone_.pid())) << test::readFile(dir_ / "tone.txt");

    app_ = std::make_unique<Program>(exe_, dir_ / "home", env_);
    ASSERT_GE(app_->waitFor(kWaiting, 120s), 0) << app_->tail();
}

// Sign-in through the page, as the player does it.
void Evening::signIn() {
    auto r = platform::run({"node", (fs::path(PL_E2E_DIR) / "signin.mjs").string(), google_->root()}, 240s);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->exitCode, 0) << r->out << r->err;
    auto seen = json::parse(r->out, nullptr, false);
    ASSERT_TRUE(seen.is_object()) << r->out << r->err;
    EXPECT_TRUE(seen.value("auth", false)) << "the test Google's authorisation page was never opened";
    EXPECT_EQ(seen.value("callback", ""), "http://127.0.0.1:47321/oauth/callback");
    EXPECT_TRUE(seen.value("signedIn", false));
    EXPECT_EQ(seen.value("email", ""), google_->email);
    ASSERT_GE(app_->waitFor(kSignedIn, 30s), 0) << joined(app_->lines());
}

void Evening::startGame() {
    sampler_ = std::jthread([this, rec = app_->rec()](std::stop_token st) {
        while (!st.stop_requested()) {
            mostSegments_ = std::max<std::size_t>(mostSegments_, videoSegments(rec));
            std::this_thread::sleep_for(1s);
        }
    });

    game_ = openGame(sc_.video, x_->display(), dir_ / "ffplay1.txt");
    ASSERT_TRUE(waitForStreamOf(*pa_, game_.pid())) << test::readFile(dir_ / "ffplay1.txt");
    gameSince_ = Clock::now();
    wallAtZero_[0] = wallNow();
    // A reference of what the screen showed and the speakers played: a corner of the game's
    // window and the sink, both stamped with the wall clock. The game (ffplay) keeps its picture
    // and sound together only to some tens of milliseconds, differently each time it starts, and
    // under load shows a KO's flash a frame late now and then, so each KO of a clip is held to the
    // picture and sound that were really there for it.
    Child::Options refOpts;
    refOpts.output = dir_ / "ref.txt";
    refFile_ = dir_ / "ref.mkv";
    ref_ = Child({ffmpeg_.string(), "-hide_banner", "-loglevel", "error", "-nostdin", "-copyts", "-f", "x11grab",
                  "-framerate", "60", "-video_size", "64x36", "-i",
                  x_->display() + "+" + std::to_string(kGameX) + "," + std::to_string(kGameY), "-f", "pulse", "-i",
                  std::string(test::PulseServer::kSink) + ".monitor", "-c:v", "libx264", "-preset", "ultrafast",
                  "-crf", "10", "-c:a", "pcm_s16le", "-f", "matroska", refFile_.string()},
                 refOpts);

    const long started = app_->waitFor(kRecStarted, 60s);
    ASSERT_GE(started, 0) << app_->tail();
    {
        // The game's part of the second monitor (its window), with the game's own sound.
        const std::string line = app_->lines()[std::size_t(started)];
        EXPECT_NE(line.find("TEKKEN 8 screen (1280×720)"), std::string::npos) << line;
        EXPECT_NE(line.find("TEKKEN 8's sound"), std::string::npos) << line;
    }
    // The tone fills the sink: anything recording the sink as a whole would have it.
    const std::string monitor = std::string(test::PulseServer::kSink) + ".monitor";
    const test::Samples mixed = test::decodeMono(ffmpeg_, {"-f", "pulse", "-i", monitor, "-t", "2"}, 16000, 60s);
    ASSERT_TRUE(mixed.error.empty()) << mixed.error;
    EXPECT_GT(test::median(test::blockAmplitudes(mixed, kToneHz, 0.5)), 0.05);
}

std::size_t Evening::clipsInDrive() const {
    std::size_t n = 0;
    for (const auto& f : google_->files())
        if (!f.folder && f.properties.count("pl") && f.properties.at("pl") == "match") ++n;
    return n;
}

// Every match found has its job, and every job is uploaded (a match is logged just before its job
// is saved).
bool Evening::allUploaded() const {
    auto jobs = json::parse(test::readFile(app_->config() / "jobs.json"), nullptr, false);
    if (!jobs.is_array() || jobs.empty() || jobs.size() < found()) return false;
    for (const auto& j : jobs)
        if (j.value("status", "") != "done") return false;
    return true;
}

// The matches play while the faults happen, in a loop that waits on events.
void Evening::playMatches() {
    const std::string win = gameWindow();
    ASSERT_FALSE(win.empty()) << "no game window";
    gameWin_ = win;
    const auto deadline = Clock::now() + std::chrono::seconds(static_cast<int>(sc_.duration) + 420);
    minimiseAt_ = minimiseMoment(sc_);
    for (;;) {
        ASSERT_LT(Clock::now(), deadline) << "the evening did not finish; log:\n"
                                          << joined(app_->lines()) << app_->tail();
        ASSERT_TRUE(app_->running()) << app_->tail();
        const double p = pos();
        moveWindow(p);
        minimiseWindow(p);
        cutNetwork();
        killInUpload();
        if (::testing::Test::HasFatalFailure()) return;
        closeAndReopenGame();
        if (::testing::Test::HasFatalFailure()) return;
        if (killed_ && !rssAfterFirst_ && test::countLines(app_->lines(), kMatchFound) >= 1)
            rssAfterFirst_ = app_->rss();
        if (reopened_ && found() >= reported(sc_) && allUploaded()) break;
        if (reopened_ && pos() > sc_.duration + 120) break;  // something is missing: the checks below say what
        std::this_thread::sleep_for(250ms);
    }
    settled_ = std::chrono::duration<double>(Clock::now() - killedAt_).count();
}

// The window moves to the first monitor and back.
void Evening::moveWindow(double p) {
    if (!moved_ && p >= plan_.moveAt) {
        xtool({"xdotool", "windowmove", gameWin_, "300", std::to_string(kGameY)});
        moved_ = true;
    }
    if (moved_ && !movedBack_ && p >= plan_.moveBackAt) {
        xtool({"xdotool", "windowmove", gameWin_, std::to_string(kGameX), std::to_string(kGameY)});
        movedBack_ = true;
    }
}

void Evening::minimiseWindow(double p) {
    if (!minimised_ && p >= minimiseAt_) {
        // What the desktop says of a minimised window (a window manager also unmaps it, but an
        // unmapped window that no window manager lists is a closed one).
        xtool({"xprop", "-id", gameWin_, "-f", "_NET_WM_STATE", "32a", "-set", "_NET_WM_STATE",
               "_NET_WM_STATE_HIDDEN"});
        minimised_ = true;
    }
    if (minimised_ && !restored_ && p >= minimiseAt_ + std::chrono::duration<double>(kMinimised).count()) {
        xtool({"xprop", "-id", gameWin_, "-remove", "_NET_WM_STATE"});
        restored_ = true;
    }
}

// The network to Google is cut for a while.
void Evening::cutNetwork() {
    if (!cut_ && found() >= std::size_t(plan_.cutAfterMatch)) {
        google_->setOffline(true);
        cutSince_ = Clock::now();
        cut_ = true;
    }
    if (cut_ && !reconnected_ && Clock::now() - cutSince_ >= plan_.cutFor) {
        droppedDuringCut_ = google_->dropped();
        google_->setOffline(false);
        reconnected_ = true;
    }
}

// Pelorin is killed in the middle of an upload and started again.
void Evening::killInUpload() {
    if (reconnected_ && !holding_ && found() >= std::size_t(plan_.killAfterMatch)) {
        heldBefore_ = google_->piecesHeld();
        google_->setPieceDelay(20s);
        holding_ = true;
    }
    if (holding_ && !killed_ && google_->piecesHeld() > heldBefore_) {
        // A piece is on its way: the program dies in the middle of the upload.
        std::this_thread::sleep_for(1s);
        firstRun_ = app_->lines();
        downFrom_ = pos();
        app_->crash();
        killedAt_ = Clock::now();
        google_->setPieceDelay(0ms);
        // The old lines must not be taken for the new run's.
        std::error_code ec;
        fs::rename(app_->log(), dir_ / "log-first.txt", ec);
        app_ = std::make_unique<Program>(exe_, dir_ / "home", env_);
        // It waits for the game, or finds it at once.
        Lines l;
        ASSERT_TRUE(test::waitForLines(
            app_->log(),
            [](const Lines& ls) { return test::findLine(ls, kWaiting) >= 0 || test::findLine(ls, kRecStarted) >= 0; },
            120s, l, [&] { return app_->running(); }))
            << app_->tail();
        killed_ = true;
    }
}

// Once Pelorin records again, the game closes and opens again where it was.
void Evening::closeAndReopenGame() {
    if (killed_ && !closed_ && app_->waitFor(kRecStarted, 0s) >= 0) {
        downTo_ = pos();
        closedAt_ = pos();
        game_.stop();
        closed_ = true;
    }
    if (closed_ && !reopened_ && app_->waitFor(kGameClosed, 0s) >= 0) {
        again_ = openGame(sc_.video, x_->display(), dir_ / "ffplay2.txt", closedAt_);
        ASSERT_TRUE(waitForStreamOf(*pa_, again_.pid())) << test::readFile(dir_ / "ffplay2.txt");
        gameFrom_ = closedAt_;
        gameSince_ = Clock::now();
        reopenedWall_ = wallNow();
        wallAtZero_[1] = reopenedWall_ - closedAt_;
        gameWin_ = gameWindow();
        reopened_ = true;
    }
}

// The uploads settle (a thumbnail follows its clip).
void Evening::settle() {
    for (int i = 0; i < 120; ++i) {
        std::size_t thumbs = 0;
        for (const auto& f : google_->files())
            if (f.properties.count("pl") && f.properties.at("pl") == "thumb") ++thumbs;
        if (thumbs >= clipsInDrive()) break;
        std::this_thread::sleep_for(250ms);
    }
    rssEnd_ = app_->rss();
    cpu_ = app_->cpuSeconds();
    lived_ = std::chrono::duration<double>(Clock::now() - app_->since()).count();
}

void Evening::readReference() {
    // The reference ends (its file is closed on SIGTERM).
    ::kill(ref_.pid(), SIGTERM);
    for (int i = 0; i < 100 && !ref_.ended(); ++i) std::this_thread::sleep_for(100ms);
    ref_.stop();
    const Media refMedia = analyse(ffmpeg_, ffprobe_, refFile_, true);
    ASSERT_EQ(refMedia.error, "") << test::readFile(dir_ / "ref.txt");
    if (const char* keep = std::getenv("PL_E2E_KEEP")) {
        std::error_code ec;
        fs::copy_file(refFile_, fs::path(keep) / "ref.mkv", fs::copy_options::overwrite_existing, ec);
    }
    std::printf("reference: %zu frames over %.1f s, %.1f s of sound\n", refMedia.frames.size(),
                refMedia.frameTimes.empty() ? 0.0 : refMedia.frameTimes.back() - refMedia.frameTimes.front(),
                static_cast<double>(refMedia.sound.x.size()) / refMedia.sound.rate);
    // Beep minus flash of each KO as the player saw and heard it (the reference is stamped with the
    // wall clock), found for the KOs of the scenario: those the game played as first opened, and as
    // reopened at closedAt.
    for (const auto& t : sc_.matches)
        for (double k : t.kos) partKos_[k < closedAt_ ? 0 : 1].push_back(k);
    double level = 0;
    const auto fl = flashes(refMedia), bp = koBeeps(refMedia, &level);
    std::printf("reference: %zu flashes, %zu beeps (level %.3f)\n", fl.size(), bp.size(), level);
    for (double f : fl) {
        const double best = beepMinusFlash(bp, f);
        if (std::abs(best) < 0.2) shown_.push_back({f, best});
    }
    std::vector<double> seen[2];
    for (int part : {0, 1})
        for (double k : partKos_[part])
            if (auto s = shownAt(k)) seen[part].push_back(s->beepMinusFlash);
    std::vector<double> all = seen[0];
    all.insert(all.end(), seen[1].begin(), seen[1].end());
    for (int part : {0, 1}) partMedian_[part] = test::median(seen[part].empty() ? all : seen[part]);
    std::printf("on the screen and in the sink: %zu of %zu KOs before the game reopened, %zu of %zu after; beep "
                "minus flash %+.0f and %+.0f ms (medians), from %+.0f to %+.0f ms\n",
                seen[0].size(), partKos_[0].size(), seen[1].size(), partKos_[1].size(), partMedian_[0] * 1000,
                partMedian_[1] * 1000, all.empty() ? 0.0 : *std::min_element(all.begin(), all.end()) * 1000,
                all.empty() ? 0.0 : *std::max_element(all.begin(), all.end()) * 1000);
    // Most KOs are seen (a KO on a light stage may not stand out in the window's corner).
    ASSERT_GE(2 * all.size(), partKos_[0].size() + partKos_[1].size());
}

// The game closes for the night.
void Evening::closeForTheNight() {
    const long beforeClose = static_cast<long>(app_->lines().size());
    again_.stop();
    EXPECT_GE(app_->waitFor(kGameClosed, 60s, beforeClose), 0) << joined(app_->lines());
    sampler_.request_stop();
    secondRun_ = app_->lines();
    app_->stop();

    std::printf("evening: %.0f s of wall time; Pelorin down from %.1f to %.1f s of the scenario; everything "
                "uploaded %.0f s after the kill\n",
                std::chrono::duration<double>(Clock::now() - began_).count(), downFrom_, downTo_, settled_);
}

// The story in the logs.
void Evening::checkLogs() {
    {
        SCOPED_TRACE("log of the first run:\n" + joined(firstRun_));
        EXPECT_EQ(test::orderProblem(firstRun_, {kWaiting, kSignedIn, kRecStarted, kMoved, kRecStarted, kMatchFound,
                                                 kUploadRetry, kSaved}),
                  "");
        EXPECT_GE(test::countLines(firstRun_, kMatchFound), std::size_t(plan_.killAfterMatch));
        EXPECT_EQ(test::countLines(firstRun_, kGameClosed), 0u) << "the minimised or moved game counted as closed";
    }
    {
        SCOPED_TRACE("log of the second run:\n" + joined(secondRun_));
        EXPECT_EQ(test::orderProblem(secondRun_, {kRecStarted, kGameClosed, kRecStarted, kMatchFound, kSaved,
                                                  kGameClosed}),
                  "");
        EXPECT_GE(test::findLine(secondRun_, kSaved), 0);
        const long reopenedAt = test::findLine(secondRun_, kRecStarted, test::findLine(secondRun_, kGameClosed));
        if (reopenedAt >= 0) {
            EXPECT_NE(secondRun_[std::size_t(reopenedAt)].find("TEKKEN 8's sound"), std::string::npos);
        }
    }
    EXPECT_GT(droppedDuringCut_, 0) << "nothing reached the test Google while the network was cut";
}

// Drive: every match once, none extra, with the truth's properties.
void Evening::checkDrive() {
    for (const auto& f : google_->files()) {
        if (f.folder || !f.properties.count("pl")) continue;
        if (f.properties.at("pl") == "match") clips_.push_back(f);
        if (f.properties.at("pl") == "thumb") thumbs_[f.properties.count("mid") ? f.properties.at("mid") : ""] = f;
    }
    std::sort(clips_.begin(), clips_.end(),
              [](const auto& a, const auto& b) { return a.properties.at("at") < b.properties.at("at"); });
    std::set<std::string> mids;
    for (const auto& c : clips_)
        EXPECT_TRUE(mids.insert(c.properties.at("mid")).second) << "clip uploaded twice: " << c.name;

    std::vector<bool> used(clips_.size(), false);
    std::size_t missingAllowed = 0;
    for (std::size_t i = 0; i < sc_.matches.size(); ++i) {
        const TruthMatch& t = sc_.matches[i];
        SCOPED_TRACE("match " + std::to_string(i + 1) + ": " + describe(t));
        std::vector<std::size_t> hits;
        for (std::size_t k = 0; k < clips_.size(); ++k) {
            const auto& pr = clips_[k].properties;
            if (pr.at("me") == t.me && pr.at("op") == t.opp && pr.at("seq") == t.seq) hits.push_back(k);
        }
        const bool whileDown = t.end > downFrom_ && t.start < downTo_;
        if (hits.empty() && whileDown) {
            ++missingAllowed;
            continue;
        }
        if (undecided(t)) {
            EXPECT_TRUE(hits.empty()) << "an undecided, disconnected match was uploaded";
            continue;
        }
        EXPECT_EQ(hits.size(), 1u) << "clips of this match in Drive";
        if (hits.size() != 1) continue;
        used[hits[0]] = true;
        checkClip(i, t, clips_[hits[0]]);
        if (::testing::Test::HasFatalFailure()) return;
    }
    for (std::size_t k = 0; k < clips_.size(); ++k) EXPECT_TRUE(used[k]) << "a clip of no match: " << clips_[k].name;
    EXPECT_LE(missingAllowed, 1u);
}

// The clip of match i: its properties; it plays, its KO flashes and KO beeps agree, the other
// application is not in it; its thumbnail.
void Evening::checkClip(std::size_t i, const TruthMatch& t, const test::FakeGoogle::File& f) {
    const auto& pr = f.properties;
    if (t.win) {
        EXPECT_EQ(pr.at("res"), *t.win ? "W" : "L");
    }
    EXPECT_EQ(pr.at("sc"), std::to_string(t.meRounds) + "-" + std::to_string(t.oppRounds));
    EXPECT_EQ(pr.at("mode"), t.result == "ranked" ? "ranked" : "other");
    EXPECT_EQ(f.appProperties, f.properties);
    EXPECT_EQ(f.mimeType, "video/mp4");
    EXPECT_EQ(static_cast<std::int64_t>(f.content.size()), f.size);

    const fs::path clip = dir_ / ("clip" + std::to_string(i + 1) + ".mp4");
    test::writeFile(clip, f.content);
    const Media m = analyse(ffmpeg_, ffprobe_, clip);
    ASSERT_EQ(m.error, "");
    ASSERT_GT(m.frames.size(), 100u);
    double level = 0;
    const auto fl = flashes(m), bp = koBeeps(m, &level);
    std::printf("  %s: KO beep level %.4f\n", t.me.c_str(), level);
    EXPECT_EQ(fl.size(), t.kos.size()) << "KO flashes";
    EXPECT_EQ(bp.size(), t.kos.size()) << "KO beeps at " << ::testing::PrintToString(bp);
    for (std::size_t r = 0; r < fl.size(); ++r) {
        const double best = beepMinusFlash(bp, fl[r]);
        const double ko = r < t.kos.size() ? t.kos[r] : t.end;
        const auto seen = r < t.kos.size() ? shownAt(ko) : std::nullopt;
        const double was = seen ? seen->beepMinusFlash : partMedian_[partOf(ko)];
        std::printf("  %s round %zu: flash at %.3f s, beep %+.0f ms (on the screen and in the sink %+.0f ms%s)\n",
                    t.me.c_str(), r + 1, fl[r], best * 1000, was * 1000, seen ? "" : ", not seen: the median");
        EXPECT_GE(best - was, -kSync) << "KO " << r + 1 << ": flash at " << fl[r] << " s";
        EXPECT_LE(best - was, kSync) << "KO " << r + 1 << ": flash at " << fl[r] << " s";
    }
    const double bed = test::median(test::blockAmplitudes(m.sound, kBedHz, 1));
    const double other = test::median(test::blockAmplitudes(m.sound, kToneHz, 1));
    EXPECT_GT(bed, 0.005) << "the game's sound is missing";
    EXPECT_LT(other, 1e-3) << "the other application's tone was recorded (game bed " << bed << ")";
    EXPECT_LT(other, bed / 20);

    checkThumbnail(i, f, m);
}

// The thumbnail is one of the clip's frames, within the match.
void Evening::checkThumbnail(std::size_t i, const test::FakeGoogle::File& f, const Media& m) {
    auto th = thumbs_.find(f.properties.at("mid"));
    ASSERT_NE(th, thumbs_.end()) << "no thumbnail";
    EXPECT_EQ(th->second.mimeType, "image/jpeg");
    const fs::path jpg = dir_ / ("thumb" + std::to_string(i + 1) + ".jpg");
    test::writeFile(jpg, th->second.content);
    auto d = platform::run({ffmpeg_.string(), "-hide_banner", "-nostdin", "-loglevel", "error", "-i", jpg.string(),
                            "-vf", "scale=" + std::to_string(kSmallW) + ":" + std::to_string(kSmallH) + ",format=gray",
                            "-f", "rawvideo", "-"},
                           60s);
    ASSERT_TRUE(d && d->exitCode == 0 && d->out.size() == kSmallW * kSmallH) << "the thumbnail does not decode";
    const auto small = greyBytes(d->out, 0);
    std::size_t bestAt = 0;
    std::vector<double> diffs;
    for (std::size_t k = 0; k < m.frames.size(); ++k) {
        diffs.push_back(difference(small, m.frames[k]));
        if (diffs[k] < diffs[bestAt]) bestAt = k;
    }
    const double bestDiff = diffs[bestAt], typical = test::median(diffs);
    std::printf("  thumbnail: frame at %.2f s of %.2f, difference %.1f (median %.1f)\n", m.frameTimes[bestAt],
                m.frameTimes.back(), bestDiff, typical);
    EXPECT_LT(bestDiff, 8.0);
    EXPECT_LT(bestDiff, typical / 2);
    // Inside the match: after its start (at most 1 s into the clip before it) and before the
    // 2.5 s kept after the result.
    EXPECT_GT(m.frameTimes[bestAt], 0.5);
    EXPECT_LT(m.frameTimes[bestAt], m.frameTimes.back() - 2.0);
}

// Resources: the rolling recording stays within its bound, the memory does not grow.
void Evening::checkResources() {
    double held = 0;
    for (const auto& c : clips_) held += std::atof(c.properties.at("dur").c_str());
    {
        std::vector<double> secs;
        double bytes = 0;
        for (const auto& c : clips_) {
            secs.push_back(std::chrono::duration<double>(c.stored - c.begun).count());
            bytes += static_cast<double>(c.size);
        }
        if (!secs.empty())
            std::printf("uploads: %zu clips of %.1f MiB on average, each uploaded in %.1f s from the start of its session "
                        "(median; from %.1f to %.1f s, the network cut and the kill included)\n",
                        clips_.size(), bytes / static_cast<double>(clips_.size()) / 1048576.0, test::median(secs),
                        *std::min_element(secs.begin(), secs.end()), *std::max_element(secs.begin(), secs.end()));
    }
    std::printf("CPU of the second run (ffmpeg not counted): %.1f s in %.0f s (%.1f %% of one core)\n", cpu_, lived_,
                100 * cpu_ / lived_);
    std::printf("rolling recording: at most %zu segments (%zu s); memory %.1f MiB after the first match of the "
                "second run, %.1f MiB at the end\n",
                mostSegments_.load(), mostSegments_.load() * 2, rssAfterFirst_.value_or(0) / 1048576.0,
                rssEnd_ / 1048576.0);
    EXPECT_LE(double(mostSegments_.load()) * 2, 480 + held + 20);
    ASSERT_TRUE(rssAfterFirst_.has_value());
    EXPECT_LE(rssEnd_, *rssAfterFirst_ + 20 * 1048576);
}

void EndToEnd::evening(const Plan& plan, const Scenario& sc) {
    Evening e(plan, sc);
    using Phase = void (Evening::*)();
    for (Phase phase : {&Evening::setUpStage, &Evening::signIn, &Evening::startGame, &Evening::playMatches,
                        &Evening::settle, &Evening::readReference, &Evening::closeForTheNight, &Evening::checkLogs,
                        &Evening::checkDrive, &Evening::checkResources}) {
        (e.*phase)();
        if (HasFatalFailure()) return;
    }
}

TEST_F(EndToEnd, PlayersEvening) {
    ASSERT_TRUE(shortScenario().error.empty()) << shortScenario().error;
    ASSERT_EQ(shortScenario().matches.size(), 3u);
    evening(kShort, shortScenario());
}

TEST_F(EndToEnd, PlayersLongEvening) {
    if (!std::getenv("PL_E2E_LONG")) GTEST_SKIP() << "the long evening runs only with PL_E2E_LONG set";
    ASSERT_TRUE(longScenario().error.empty()) << longScenario().error;
    ASSERT_GE(longScenario().matches.size(), 12u);
    evening(kLong, longScenario());
}

TEST_F(EndToEnd, TestVideoGivesTheSameMatches) {
    ASSERT_TRUE(shortScenario().error.empty()) << shortScenario().error;
    // The first two matches of the short scenario.
    const auto& sc = shortScenario();
    const fs::path part = renderDir() / "part.mp4";
    const double until = sc.matches[1].end + 2;
    auto cut = platform::run({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-i",
                              sc.video.string(), "-t", std::to_string(until), "-c", "copy", part.string()},
                             120s);
    ASSERT_TRUE(cut && cut->exitCode == 0) << (cut ? cut->err : cut.error().message);

    test::TempDir dir;
    Program app(PELORIN_EXE, dir / "home", {{"PL_TEST_VIDEO", part.string()}});
    const long started = app.waitFor(kRecStarted, 120s);
    ASSERT_GE(started, 0) << app.tail();
    EXPECT_NE(app.lines()[std::size_t(started)].find("Test video"), std::string::npos);
    Lines lines;
    test::waitForLines(app.log(), [](const Lines& l) { return test::countLines(l, kMatchFound) >= 2; },
                       std::chrono::seconds(static_cast<int>(until) + 90), lines, [&] { return app.running(); });
    // A match is logged just before its job is saved.
    json jobs;
    for (int i = 0; i < 40; ++i) {
        jobs = json::parse(test::readFile(app.config() / "jobs.json"), nullptr, false);
        if (jobs.is_array() && jobs.size() >= 2) break;
        std::this_thread::sleep_for(250ms);
    }
    ASSERT_TRUE(jobs.is_array()) << joined(lines);
    ASSERT_GE(jobs.size(), 2u) << joined(lines);
    for (std::size_t i = 0; i < 2; ++i) {
        const TruthMatch& t = sc.matches[i];
        SCOPED_TRACE("match " + std::to_string(i + 1) + ": " + describe(t));
        const auto m = jobs[i].value("match", json::object());
        EXPECT_EQ(m.value("myChar", ""), t.me);
        EXPECT_EQ(m.value("oppChar", ""), t.opp);
        EXPECT_EQ(m.value("win", false), t.win.value_or(false));
        EXPECT_EQ(m.value("meRounds", -1), t.meRounds);
        EXPECT_EQ(m.value("oppRounds", -1), t.oppRounds);
        const std::string want = std::string(kMatchFound) + "vs " + t.opp + ", " + (*t.win ? "win " : "loss ") +
                                 std::to_string(t.meRounds) + "-" + std::to_string(t.oppRounds);
        const long at = test::findLine(lines, kMatchFound, i == 0 ? 0 : test::findLine(lines, kMatchFound) + 1);
        ASSERT_GE(at, 0);
        EXPECT_NE(lines[std::size_t(at)].find(want), std::string::npos) << lines[std::size_t(at)];
    }
    app.stop();
}

}  // namespace
}  // namespace pelorin
