// Single instance and hand-over with the real program in separate processes (Linux: the browser is
// a stand-in xdg-open on PATH that writes down what it was asked to open).
#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/net.hpp"
#include "platform/process.hpp"
#include "support/fake_tools.hpp"
#include "support/other_copy.hpp"
#include "support/temp_dir.hpp"

using namespace pelorin;
using namespace std::chrono_literals;
using test::TempDir;

#ifndef _WIN32

namespace {

class Instance : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(dir / "bin");
        test::writeFile(dir / "bin" / "xdg-open", "#!/bin/sh\necho \"$1\" >> \"$PL_TEST_BROWSER_LOG\"\n");
        std::filesystem::permissions(dir / "bin" / "xdg-open", std::filesystem::perms::owner_all);
    }

    platform::Process start(std::vector<std::string> args = {}, bool noBrowser = false, const std::string& home = "home") {
        args.insert(args.begin(), PELORIN_EXE);
        platform::SpawnOptions opts;
        opts.env = {{"XDG_CONFIG_HOME", (dir / home / "config").string()},
                    {"XDG_DATA_HOME", (dir / home / "data").string()},
                    {"PATH", (dir / "bin").string() + ":" + std::getenv("PATH")},
                    {"PL_TEST_BROWSER_LOG", browserLog().string()},
                    {"PL_NO_BROWSER", noBrowser ? "1" : ""}};
        opts.outputFile = dir / ("out" + std::to_string(runs++) + ".txt");
        auto p = platform::Process::start(args, opts);
        EXPECT_TRUE(p) << (p ? "" : p.error().message);
        return std::move(*p);
    }

    std::filesystem::path browserLog() const { return dir / "browser.txt"; }
    std::filesystem::path logFile(const std::string& home = "home") const {
        return dir / home / "config" / "Pelorin" / "log.txt";
    }
    int browserOpens() const {
        auto text = test::readFile(browserLog());
        int n = 0;
        for (char c : text) n += c == '\n';
        if (!text.empty()) {
            EXPECT_EQ(text.substr(0, text.find('\n')), "http://127.0.0.1:47321/");
        }
        return n;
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

    TempDir dir;
    int runs = 0;
};

}  // namespace

TEST_F(Instance, FirstStartSecondStartAndInterrupt) {
    auto first = start();
    ASSERT_EQ(versionOnPort(10s), "1.0.22");
    auto log = test::readFile(logFile());
    EXPECT_NE(log.find(" Pelorin 1.0.22: http://127.0.0.1:47321/\n"), std::string::npos) << log;
    EXPECT_EQ(log.substr(4, 1) + log.substr(7, 1) + log.substr(13, 1), "//:");  // 2026/12/15 14:03:07
    for (int i = 0; i < 50 && browserOpens() < 1; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(browserOpens(), 1);

    // The same version again: it shows the running copy's page and ends; nothing else changes.
    auto second = start();
    EXPECT_EQ(second.wait(10s), 0);
    for (int i = 0; i < 50 && browserOpens() < 2; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(browserOpens(), 2);
    EXPECT_EQ(test::readFile(logFile()), log);
    EXPECT_FALSE(first.wait(0ms));

    first.terminate();
    EXPECT_EQ(first.wait(5s), 0);
    EXPECT_EQ(versionOnPort(0ms), "");
}

TEST_F(Instance, ReplacesAnOlderCopy) {
    test::OtherCopy older(R"({"version":"1.0.3"})", 47321);
    ASSERT_TRUE(older.bound());
    auto p = start({}, /*noBrowser=*/true);
    auto t0 = std::chrono::steady_clock::now();
    std::string v;
    while (v != "1.0.22" && std::chrono::steady_clock::now() - t0 < 20s) v = versionOnPort(100ms);
    EXPECT_EQ(v, "1.0.22");
    EXPECT_EQ(older.quits, 1);
    EXPECT_EQ(browserOpens(), 0);  // PL_NO_BROWSER
    EXPECT_TRUE(std::filesystem::exists(logFile()));
    httplib::Client cli("127.0.0.1", 47321);
    cli.Post("/api/quit", {{"Host", "127.0.0.1:47321"}, {"X-PL", "1"}}, "{}", "application/json");
    EXPECT_EQ(p.wait(5s), 0);
}

TEST_F(Instance, LeavesANewerCopyAlone) {
    test::OtherCopy newer(R"({"version":"1.1.0"})", 47321);
    ASSERT_TRUE(newer.bound());
    auto p = start();
    EXPECT_EQ(p.wait(10s), 0);
    EXPECT_EQ(newer.quits, 0);
    for (int i = 0; i < 50 && browserOpens() < 1; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(browserOpens(), 1);
    EXPECT_FALSE(std::filesystem::exists(logFile()));  // no folder, no log
}

TEST_F(Instance, ReplaceSwitchTakesOverEvenFromANewerCopyWithoutABrowser) {
    test::OtherCopy newer(R"({"version":"2.0"})", 47321);
    ASSERT_TRUE(newer.bound());
    auto p = start({"--replace"});
    auto t0 = std::chrono::steady_clock::now();
    std::string v;
    while (v != "1.0.22" && std::chrono::steady_clock::now() - t0 < 20s) v = versionOnPort(100ms);
    EXPECT_EQ(v, "1.0.22");
    EXPECT_EQ(newer.quits, 1);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(browserOpens(), 0);
    p.terminate();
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

TEST_F(Instance, UnusableFoldersEndWithStatusOne) {
    test::writeFile(dir / "blocker", "x");
    platform::SpawnOptions opts;
    opts.env = {{"XDG_CONFIG_HOME", (dir / "blocker").string()}, {"PL_NO_BROWSER", "1"}};
    opts.outputFile = dir / "err.txt";
    auto p = platform::Process::start({PELORIN_EXE}, opts);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->wait(10s), 1);
    EXPECT_NE(test::readFile(dir / "err.txt").find("blocker"), std::string::npos);
    EXPECT_EQ(versionOnPort(0ms), "");
}

#endif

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
    EXPECT_EQ(j["version"], "1.0.22");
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
