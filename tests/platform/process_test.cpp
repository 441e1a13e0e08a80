// Child processes, with this test program itself as the child (the same on Linux and Windows).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"

using namespace pelorin;
using namespace std::chrono_literals;

namespace {

std::string self() { return platform::executablePath()->string(); }

// The child's behaviours, chosen by its first argument.
int child(const std::string& mode, int argc, char** argv) {
    if (mode == "echo") {  // stdin to stdout, a line on stderr, exit 3
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) std::fwrite(buf, 1, n, stdout);
        std::fputs("done on stderr\n", stderr);
        return 3;
    }
    if (mode == "args") {  // each argument on its own line
        for (int i = 3; i < argc; ++i) std::printf("%s\n", argv[i]);
        return 0;
    }
    if (mode == "env") {
        const char* v = std::getenv("PL_PROCESS_TEST");
        std::printf("%s", v ? v : "(unset)");
        return 0;
    }
    if (mode == "big") {  // more output than a pipe holds
        std::string line(1000, 'x');
        for (int i = 0; i < 3000; ++i) std::printf("%s\n", line.c_str());
        for (int i = 0; i < 300; ++i) std::fprintf(stderr, "%s\n", line.c_str());
        return 0;
    }
    if (mode == "cwd") {
        std::printf("%s", std::filesystem::current_path().string().c_str());
        return 0;
    }
    if (mode == "fds") {  // what each open descriptor of this process refers to, one a line
        std::error_code ec;
        for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::directory_iterator();
             it.increment(ec)) {
            std::error_code e2;
            std::printf("%s\n", std::filesystem::read_symlink(it->path(), e2).string().c_str());
        }
        return 0;
    }
    if (mode == "sleep") {
        std::this_thread::sleep_for(60s);
        return 0;
    }
    if (mode == "linger") {
        std::this_thread::sleep_for(20s);
        return 0;
    }
    if (mode == "touch-later") {  // writes the file named by argv[3] after 3 s
        std::this_thread::sleep_for(3s);
        std::ofstream(argv[3]) << "still running";
        return 0;
    }
    if (mode == "leave-child") {  // starts touch-later and ends at once, without waiting for it
        auto c = platform::Process::start({self(), "--child", "touch-later", argv[3]});
        if (!c) return 2;
        std::fflush(nullptr);
        std::_Exit(0);
    }
    return 99;
}

}  // namespace

TEST(Process, RunCollectsOutputAndExitCode) {
    auto r = platform::run({self(), "--child", "args", "two words", "quote\"d", "back\\slash\\", ""}, 20s);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->exitCode, 0);
    std::string out = r->out;
    out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());
    EXPECT_EQ(out, "two words\nquote\"d\nback\\slash\\\n\n");

    auto env = platform::run({self(), "--child", "env"}, 20s, {}, {.env = {{"PL_PROCESS_TEST", "a value=with spaces"}}});
    ASSERT_TRUE(env);
    EXPECT_EQ(env->out, "a value=with spaces");

    auto big = platform::run({self(), "--child", "big"}, 20s);
    ASSERT_TRUE(big);
    EXPECT_GE(big->out.size(), 3000u * 1000);
    EXPECT_GE(big->err.size(), 300u * 1000);
}

// A grandchild that inherited the child's output (under wine, explorer.exe started by the first
// program of a fresh profile does) must not hold the run until it ends too.
TEST(Process, RunEndsWithTheChildWhileAGrandchildHoldsItsOutput) {
    const std::vector<std::string> argv =
        platform::onWindows()
            ? std::vector<std::string>{"cmd", "/c", "start", "/b", self(), "--child", "linger", "&", "echo", "out"}
            : std::vector<std::string>{"/bin/sh", "-c", "\"$0\" --child linger & echo out", self()};
    const auto start = std::chrono::steady_clock::now();
    auto r = platform::run(argv, 60s);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->exitCode, 0);
    EXPECT_EQ(r->out.substr(0, 3), "out");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 12s) << "the run waited for the grandchild";
}

TEST(Process, PipesBothWays) {
    auto p = platform::Process::start({self(), "--child", "echo"},
                                      {.pipeStdin = true, .pipeStdout = true, .pipeStderr = true});
    ASSERT_TRUE(p);
    std::string sent(200000, 'a');
    std::thread writer([&] {
        EXPECT_TRUE(p->writeStdin(sent));
        p->closeStdin();
    });
    std::string got, err;
    std::thread errReader([&] {
        char b[256];
        for (std::int64_t n; (n = p->readStderr(b, sizeof b)) > 0;) err.append(b, static_cast<std::size_t>(n));
    });
    char buf[8192];
    for (std::int64_t n; (n = p->readStdout(buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    writer.join();
    errReader.join();
    EXPECT_EQ(got, sent);
    EXPECT_EQ(err.substr(0, 14), "done on stderr");
    EXPECT_EQ(p->wait(10s), 3);
}

TEST(Process, TimeOutAndCancelKillTheChild) {
    auto start = std::chrono::steady_clock::now();
    auto r = platform::run({self(), "--child", "sleep"}, 300ms);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("timed out"), std::string::npos);
    EXPECT_TRUE(r.error().is(base::ErrorKind::TimedOut));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);

    base::Context ctx;
    std::thread canceller([ctx] {
        std::this_thread::sleep_for(200ms);
        ctx.cancel();
    });
    auto c = platform::run({self(), "--child", "sleep"}, 60s, ctx);
    canceller.join();
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().message.find("cancelled"), std::string::npos);
    EXPECT_TRUE(c.error().is(base::ErrorKind::Cancelled));

    // A reader blocked on the output returns once another thread kills the child.
    auto p = platform::Process::start({self(), "--child", "sleep"}, {.pipeStdout = true, .belowNormalPriority = true});
    ASSERT_TRUE(p);
    std::thread killer([&] {
        std::this_thread::sleep_for(200ms);
        p->kill();
    });
    char b[16];
    EXPECT_LE(p->readStdout(b, sizeof b), 0);
    killer.join();
    EXPECT_TRUE(p->wait(10s).has_value());
}

TEST(Process, WorkingFolder) {
#ifdef _WIN32
    auto tmp = std::filesystem::temp_directory_path() / "pelorin-process-cwd a b";
#else
    auto tmp = std::filesystem::temp_directory_path() / "pelorin-process-cwd a|b";
#endif
    std::filesystem::create_directories(tmp);
    auto r = platform::run({self(), "--child", "cwd"}, 20s, {}, {.workDir = tmp});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(std::filesystem::path(r->out), std::filesystem::canonical(tmp));
    auto here = platform::run({self(), "--child", "cwd"}, 20s);
    ASSERT_TRUE(here);
    EXPECT_EQ(std::filesystem::path(here->out), std::filesystem::current_path());
    std::filesystem::remove_all(tmp);
}

TEST(Process, ChildGetsOnlyItsStandardHandles) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows passes an explicit handle list";
#else
    // A file opened without close-on-exec, as a library or an accepted connection may leave it.
    auto path = std::filesystem::temp_directory_path() / "pelorin-process-inherit.txt";
    std::ofstream(path) << "x";
    std::FILE* f = std::fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    auto r = platform::run({self(), "--child", "fds"}, 20s);
    std::fclose(f);
    std::filesystem::remove(path);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->out.find(path.string()), std::string::npos) << r->out;
    EXPECT_NE(r->out.find("pipe:"), std::string::npos) << r->out;  // its own standard output is there
#endif
}

TEST(Process, ChildrenEndWithTheProgram) {
#ifndef _WIN32
    GTEST_SKIP() << "Linux children end through their closed pipes";
#else
    auto marker = std::filesystem::temp_directory_path() / "pelorin-process-orphan.txt";
    std::filesystem::remove(marker);
    auto r = platform::run({self(), "--child", "leave-child", marker.string()}, 20s);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->exitCode, 0);
    std::this_thread::sleep_for(6s);
    EXPECT_FALSE(std::filesystem::exists(marker)) << "a child outlived the program that started it";
    std::filesystem::remove(marker);
#endif
}

TEST(Process, RunToolReportsAFailedExitWithItsTail) {
    auto t = platform::runTool({self(), "--child", "echo"}, 20s);
    EXPECT_FALSE(t.ok());
    EXPECT_EQ(t.error, "exit status 3");
    EXPECT_EQ(t.tail(), "done on stderr");
    auto ok = platform::runTool({self(), "--child", "args", "x"}, 20s);
    EXPECT_TRUE(ok.ok()) << ok.error;
    auto missing = platform::runTool({"pelorin-no-such-program-here"}, 5s);
    EXPECT_NE(missing.error.find("pelorin-no-such-program-here"), std::string::npos);
}

TEST(Process, MissingProgramIsAnError) {
    auto r = platform::run({"pelorin-no-such-program-here"}, 5s);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("pelorin-no-such-program-here"), std::string::npos);
    EXPECT_FALSE(platform::Process::start({}));
}

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--child") == 0) return child(argv[2], argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
