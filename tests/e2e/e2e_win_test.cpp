// The Windows build under wine, as a Windows player uses it: wine's X11 driver on a private X server
// and its sound on a private PulseAudio server, a fresh wine profile, and the game stand-in
// (tekken8_standin.exe) playing a rendered scenario of the synthetic game with its sound. Pelorin.exe
// starts from empty folders, gets its ffmpeg from a download server on this machine (the Windows
// ffmpeg of the tests, which has no gfxcapture), is signed in through its page in headless Chromium
// with its token kept by DPAPI, finds the stand-in's window and records it with the method that
// works, and recognises, cuts and uploads (WinHTTP) both matches while the window is moved,
// minimised, closed and opened again. Wine has no process loopback: the clips have no sound, and the
// page says so. After quit no ffmpeg.exe is left.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "e2e/clip_media.hpp"
#include "e2e/scenario.hpp"
#include "i18n/i18n.hpp"
#include "platform/process.hpp"
#include "platform/sha256.hpp"
#include "platform/which.hpp"
#include "support/fake_google.hpp"
#include "support/log_lines.hpp"
#include "support/pulse.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace pelorin::e2e {
namespace {

using json = nlohmann::json;
using test::Child;
using Clock = std::chrono::steady_clock;

// Two matches with idle stretches: in the first the window is moved and minimised, then the game is
// closed and opened again where it was.
constexpr const char* kScenario = R"({"seed": 5, "timeline": [
  {"idle": 12},
  {"match": {"me": "KAZUYA", "opp": "JIN", "rounds": "momm", "result": "ranked", "round_secs": [3, 3, 3, 3]}},
  {"idle": 34},
  {"match": {"me": "ASUKA", "opp": "DRAGUNOV", "rounds": "ooo", "result": "money", "round_secs": [4, 4, 4]}},
  {"idle": 6}]})";

constexpr int kGameX = 200, kGameY = 150;
// The player's language, set in config.json before the first start: log lines and the page speak it.
constexpr const char* kLang = "ko";

// The start of a log line of the player's language, up to its first argument.
std::string said(std::string_view key) {
    std::string t = i18n::T(key);
    if (auto at = t.find('%'); at != std::string::npos) t.resize(at);
    return t;
}

fs::path winBin(const char* name) { return fs::path(PL_WIN_BIN) / name; }
fs::path wineTool(const char* name) { return fs::path(PL_WINE_TOOLS) / "bin" / name; }

// A Unix path as a Windows program under wine sees it (drive Z: is the root).
std::string winPath(const fs::path& p) {
    std::string s = "Z:" + fs::absolute(p).string();
    std::replace(s.begin(), s.end(), '/', '\\');
    return s;
}

std::string missingTools() {
    std::string missing;
    for (const char* p : {"wine", "wineboot", "wineserver", "Xvfb", "pulseaudio", "pactl", "node", "ffprobe"})
        if (!platform::findOnPath(p)) missing += std::string(" ") + p;
    for (const fs::path& f : {fs::path("/usr/bin/python3"), fs::path("/usr/bin/chromium"), winBin("Pelorin.exe"),
                              winBin("tekken8_standin.exe"), wineTool("ffmpeg.exe"), wineTool("ffprobe.exe")})
        if (!fs::exists(f)) missing += " " + f.string();
    return missing.empty() ? "" : "missing (run scripts/setup.sh --all and build the windows preset):" + missing;
}

// Processes whose command name is comm, anywhere, that have not ended.
std::vector<pid_t> processesNamed(const std::string& comm) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string c = test::readFile(e.path() / "comm");
        while (!c.empty() && (c.back() == '\n' || c.back() == ' ')) c.pop_back();
        if (c != comm) continue;
        // A zombie has ended: only its parent has not collected it (one whose parent died stays so in
        // a container whose first process collects none).
        const std::string stat = test::readFile(e.path() / "stat");
        const auto close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') continue;
        out.push_back(std::stoi(name));
    }
    return out;
}

// The download server: the tests' Windows ffmpeg as a release archive with its digest beside it.
class ToolServer {
public:
    explicit ToolServer(const fs::path& dir) {
        fs::create_directories(dir);
        const fs::path zip = dir / "ffmpeg-release.zip";
        auto made = platform::run({"/usr/bin/python3", "-c",
                                   "import sys, zipfile\n"
                                   "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                                   "    for f in sys.argv[2:]:\n"
                                   "        z.write(f, 'ffmpeg-4.1-win64/bin/' + f.rsplit('/', 1)[1])\n",
                                   zip.string(), wineTool("ffmpeg.exe").string(), wineTool("ffprobe.exe").string()},
                                  120s);
        if (!made || made->exitCode != 0) {
            error = "zip: " + (made ? made->err : made.error().message);
            return;
        }
        auto digest = platform::sha256File(zip);
        if (!digest) {
            error = digest.error().message;
            return;
        }
        test::writeFile(dir / "ffmpeg-release.zip.sha256", *digest + "  ffmpeg-release.zip\n");
        svr_.set_mount_point("/", dir.string());
        port_ = svr_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { svr_.listen_after_bind(); });
        while (!svr_.is_running()) std::this_thread::sleep_for(1ms);
    }
    ~ToolServer() {
        svr_.stop();
        if (thread_.joinable()) thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/ffmpeg-release.zip"; }
    std::string error;

private:
    httplib::Server svr_;
    int port_ = 0;
    std::thread thread_;
};

// The game stand-in under wine, driven through its standard input.
class Standin {
public:
    Standin(const std::vector<std::pair<std::string, std::string>>& env, const fs::path& video, double from) {
        platform::SpawnOptions o;
        o.env = env;
        o.pipeStdin = o.pipeStdout = true;
        std::vector<std::string> argv = {"wine", winBin("tekken8_standin.exe").string(), "--video", winPath(video),
                                         "--ffmpeg", winPath(wineTool("ffmpeg.exe")), "--fps", std::to_string(kVideoFps),
                                         "--at", std::to_string(kGameX), std::to_string(kGameY), "1280", "720"};
        if (from > 0) argv.insert(argv.end(), {"--ss", std::to_string(from)});
        auto p = platform::Process::start(argv, o);
        if (!p) {
            error = p.error().message;
            return;
        }
        proc_.emplace(std::move(*p));
        hello = line(120s);
        if (hello.find("hwnd=") == std::string::npos) error = "no hello from the stand-in: " + hello;
        from_ = from;
    }
    ~Standin() { quit(); }

    // Sends a command; its answer.
    std::string command(const std::string& cmd) {
        if (!proc_ || !proc_->writeStdin(cmd + "\n")) return "";
        return line(60s);
    }
    // The scenario time the stand-in shows now, from its frame count.
    double position() {
        const std::string s = command("status");
        const auto at = s.find("frames=");
        if (at == std::string::npos) return -1;
        return from_ + std::atof(s.c_str() + at + 7) / kVideoFps;
    }
    void quit() {
        if (!proc_) return;
        proc_->writeStdin("quit\n");
        proc_->closeStdin();
        if (!proc_->wait(30s)) proc_->kill();
        proc_.reset();
    }

    std::string hello, error;

private:
    std::string line(std::chrono::seconds limit) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            if (auto nl = buf_.find('\n'); nl != std::string::npos) {
                std::string l = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                if (!l.empty() && l.back() == '\r') l.pop_back();
                return l;
            }
            if (Clock::now() > deadline) return "";
            char chunk[512];
            const auto n = proc_->readStdout(chunk, sizeof chunk);
            if (n <= 0) return "";
            buf_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    std::optional<platform::Process> proc_;
    std::string buf_;
    double from_ = 0;
};

// The page's state document, or null.
json pageState() {
    httplib::Client cli("127.0.0.1", kPort);
    cli.set_read_timeout(10, 0);
    auto r = cli.Get("/api/state", {{"Host", "127.0.0.1:47321"}});
    if (!r || r->status != 200) return nullptr;
    return json::parse(r->body, nullptr, false);
}

bool quitProgram() {
    httplib::Client cli("127.0.0.1", kPort);
    return static_cast<bool>(cli.Post("/api/quit", {{"Host", "127.0.0.1:47321"}, {"X-PL", "1"}}, "{}", "application/json"));
}

class WindowsEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string missing = missingTools();
        ASSERT_TRUE(missing.empty()) << missing;
        ASSERT_TRUE(portFree(180s)) << "127.0.0.1:" << kPort << " stays taken by another copy of the program";
    }
};

TEST_F(WindowsEndToEnd, PlayersEvening) {
    test::TempDir dir;
    const Scenario sc = render(dir.path(), "win", kScenario);
    ASSERT_TRUE(sc.error.empty()) << sc.error;
    ASSERT_EQ(sc.matches.size(), 2u);

    test::Xvfb x(1920, 1080);
    ASSERT_TRUE(x.ok()) << x.error();
    test::PulseServer pa;
    ASSERT_TRUE(pa.ok()) << pa.error();
    test::FakeGoogle google;
    google.keepContents = true;
    ToolServer tools(dir / "srv");
    ASSERT_TRUE(tools.error.empty()) << tools.error;

    // A fresh wine profile with the X11 driver on the private display, sound through PulseAudio.
    const fs::path prefix = dir / "prefix";
    const std::vector<std::pair<std::string, std::string>> wineEnv = {
        {"WINEPREFIX", prefix.string()}, {"WINEARCH", "win64"}, {"WINEDEBUG", "-all"},
        {"WINEDLLOVERRIDES", "mscoree,mshtml=;winedbg.exe=d"}, {"DISPLAY", x.display()}, {"PULSE_SERVER", pa.server()},
        {"WINEPATH", ""}};
    {
        Child::Options o;
        o.env = wineEnv;
        o.output = dir / "wineboot.txt";
        Child boot({"wineboot", "-i"}, o);
        for (int i = 0; i < 1800 && !boot.ended(); ++i) std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(boot.ended()) << "wineboot did not finish: " << test::readFile(dir / "wineboot.txt");
        Child wait({"wineserver", "-w"}, o);
        for (int i = 0; i < 600 && !wait.ended(); ++i) std::this_thread::sleep_for(100ms);
    }
    i18n::Set(kLang);
    std::error_code ec;
    for (const auto& u : fs::directory_iterator(prefix / "drive_c" / "users", ec)) {
        if (u.path().filename() == "Public" || !fs::is_directory(u.path() / "AppData")) continue;
        fs::create_directories(u.path() / "AppData" / "Roaming" / "Pelorin");
        test::writeFile(u.path() / "AppData" / "Roaming" / "Pelorin" / "config.json",
                        std::string(R"({"lang":")") + kLang + R"("})");
    }
    const auto began = Clock::now();

    // The game, then Pelorin (the copy whose trailer names the test website).
    auto game = std::make_unique<Standin>(wineEnv, sc.video, 0);
    ASSERT_TRUE(game->error.empty()) << game->error;
    const fs::path exe = dir / "Pelorin.exe";
    {
        std::string bytes = test::readFile(winBin("Pelorin.exe"));
        bytes += "#PLCONFIG#{\"site\":\"" + google.root() + "\"}#END#";
        test::writeFile(exe, bytes);
    }
    auto appEnv = wineEnv;
    appEnv.insert(appEnv.end(), {{"PL_TEST_GOOGLE", google.root()}, {"PL_TEST_FFMPEG", tools.url()}, {"PL_NO_BROWSER", "1"}});
    Child::Options ao;
    ao.env = appEnv;
    ao.output = dir / "pelorin-stderr.txt";
    Child app({"wine", exe.string()}, ao);

    // Its log, in the profile's roaming application data.
    fs::path log;
    for (int i = 0; i < 1200 && log.empty(); ++i) {
        for (const auto& u : fs::directory_iterator(prefix / "drive_c" / "users", ec)) {
            const fs::path l = u.path() / "AppData" / "Roaming" / "Pelorin" / "log.txt";
            if (fs::exists(l)) log = l;
        }
        if (log.empty()) std::this_thread::sleep_for(100ms);
    }
    ASSERT_FALSE(log.empty()) << "Pelorin.exe wrote no log: " << test::readFile(dir / "pelorin-stderr.txt");
    auto lines = [&] { return test::readLines(log); };
    auto waitFor = [&](std::string_view needle, std::chrono::seconds limit, long from = 0) {
        return test::waitForLine(log, needle, limit, from, [&] { return !app.ended(); });
    };

    // The ffmpeg found nowhere, downloaded from the test's server, chosen with libx264 (no GPU here).
    ASSERT_GE(waitFor(said("log.ffReady"), 300s), 0) << joined(lines()) << test::readFile(dir / "pelorin-stderr.txt");
    EXPECT_GE(test::countLines(lines(), "libx264"), 1u) << joined(lines());

    // Sign-in through the page, as the player does it; the token is kept by DPAPI.
    {
        auto r = platform::run({"node", (fs::path(PL_E2E_DIR) / "signin.mjs").string(), google.root()}, 240s);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->exitCode, 0) << r->out << r->err;
        ASSERT_GE(waitFor(said("log.signedIn"), 60s), 0) << joined(lines());
    }

    // Recording the stand-in's window; the page names the method and says the sound is missing.
    json recState;
    for (auto deadline = Clock::now() + 300s; Clock::now() < deadline; std::this_thread::sleep_for(1s)) {
        recState = pageState();
        if (recState.is_object() && recState["rec"].value("hasFrame", false)) break;
    }
    ASSERT_TRUE(recState.is_object() && recState["rec"].value("hasFrame", false)) << recState.dump() << joined(lines());
    const std::string source = recState["rec"].value("source", "");
    const std::string audio = recState["rec"].value("audio", "");
    std::printf("recording with \"%s\", sound: \"%s\"\n", source.c_str(), audio.c_str());
    EXPECT_EQ(recState["rec"].value("title", ""), "TEKKEN 8");
    EXPECT_EQ(audio, i18n::T("audio.noneNoApp")) << "wine has no process loopback";

    // The first match; then, in the idle stretch after it, the window moves, is minimised and comes
    // back, and the game is closed and opened again where it was.
    auto found = [&] { return test::countLines(lines(), said("log.matchFound")); };
    const double firstEnd = sc.matches[0].end;
    for (auto deadline = Clock::now() + 300s; Clock::now() < deadline && found() < 1;) std::this_thread::sleep_for(1s);
    ASSERT_GE(found(), 1u) << joined(lines());
    double pos = game->position();
    std::printf("first match found with the stand-in at %.1f s of the scenario by its frame count (the result at %.1f s)\n",
                pos, firstEnd);
    EXPECT_NE(game->command("move 400 250 1280 720").find("ok"), std::string::npos);
    std::this_thread::sleep_for(5s);
    EXPECT_NE(game->command("minimize").find("minimized=1"), std::string::npos);
    std::this_thread::sleep_for(6s);
    EXPECT_NE(game->command("restore").find("minimized=0"), std::string::npos);
    std::this_thread::sleep_for(4s);
    pos = game->position();
    const long beforeClose = static_cast<long>(lines().size());
    game->quit();
    // The watchdog sees the window gone, or gdigrab ends first and the session ends as a failure; the
    // loop goes on to wait for the game either way.
    EXPECT_GE(waitFor(said("log.waitGame"), 60s, beforeClose), 0) << joined(lines());
    EXPECT_EQ(test::countLines(lines(), said("log.gameClosed"), beforeClose) +
                  test::countLines(lines(), said("log.recStopped"), beforeClose),
              1u)
        << joined(lines());
    ASSERT_LT(pos + 2, sc.matches[1].start) << "the second match began before the game was closed";
    game = std::make_unique<Standin>(wineEnv, sc.video, pos);
    ASSERT_TRUE(game->error.empty()) << game->error;

    // The second match, and both clips with their thumbnails in Drive.
    auto stored = [&] {
        std::size_t clips = 0, thumbs = 0;
        for (const auto& f : google.files()) {
            if (f.folder || !f.properties.count("pl")) continue;
            clips += f.properties.at("pl") == "match";
            thumbs += f.properties.at("pl") == "thumb";
        }
        return std::min(clips, thumbs);
    };
    for (auto deadline = Clock::now() + 600s; Clock::now() < deadline && stored() < 2;) std::this_thread::sleep_for(1s);
    std::printf("two matches stored %.0f s after the game first opened\n",
                std::chrono::duration<double>(Clock::now() - began).count());
    EXPECT_EQ(found(), 2u) << joined(lines());
    ASSERT_EQ(stored(), 2u) << joined(lines());

    std::vector<test::FakeGoogle::File> clips;
    for (const auto& f : google.files())
        if (!f.folder && f.properties.count("pl") && f.properties.at("pl") == "match") clips.push_back(f);
    std::sort(clips.begin(), clips.end(),
              [](const auto& a, const auto& b) { return a.properties.at("at") < b.properties.at("at"); });
    for (std::size_t i = 0; i < sc.matches.size() && i < clips.size(); ++i) {
        const TruthMatch& t = sc.matches[i];
        SCOPED_TRACE("match " + std::to_string(i + 1) + ": " + describe(t));
        const auto& pr = clips[i].properties;
        EXPECT_EQ(pr.at("me"), t.me);
        EXPECT_EQ(pr.at("op"), t.opp);
        EXPECT_EQ(pr.at("seq"), t.seq);
        if (t.win) {
            EXPECT_EQ(pr.at("res"), *t.win ? "W" : "L");
        }
        EXPECT_EQ(pr.at("sc"), std::to_string(t.meRounds) + "-" + std::to_string(t.oppRounds));
        EXPECT_EQ(pr.at("mode"), t.result == "ranked" ? "ranked" : "other");
        EXPECT_GT(clips[i].size, 100000);
        std::printf("match %zu: %s, clip of %.1f MiB uploaded in %.1f s from the start of its session\n", i + 1,
                    describe(t).c_str(), static_cast<double>(clips[i].size) / 1048576.0,
                    std::chrono::duration<double>(clips[i].stored - clips[i].begun).count());
    }

    // The clips play: this machine's ffprobe reads a picture that holds the whole match.
    for (std::size_t i = 0; i < clips.size(); ++i) {
        const fs::path file = dir / ("clip" + std::to_string(i) + ".mp4");
        test::writeFile(file, clips[i].content);
        auto r = platform::run({"ffprobe", "-v", "error", "-show_entries", "format=duration:stream=codec_type", "-of",
                                "json", file.string()},
                               60s);
        ASSERT_TRUE(r && r->exitCode == 0) << clips[i].name;
        auto j = json::parse(r->out, nullptr, false);
        ASSERT_TRUE(j.is_object() && j["streams"].is_array() && !j["streams"].empty()) << r->out;
        EXPECT_EQ(j["streams"][0].value("codec_type", ""), "video") << clips[i].name;
        // Every round of the match: from before its first KO to after its last.
        const auto& kos = sc.matches[i].kos;
        EXPECT_GT(std::atof(j["format"].value("duration", "0").c_str()), kos.back() - kos.front() + 4) << clips[i].name;

        // The clip's picture against the stand-in's frames: each KO flash where the scenario shows it,
        // counted from the match's first KO (the clip's own start is not the scenario's).
        const Media m = analyse("ffmpeg", "ffprobe", file, false, false);
        ASSERT_TRUE(m.error.empty()) << m.error;
        const auto fl = flashes(m);
        ASSERT_EQ(fl.size(), kos.size()) << clips[i].name << ": KO flashes";
        double worst = 0;
        for (std::size_t k = 1; k < kos.size(); ++k) {
            const double off = (fl[k] - fl[0]) - (kos[k] - kos[0]);
            if (std::abs(off) > std::abs(worst)) worst = off;
        }
        std::printf("match %zu: %zu KO flashes in the clip, the farthest %+.0f ms from the stand-in's frames\n", i + 1,
                    fl.size(), worst * 1000);
        EXPECT_LT(std::abs(worst), 0.5) << clips[i].name << ": the clip's picture drifts from the game's";
    }

    // Quit: the program ends and leaves no ffmpeg behind.
    game->quit();
    ASSERT_TRUE(quitProgram());
    for (int i = 0; i < 600 && !app.ended(); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(app.ended()) << "Pelorin.exe did not end after quit";
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(processesNamed("ffmpeg.exe").empty()) << "ffmpeg.exe left running";
    Child::Options ko;
    ko.env = wineEnv;
    Child kill({"wineserver", "-k"}, ko);
    for (int i = 0; i < 300 && !kill.ended(); ++i) std::this_thread::sleep_for(100ms);
}

}  // namespace
}  // namespace pelorin::e2e
