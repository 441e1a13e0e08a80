// Single instance and hand-over with the real program in separate processes, on both builds (the
// Windows build under wine: exclusive use of the address and binding again after a hand-over).
#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/admin.hpp"
#include "core/version.hpp"
#include "platform/net.hpp"
#include "platform/process.hpp"
#include "support/fake_tools.hpp"
#include "support/other_copy.hpp"
#include "support/temp_dir.hpp"

using namespace pelorin;
using namespace std::chrono_literals;
using test::TempDir;

namespace {

// The line each copy logs first, up to its address.
const std::string kBanner = std::string(" Pelorin ") + core::kVersion + ": ";

// Each copy gets its own folders (and on Linux a stand-in xdg-open on PATH that writes down what it
// was asked to open; under wine the browser is wine's own and is not counted).
class Instance : public ::testing::Test {
protected:
    void SetUp() override {
#ifndef _WIN32
        std::filesystem::create_directories(dir / "bin");
        test::writeFile(dir / "bin" / "xdg-open", "#!/bin/sh\necho \"$1\" >> \"$PL_TEST_BROWSER_LOG\"\n");
        std::filesystem::permissions(dir / "bin" / "xdg-open", std::filesystem::perms::owner_all);
#endif
    }

    // Starts the program; unless the test put tools there, it finds stand-in tools in its data folder
    // (nothing is downloaded, nothing depends on an ffmpeg on this machine).
    platform::Process start(std::vector<std::string> args = {}, bool noBrowser = false, const std::string& home = "home") {
        if (!std::filesystem::exists(toolsFolder(home))) test::makeFakeTools(toolsFolder(home), test::kCapable);
        args.insert(args.begin(), PELORIN_EXE);
        platform::SpawnOptions opts;
        opts.env = {{"APPDATA", (dir / home / "config").string()},
                    {"LOCALAPPDATA", (dir / home / "data").string()},
                    {"XDG_CONFIG_HOME", (dir / home / "config").string()},
                    {"XDG_DATA_HOME", (dir / home / "data").string()},
                    {"PL_TEST_BROWSER_LOG", browserLog().string()},
                    {"PL_NO_BROWSER", noBrowser ? "1" : ""}};
#ifndef _WIN32
        opts.env.emplace_back("PATH", (dir / "bin").string() + ":" + std::getenv("PATH"));
#endif
        opts.outputFile = dir / ("out" + std::to_string(runs++) + ".txt");
        auto p = platform::Process::start(args, opts);
        EXPECT_TRUE(p) << (p ? "" : p.error().message);
        return std::move(*p);
    }

    std::filesystem::path browserLog() const { return dir / "browser.txt"; }
    std::filesystem::path logFile(const std::string& home = "home") const {
        return dir / home / "config" / "Pelorin" / "log.txt";
    }
    std::filesystem::path toolsFolder(const std::string& home = "home") const {
        return dir / home / "data" / "Pelorin" / "ffmpeg";
    }
    // The browser was opened n times in all, each time on the page (Linux only).
    void expectBrowserOpens(int n) const {
#ifndef _WIN32
        int opens = 0;
        for (int i = 0; i < 100; ++i) {
            auto text = test::readFile(browserLog());
            opens = 0;
            for (char c : text) opens += c == '\n';
            if (!text.empty()) {
                EXPECT_EQ(text.substr(0, text.find('\n')), "http://127.0.0.1:47321/");
            }
            if (opens >= n) break;
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_EQ(opens, n);
#else
        (void)n;
#endif
    }

    // The version the program on the port reports, waiting up to the time for it to answer.
    static std::string versionOnPort(std::chrono::milliseconds wait) {
        auto deadline = std::chrono::steady_clock::now() + wait;
        do {
            httplib::Client cli("127.0.0.1", 47321);
            cli.set_connection_timeout(1s);
            if (auto r = cli.Get("/api/state", {{"Host", "127.0.0.1:47321"}}); r && r->status == 200) {
                auto j = nlohmann::json::parse(r->body, nullptr, false);
                if (j.is_object() && j.contains("version")) return j["version"];
            }
            std::this_thread::sleep_for(50ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return "";
    }

    // Waits until the program on the port has its tools (and has logged so).
    static bool toolsReady() {
        for (int i = 0; i < 1500; ++i) {  // 30 s: a sanitizer build beside other tests is slow to start
            httplib::Client cli("127.0.0.1", 47321);
            if (auto r = cli.Get("/api/state", {{"Host", "127.0.0.1:47321"}}); r && r->status == 200) {
                auto j = nlohmann::json::parse(r->body, nullptr, false);
                if (j.is_object() && j["ffmpeg"]["ready"] == true) return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    static bool quit() {
        httplib::Client cli("127.0.0.1", 47321);
        return static_cast<bool>(
            cli.Post("/api/quit", {{"Host", "127.0.0.1:47321"}, {"X-PL", "1"}}, "{}", "application/json"));
    }

    // Waits until the stand-in tools in folder have started a run (which then hangs).
    static bool probeStarted(const std::filesystem::path& folder) {
        for (int i = 0; i < 500; ++i) {
            if (!test::fakeRuns(folder).empty()) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    TempDir dir;
    int runs = 0;
};

// Every line of the standard log: "2026/12/15 14:03:07 text".
bool wellFormedLog(const std::string& log) {
    if (log.empty() || log.back() != '\n' || log.find('\0') != std::string::npos) return false;
    std::size_t at = 0;
    while (at < log.size()) {
        auto nl = log.find('\n', at);
        std::string line = log.substr(at, nl - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() < 20 || line[4] != '/' || line[7] != '/' || line[10] != ' ' || line[13] != ':' ||
            line[16] != ':' || line[19] != ' ')
            return false;
        at = nl + 1;
    }
    return true;
}

}  // namespace

TEST_F(Instance, FirstStartSecondStartAndStop) {
    auto first = start();
    ASSERT_EQ(versionOnPort(10s), core::kVersion);
    ASSERT_TRUE(toolsReady());
    auto log = test::readFile(logFile());
    EXPECT_NE(log.find(kBanner + "http://127.0.0.1:47321/"), std::string::npos) << log;
    EXPECT_EQ(log.substr(4, 1) + log.substr(7, 1) + log.substr(13, 1), "//:");  // 2026/12/15 14:03:07
    expectBrowserOpens(1);

    // The same version again: it shows the running copy's page and ends; nothing else changes.
    auto second = start();
    EXPECT_EQ(second.wait(10s), 0);
    expectBrowserOpens(2);
    // The running copy goes on logging (its recording loop); the second copy wrote nothing.
    auto after = test::readFile(logFile());
    EXPECT_TRUE(after.starts_with(log)) << after;
    EXPECT_EQ(after.find(kBanner, log.size()), std::string::npos) << after;
    EXPECT_FALSE(first.wait(0ms));

#ifndef _WIN32
    first.terminate();
#else
    EXPECT_TRUE(quit());
#endif
    EXPECT_EQ(first.wait(5s), 0);
    EXPECT_EQ(versionOnPort(0ms), "");
}

TEST_F(Instance, ReplacesAnOlderCopy) {
    test::OtherCopy older(R"({"version":"1.0.3"})", 47321);
    ASSERT_TRUE(older.bound());
    auto p = start({}, /*noBrowser=*/true);
    auto t0 = std::chrono::steady_clock::now();
    std::string v;
    while (v != core::kVersion && std::chrono::steady_clock::now() - t0 < 20s) v = versionOnPort(100ms);
    EXPECT_EQ(v, core::kVersion);
    EXPECT_EQ(older.quits, 1);
    expectBrowserOpens(0);  // PL_NO_BROWSER
    EXPECT_TRUE(std::filesystem::exists(logFile()));
    EXPECT_TRUE(quit());
    EXPECT_EQ(p.wait(5s), 0);
}

TEST_F(Instance, LeavesANewerCopyAlone) {
    test::OtherCopy newer(R"({"version":"1.1.0"})", 47321);
    ASSERT_TRUE(newer.bound());
    auto p = start();
    EXPECT_EQ(p.wait(10s), 0);
    EXPECT_EQ(newer.quits, 0);
    expectBrowserOpens(1);
    EXPECT_FALSE(std::filesystem::exists(logFile()));  // no folder, no log
}

TEST_F(Instance, ReplaceSwitchTakesOverEvenFromANewerCopyWithoutABrowser) {
    test::OtherCopy newer(R"({"version":"2.0"})", 47321);
    ASSERT_TRUE(newer.bound());
    auto p = start({"--replace"});
    auto t0 = std::chrono::steady_clock::now();
    std::string v;
    while (v != core::kVersion && std::chrono::steady_clock::now() - t0 < 20s) v = versionOnPort(100ms);
    EXPECT_EQ(v, core::kVersion);
    EXPECT_EQ(newer.quits, 1);
    std::this_thread::sleep_for(200ms);
    expectBrowserOpens(0);
    EXPECT_TRUE(quit());
    EXPECT_EQ(p.wait(5s), 0);
}

TEST_F(Instance, SomethingElseOnThePortIsNeverAskedToQuit) {
    httplib::Server other;
    std::atomic<int> quits{0};
    other.Get("/api/state", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
    other.Post("/api/quit", [&](const httplib::Request&, httplib::Response&) { ++quits; });
    other.set_socket_options([](socket_t s) { platform::exclusiveAddress(static_cast<std::uintptr_t>(s)); });
    ASSERT_TRUE(other.bind_to_port("127.0.0.1", 47321));
    std::thread t = test::serveBound(other);
    auto p = start({"--replace"});
    EXPECT_EQ(p.wait(10s), 0);
    EXPECT_EQ(quits, 0);
    other.stop();
    t.join();
}

// A running copy that answers one byte a second holds a new copy's start for at most 3 s per
// request: the new copy gives up, shows the page and ends.
TEST_F(Instance, ASlowRunningCopyDoesNotHoldTheStart) {
    test::OtherCopy slow(R"({"version":"1.0.3"})", 47321, test::OtherCopy::Slow::State);
    ASSERT_TRUE(slow.bound());
    auto p = start();
    EXPECT_EQ(p.wait(10s), 0);
    EXPECT_EQ(slow.quits, 0);
    expectBrowserOpens(1);
}

// Quit ends the process at once, also while a capability probe of ffmpeg hangs.
TEST_F(Instance, QuitEndsTheProcessWhileAProbeHangs) {
    test::makeFakeTools(toolsFolder(), std::string(test::kCapable) + "hang=30\n");
    auto p = start({}, /*noBrowser=*/true);
    ASSERT_EQ(versionOnPort(20s), core::kVersion);
    ASSERT_TRUE(probeStarted(toolsFolder()));
    EXPECT_TRUE(quit());
    EXPECT_EQ(p.wait(5s), 0);
    EXPECT_EQ(versionOnPort(0ms), "");
}

// A hand-over ends the old copy at once, and its log file is the new copy's alone: nothing the old
// copy does afterwards writes over the new copy's lines.
TEST_F(Instance, AHandOverEndsTheOldCopyAndKeepsTheNewCopysLog) {
    test::makeFakeTools(toolsFolder(), std::string(test::kCapable) + "hang=30\n");
    auto old = start({}, /*noBrowser=*/true);
    ASSERT_EQ(versionOnPort(20s), core::kVersion);
    ASSERT_TRUE(probeStarted(toolsFolder()));
    auto fresh = start({"--replace"});
    EXPECT_EQ(old.wait(8s), 0) << "the old copy lives on after the hand-over";
    (void)old.wait(30s);  // if it does, let its late lines come before looking at the log
    ASSERT_EQ(versionOnPort(20s), core::kVersion);
    std::this_thread::sleep_for(300ms);
    auto log = test::readFile(logFile());
    EXPECT_TRUE(wellFormedLog(log)) << log;
    // The new copy's first line, after the one that says it runs as administrator when it does.
    const std::size_t first = platform::selfAdmin() ? log.find('\n') + 1 : 0;
    EXPECT_EQ(log.find(kBanner + "http://127.0.0.1:47321/"), first + 19u) << log;
    EXPECT_TRUE(quit());
    EXPECT_EQ(fresh.wait(5s), 0);
}

TEST_F(Instance, UnusableFoldersEndWithStatusOne) {
    test::writeFile(dir / "blocker", "x");
    platform::SpawnOptions opts;
    opts.env = {{"XDG_CONFIG_HOME", (dir / "blocker").string()},
                {"APPDATA", (dir / "blocker").string()},
                {"PL_NO_BROWSER", "1"}};
    opts.outputFile = dir / "err.txt";
    auto p = platform::Process::start({PELORIN_EXE}, opts);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->wait(10s), 1);
    EXPECT_NE(test::readFile(dir / "err.txt").find("blocker"), std::string::npos);
    EXPECT_EQ(versionOnPort(0ms), "");
}

// Both builds: the program starts, answers its state and quits when asked.
TEST(Program, AnswersItsStateAndQuits) {
    TempDir dir;
    platform::SpawnOptions opts;
    opts.env = {{"PL_NO_BROWSER", "1"},
                {"APPDATA", (dir / "roaming").string()},
                {"LOCALAPPDATA", (dir / "local").string()},
                {"XDG_CONFIG_HOME", (dir / "roaming").string()},
                {"XDG_DATA_HOME", (dir / "local").string()}};
    opts.outputFile = dir / "out.txt";
    // Tools in the data folder: the program finds them and downloads nothing.
    test::makeFakeTools(dir / "local" / "Pelorin" / "ffmpeg", test::kCapable);
    auto p = platform::Process::start({PELORIN_EXE}, opts);
    ASSERT_TRUE(p) << p.error().message;
    httplib::Client cli("127.0.0.1", 47321);
    cli.set_connection_timeout(1s);
    auto state = cli.Get("/api/state", {{"Host", "127.0.0.1:47321"}});
    for (int i = 0; i < 100 && !state; ++i) {
        std::this_thread::sleep_for(100ms);
        state = cli.Get("/api/state", {{"Host", "127.0.0.1:47321"}});
    }
    ASSERT_TRUE(state);
    auto j = nlohmann::json::parse(state->body);
    EXPECT_EQ(j["version"], core::kVersion);
    EXPECT_TRUE(std::filesystem::exists(dir / "roaming" / "Pelorin" / "log.txt"));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "local" / "Pelorin" / "rec"));
    // The tools are found and an encoder is chosen.
    for (int i = 0; i < 100 && !j["ffmpeg"]["ready"].get<bool>(); ++i) {
        std::this_thread::sleep_for(100ms);
        j = nlohmann::json::parse(cli.Get("/api/state", {{"Host", "127.0.0.1:47321"}})->body);
    }
    EXPECT_EQ(j["ffmpeg"]["ready"], true);
    EXPECT_EQ(j["ffmpeg"]["encoder"], "libx264");
    EXPECT_FALSE(j["ffmpeg"]["downloading"].get<bool>());
    auto quit = cli.Post("/api/quit", {{"Host", "127.0.0.1:47321"}, {"X-PL", "1"}}, "{}", "application/json");
    ASSERT_TRUE(quit);
    EXPECT_EQ(p->wait(10s), 0);
}
