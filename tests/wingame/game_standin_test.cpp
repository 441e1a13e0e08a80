// The game stand-in (tekken8_standin.exe) as Pelorin sees it: found as the game, followed through
// moves, minimising and full screen, playing a video at its pace, and gone with its ffmpeg children
// when it ends. Run under wine; the video parts need a Windows ffmpeg (PL_WIN_FFMPEG, else the one on
// the search path: build/wine-tools/bin from scripts/setup.sh).
#include <windows.h>
#include <tlhelp32.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/sources.hpp"
#include "capture/tools.hpp"
#include "platform/process.hpp"
#include "platform/win_util.hpp"
#include "support/temp_dir.hpp"

namespace pelorin::capture {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

fs::path besideThisProgram(const wchar_t* name) {
    wchar_t self[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    return fs::path(std::wstring(self, n)).parent_path() / name;
}

// PL_WIN_FFMPEG, else the ffmpeg.exe on the search path (the wine tools folder, as for the other
// tests that run ffmpeg).
std::string ffmpegPath() {
    std::wstring env = platform::win::env(L"PL_WIN_FFMPEG");
    if (!env.empty()) return platform::win::narrow(env);
    auto found = capture::testing::findTool("ffmpeg");
    return found ? found->string() : std::string("ffmpeg.exe");
}

// "key=value" words of an answer.
std::map<std::string, std::string> fields(const std::string& answer) {
    std::map<std::string, std::string> f;
    std::istringstream in(answer);
    for (std::string word; in >> word;) {
        auto eq = word.find('=');
        if (eq != std::string::npos) f[word.substr(0, eq)] = word.substr(eq + 1);
    }
    return f;
}

long number(const std::map<std::string, std::string>& f, const std::string& key) {
    auto it = f.find(key);
    return it == f.end() ? -1 : std::stol(it->second);
}

// One running stand-in and its command line.
class Standin {
public:
    explicit Standin(std::vector<std::string> args) {
        args.insert(args.begin(), platform::win::narrow(besideThisProgram(L"tekken8_standin.exe").wstring()));
        platform::SpawnOptions so;
        so.pipeStdin = so.pipeStdout = true;
        auto p = platform::Process::start(args, so);
        if (!p) {
            ADD_FAILURE() << p.error().message;
            return;
        }
        proc_.emplace(std::move(*p));
        auto hello = fields(readLine());
        hwnd = static_cast<std::uint64_t>(std::stoull(hello.count("hwnd") ? hello["hwnd"] : "0"));
        pid = static_cast<std::uint32_t>(number(hello, "pid"));
    }

    bool running() const { return proc_.has_value(); }
    platform::Process& process() { return *proc_; }

    std::string command(const std::string& line) {
        if (!proc_ || !proc_->writeStdin(line + "\n")) return "";
        return readLine();
    }

    // Asks for the status until it satisfies done or the time is out; the last status.
    template <class Done>
    std::map<std::string, std::string> waitFor(Done done, std::chrono::seconds limit = 60s) {
        auto deadline = Clock::now() + limit;
        auto f = fields(command("status"));
        while (!done(f) && Clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
            f = fields(command("status"));
        }
        return f;
    }

    std::uint64_t hwnd = 0;
    std::uint32_t pid = 0;

private:
    std::string readLine() {
        std::string line;
        char c;
        while (proc_ && proc_->readStdout(&c, 1) == 1 && c != '\n') line += c;
        return line;
    }

    std::optional<platform::Process> proc_;
};

// The processes named exe whose parent is pid.
std::vector<DWORD> childrenOf(DWORD pid, const std::wstring& exe) {
    std::vector<DWORD> kids;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return kids;
    PROCESSENTRY32W e{sizeof e};
    for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) {
        if (e.th32ParentProcessID == pid && _wcsicmp(e.szExeFile, exe.c_str()) == 0) kids.push_back(e.th32ProcessID);
    }
    CloseHandle(snap);
    return kids;
}

bool stillRunning(DWORD pid) {
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!h) return false;
    bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    CloseHandle(h);
    return running;
}

// A 6-second video at 25 frames a second, 320x180 of one colour (32, 128, 224), with a 1 kHz tone.
const fs::path& testVideo() {
    static test::TempDir dir;
    static fs::path video = [] {
        fs::path out = dir / "standin.mp4";
        std::string ffmpeg = ffmpegPath();
        if (!fs::exists(ffmpeg)) {
            ADD_FAILURE() << "no Windows ffmpeg at " << ffmpeg << " (scripts/setup.sh, or set PL_WIN_FFMPEG)";
            return out;
        }
        auto r = platform::run({ffmpeg, "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                "color=c=0x2080E0:s=320x180:r=25:d=6", "-f", "lavfi", "-i",
                                "sine=frequency=1000:sample_rate=48000:duration=6", "-c:v", "libx264", "-pix_fmt",
                                "yuv420p", "-c:a", "aac", "-shortest", platform::win::narrow(out.wstring())},
                               120s);
        if (!r || r->exitCode != 0) ADD_FAILURE() << "ffmpeg: " << (r ? r->err : r.error().message);
        return out;
    }();
    return video;
}

std::vector<std::string> playing(const std::string& offset, const std::string& fps = "") {
    std::vector<std::string> args = {"--video", platform::win::narrow(testVideo().wstring()), "--ffmpeg", ffmpegPath(),
                                     "--ss", offset, "--frame", "320x180", "--at", "50", "50", "480", "270"};
    if (!fps.empty()) args.insert(args.end(), {"--fps", fps});
    return args;
}

TEST(Standin, FoundAsTheGame) {
    Standin s({"--at", "40", "60", "640", "360"});
    ASSERT_TRUE(s.running());
    auto w = FindGame();
    ASSERT_TRUE(w) << w.error().message;
    EXPECT_EQ(w->HWND, s.hwnd);
    EXPECT_EQ(w->PID, s.pid);
    EXPECT_EQ(w->Title, "TEKKEN 8");
    EXPECT_EQ(w->Exe, "tekken8_standin.exe");
    EXPECT_TRUE(qualifies(w->Exe, ""));
    EXPECT_EQ((std::vector<std::int64_t>{w->X, w->Y, w->W, w->H}), (std::vector<std::int64_t>{40, 60, 640, 360}));
    EXPECT_FALSE(w->Minimized);
    EXPECT_EQ(s.command("status"), "ok status x=40 y=60 w=640 h=360 minimized=0 frames=0 video=none sound=none");
    EXPECT_EQ(s.command("jump"), "error unknown command: jump");
}

TEST(Standin, CommandsChangeWhatFindGameMeasures) {
    Standin s({"--at", "40", "60", "640", "360"});
    ASSERT_TRUE(s.running());
    auto first = FindGame();
    ASSERT_TRUE(first) << first.error().message;
    Window followed = *first;

    struct Step {
        const char* command;
        bool minimized;
        std::int64_t x, y, w, h;  // a minimised window keeps the last measured place
        bool fillsMonitor;
    };
    const Step steps[] = {
        {"move 100 80 400 300", false, 100, 80, 400, 300, false},
        {"minimize", true, 100, 80, 400, 300, false},
        {"restore", false, 100, 80, 400, 300, false},
        {"fullscreen", false, first->MonX, first->MonY, first->MonW, first->MonH, true},
        {"minimize", true, first->MonX, first->MonY, first->MonW, first->MonH, true},
        {"restore", false, first->MonX, first->MonY, first->MonW, first->MonH, true},
        {"move 10 20 320 180", false, 10, 20, 320, 180, false},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.command);
        auto answer = s.command(st.command);
        ASSERT_TRUE(answer.starts_with("ok ")) << answer;
        auto f = fields(answer);
        EXPECT_EQ(number(f, "minimized"), st.minimized ? 1 : 0);

        ASSERT_TRUE(followed.Refresh());
        EXPECT_EQ(followed.Minimized, st.minimized);
        EXPECT_EQ((std::vector<std::int64_t>{followed.X, followed.Y, followed.W, followed.H}),
                  (std::vector<std::int64_t>{st.x, st.y, st.w, st.h}));
        EXPECT_EQ(followed.FillsMonitor(), st.fillsMonitor);

        auto found = FindGame();
        ASSERT_TRUE(found) << found.error().message;
        EXPECT_EQ(found->HWND, s.hwnd);
        EXPECT_EQ(found->Minimized, st.minimized);
        if (!st.minimized) {
            EXPECT_EQ((std::vector<long>{number(f, "x"), number(f, "y"), number(f, "w"), number(f, "h")}),
                      (std::vector<long>{static_cast<long>(st.x), static_cast<long>(st.y), static_cast<long>(st.w),
                                         static_cast<long>(st.h)}));
            EXPECT_EQ((std::vector<std::int64_t>{found->X, found->Y, found->W, found->H}),
                      (std::vector<std::int64_t>{st.x, st.y, st.w, st.h}));
        }
    }
}

// The 6-second video from an offset, or at another rate: its frames, shown at its pace, in its colour.
TEST(Standin, PlaysTheVideoAtItsPace) {
    struct Case {
        const char* offset;
        const char* fps;
        long frames;
    };
    for (const Case& c : {Case{"2", "", 100}, Case{"0", "10", 60}}) {
        SCOPED_TRACE(std::string("from ") + c.offset + " s, fps " + c.fps);
        Standin s(playing(c.offset, c.fps));
        ASSERT_TRUE(s.running());
        auto f = s.waitFor([](auto& f) { return number(f, "frames") > 0 || f["video"] != "playing"; });
        auto firstFrame = Clock::now();
        ASSERT_GT(number(f, "frames"), 0) << "video=" << f["video"];
        f = s.waitFor([](auto& f) { return f["video"] == "ended"; });
        auto took = Clock::now() - firstFrame;
        EXPECT_EQ(f["video"], "ended");
        EXPECT_NEAR(number(f, "frames"), c.frames, 3);
        EXPECT_GT(took, std::chrono::duration<double>(6.0 - std::stod(c.offset) - 1.0));

        std::istringstream rgb(s.command("pixel 160 90").substr(std::string("ok pixel ").size()));
        int r = 0, g = 0, b = 0;
        ASSERT_TRUE(rgb >> r >> g >> b);
        EXPECT_NEAR(r, 32, 8);
        EXPECT_NEAR(g, 128, 8);
        EXPECT_NEAR(b, 224, 8);

        // The sound, when there is a device, plays to its end too.
        if (f["sound"] != "off") {
            f = s.waitFor([](auto& f) { return f["sound"] == "ended"; }, 10s);
            EXPECT_EQ(f["sound"], "ended");
        }
    }
}

// However it ends, its decoders end with it: killed, the system ends them with its job.
TEST(Standin, EndsWithItsChildren) {
    struct Case {
        const char* name;
        void (*stop)(Standin&);
        int exitCode;
    };
    const Case cases[] = {
        {"quit", [](Standin& s) { EXPECT_EQ(s.command("quit"), "ok quit"); }, 0},
        {"window closed", [](Standin& s) { PostMessageW(reinterpret_cast<HWND>(s.hwnd), WM_CLOSE, 0, 0); }, 0},
        {"end of input", [](Standin& s) { s.process().closeStdin(); }, 0},
        {"killed", [](Standin& s) { s.process().kill(); }, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Standin s(playing("0"));
        ASSERT_TRUE(s.running());
        auto f = s.waitFor([](auto& f) { return number(f, "frames") > 0 || f["video"] != "playing"; });
        ASSERT_GT(number(f, "frames"), 0);
        std::vector<DWORD> kids = childrenOf(s.pid, L"ffmpeg.exe");
        EXPECT_EQ(kids.size(), f["sound"] == "off" ? 1u : 2u);

        c.stop(s);
        auto code = s.process().wait(20s);
        ASSERT_TRUE(code.has_value());
        EXPECT_EQ(*code, c.exitCode);
        for (DWORD kid : kids) EXPECT_FALSE(stillRunning(kid)) << "ffmpeg " << kid;
        EXPECT_FALSE(FindGame());
    }
}

}  // namespace
}  // namespace pelorin::capture
