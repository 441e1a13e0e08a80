// tekken8_standin: a window that passes for the game (class "UnrealWindow", title "TEKKEN 8", an
// executable named for it) and plays a video file as the game would show it: the picture scaled to
// the client area with GDI, the sound through waveOut. Two ffmpeg children decode the file at its
// own pace (-re), one to raw BGRA frames of a fixed size, one to 48 kHz stereo s16le.
//
//   tekken8_standin [--video FILE] [--ffmpeg FFMPEG.EXE] [--ss SECONDS] [--frame WxH] [--fps N] [--at X Y W H]
//
// --ffmpeg defaults to the environment variable PL_WIN_FFMPEG, then to "ffmpeg.exe"; --at places the
// client area (default 100 100 1280 720); --frame is the decoded size (default 1280x720); --fps N
// shows N frames a second instead of the video's rate. Without a video the picture stays black.
// Under wine on a busy machine the frames come through the pipe at about 30 MB/s: 1280x720 BGRA
// at 10 a second, 640x360 at 30.
//
// The first line on standard output is "hwnd=H pid=P". Then one command per line on standard input,
// each answered with one line, "ok COMMAND STATUS" or "error TEXT":
//   move X Y W H   windowed, client area at (X, Y), W x H
//   fullscreen     borderless over the whole monitor
//   minimize, restore, status
//   pixel X Y      the last frame's colour at (X, Y) of the frame: "ok pixel R G B"
//   quit           also at the end of standard input, or when the window is closed
// STATUS reads "x=X y=Y w=W h=H minimized=0|1 frames=N video=none|playing|ended sound=none|off|playing|ended".
// Quitting ends the ffmpeg children; they are in this program's job, so they end with it anyway.
#include <windows.h>
#include <mmsystem.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "platform/win_util.hpp"

namespace {

using pelorin::platform::Process;
namespace win = pelorin::platform::win;

constexpr UINT kCommandMessage = WM_APP + 1;
constexpr DWORD kWindowedStyle = WS_OVERLAPPEDWINDOW;
constexpr DWORD kFullscreenStyle = WS_POPUP;

enum class Feed { None, Off, Playing, Ended };

const char* feedName(Feed f) {
    switch (f) {
        case Feed::None: return "none";
        case Feed::Off: return "off";
        case Feed::Playing: return "playing";
        case Feed::Ended: return "ended";
    }
    return "?";
}

struct Options {
    std::string video;
    std::string ffmpeg;
    std::string offset = "0";
    std::string fps;  // empty: the video's own rate
    int frameW = 1280, frameH = 720;
    RECT at{100, 100, 100 + 1280, 100 + 720};
};

// What the decoding threads share with the window.
struct Player {
    HWND window = nullptr;
    std::mutex mu;
    std::vector<unsigned char> frame;  // the last whole frame, BGRA, top row first; guarded by mu
    std::atomic<long> frames{0};
    std::atomic<Feed> video{Feed::None};
    std::atomic<Feed> sound{Feed::None};
    std::optional<Process> videoProc, soundProc;
};

Player player;
Options opts;

std::optional<Options> parseArgs(const std::vector<std::string>& args) {
    Options o;
    if (const std::wstring env = win::env(L"PL_WIN_FFMPEG"); !env.empty()) o.ffmpeg = win::narrow(env);
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&](std::size_t n) { return i + n < args.size(); };
        if (a == "--video" && value(1)) {
            o.video = args[++i];
        } else if (a == "--ffmpeg" && value(1)) {
            o.ffmpeg = args[++i];
        } else if (a == "--ss" && value(1)) {
            o.offset = args[++i];
        } else if (a == "--fps" && value(1)) {
            o.fps = args[++i];
        } else if (a == "--frame" && value(1)) {
            if (std::sscanf(args[++i].c_str(), "%dx%d", &o.frameW, &o.frameH) != 2 || o.frameW <= 0 || o.frameH <= 0)
                return std::nullopt;
        } else if (a == "--at" && value(4)) {
            std::istringstream in(args[i + 1] + " " + args[i + 2] + " " + args[i + 3] + " " + args[i + 4]);
            long x, y, w, h;
            if (!(in >> x >> y >> w >> h) || w <= 0 || h <= 0) return std::nullopt;
            o.at = {x, y, x + w, y + h};
            i += 4;
        } else {
            return std::nullopt;
        }
    }
    if (o.ffmpeg.empty()) o.ffmpeg = "ffmpeg.exe";
    return o;
}

// Reads exactly size bytes unless the pipe ends first; the count read.
std::size_t readFull(Process& p, unsigned char* buf, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        std::int64_t n = p.readStdout(buf + got, size - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

std::optional<Process> startDecoder(const std::vector<std::string>& output) {
    std::vector<std::string> argv = {opts.ffmpeg, "-hide_banner", "-loglevel", "error", "-nostdin",
                                     "-re",       "-ss",          opts.offset, "-i",     opts.video};
    argv.insert(argv.end(), output.begin(), output.end());
    pelorin::platform::SpawnOptions so;
    so.pipeStdout = true;
    auto p = Process::start(argv, so);
    if (!p) {
        std::fprintf(stderr, "tekken8_standin: cannot start %s: %s\n", opts.ffmpeg.c_str(), p.error().message.c_str());
        return std::nullopt;
    }
    return std::move(*p);
}

void playPicture() {
    const std::size_t size = static_cast<std::size_t>(opts.frameW) * opts.frameH * 4;
    std::vector<unsigned char> next(size);
    while (readFull(*player.videoProc, next.data(), size) == size) {
        {
            std::lock_guard lock(player.mu);
            player.frame.swap(next);
        }
        next.resize(size);  // empty after the first swap
        ++player.frames;
        InvalidateRect(player.window, nullptr, FALSE);
    }
    player.video = Feed::Ended;
}

// The sound through waveOut, in blocks of 50 ms, eight of them queued at most.
void playSound(HWAVEOUT out, HANDLE blockDone) {
    constexpr std::size_t kBlock = 48000 / 20 * 4;
    std::array<std::vector<char>, 8> data;
    std::array<WAVEHDR, 8> hdr{};
    for (std::size_t i = 0; i < hdr.size(); ++i) {
        data[i].resize(kBlock);
        hdr[i].lpData = data[i].data();
        hdr[i].dwBufferLength = kBlock;
        waveOutPrepareHeader(out, &hdr[i], sizeof(WAVEHDR));
        hdr[i].dwFlags |= WHDR_DONE;  // free
    }
    bool more = true;
    for (std::size_t i = 0; more; i = (i + 1) % hdr.size()) {
        while (!(hdr[i].dwFlags & WHDR_DONE)) WaitForSingleObject(blockDone, 100);
        std::size_t n = readFull(*player.soundProc, reinterpret_cast<unsigned char*>(data[i].data()), kBlock);
        more = n == kBlock;
        if (n == 0) break;
        hdr[i].dwBufferLength = static_cast<DWORD>(n);
        hdr[i].dwFlags &= ~WHDR_DONE;
        waveOutWrite(out, &hdr[i], sizeof(WAVEHDR));
    }
    for (WAVEHDR& h : hdr) {
        while (!(h.dwFlags & WHDR_DONE)) WaitForSingleObject(blockDone, 100);
    }
    player.sound = Feed::Ended;
    waveOutReset(out);
    for (WAVEHDR& h : hdr) waveOutUnprepareHeader(out, &h, sizeof(WAVEHDR));
    waveOutClose(out);
    CloseHandle(blockDone);
}

// Starts the decoders and the threads that show and play what they give.
std::vector<std::thread> startPlaying() {
    std::vector<std::thread> threads;
    if (opts.video.empty()) return threads;
    std::string filter = "scale=" + std::to_string(opts.frameW) + ":" + std::to_string(opts.frameH);
    if (!opts.fps.empty()) filter = "fps=" + opts.fps + "," + filter;
    player.videoProc = startDecoder({"-map", "0:v:0", "-vf", filter, "-pix_fmt", "bgra", "-f", "rawvideo", "pipe:1"});
    if (player.videoProc) {
        player.video = Feed::Playing;
        threads.emplace_back(playPicture);
    }

    WAVEFORMATEX fmt{WAVE_FORMAT_PCM, 2, 48000, 48000 * 4, 4, 16, 0};
    HANDLE blockDone = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HWAVEOUT out = nullptr;
    MMRESULT r = waveOutOpen(&out, WAVE_MAPPER, &fmt, reinterpret_cast<DWORD_PTR>(blockDone), 0, CALLBACK_EVENT);
    if (r != MMSYSERR_NOERROR) {
        std::fprintf(stderr, "tekken8_standin: no sound device (waveOutOpen %u); the picture plays on\n", r);
        CloseHandle(blockDone);
        player.sound = Feed::Off;
        return threads;
    }
    player.soundProc = startDecoder({"-map", "0:a:0", "-ac", "2", "-ar", "48000", "-f", "s16le", "pipe:1"});
    if (!player.soundProc) {
        waveOutClose(out);
        CloseHandle(blockDone);
        return threads;
    }
    player.sound = Feed::Playing;
    threads.emplace_back(playSound, out, blockDone);
    return threads;
}

RECT clientOnScreen(HWND h) {
    RECT r{};
    GetClientRect(h, &r);
    POINT p{0, 0};
    ClientToScreen(h, &p);
    return {p.x, p.y, p.x + r.right, p.y + r.bottom};
}

std::string status(HWND h) {
    RECT r = clientOnScreen(h);
    std::ostringstream s;
    s << "x=" << r.left << " y=" << r.top << " w=" << r.right - r.left << " h=" << r.bottom - r.top
      << " minimized=" << (IsIconic(h) ? 1 : 0) << " frames=" << player.frames.load()
      << " video=" << feedName(player.video) << " sound=" << feedName(player.sound);
    return s.str();
}

// Places the window so that its client area is the rectangle, in the given style.
void place(HWND h, DWORD style, RECT client) {
    SetWindowLongPtrW(h, GWL_STYLE, style | (GetWindowLongPtrW(h, GWL_STYLE) & WS_VISIBLE));
    AdjustWindowRectEx(&client, style, FALSE, 0);
    SetWindowPos(h, nullptr, client.left, client.top, client.right - client.left, client.bottom - client.top,
                 SWP_NOZORDER | SWP_FRAMECHANGED);
}

// Runs one command line on the window's thread; the answer line.
std::string runCommand(HWND h, const std::string& line) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "move") {
        long x, y, w, ht;
        if (!(in >> x >> y >> w >> ht) || w <= 0 || ht <= 0) return "error move needs X Y W H";
        if (IsIconic(h)) ShowWindow(h, SW_RESTORE);
        place(h, kWindowedStyle, {x, y, x + w, y + ht});
    } else if (cmd == "fullscreen") {
        if (IsIconic(h)) ShowWindow(h, SW_RESTORE);
        MONITORINFO mi{sizeof mi};
        GetMonitorInfoW(MonitorFromWindow(h, MONITOR_DEFAULTTONEAREST), &mi);
        place(h, kFullscreenStyle, mi.rcMonitor);
    } else if (cmd == "minimize") {
        ShowWindow(h, SW_MINIMIZE);
    } else if (cmd == "restore") {
        ShowWindow(h, SW_RESTORE);
    } else if (cmd == "pixel") {
        int x, y;
        if (!(in >> x >> y) || x < 0 || y < 0 || x >= opts.frameW || y >= opts.frameH) return "error pixel needs X Y in the frame";
        std::lock_guard lock(player.mu);
        if (player.frame.empty()) return "error no frame yet";
        const unsigned char* p = &player.frame[(static_cast<std::size_t>(y) * opts.frameW + x) * 4];
        return "ok pixel " + std::to_string(p[2]) + " " + std::to_string(p[1]) + " " + std::to_string(p[0]);
    } else if (cmd != "status") {
        return "error unknown command: " + line;
    }
    return "ok " + cmd + " " + status(h);
}

void paint(HWND h) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(h, &ps);
    RECT r;
    GetClientRect(h, &r);
    {
        std::lock_guard lock(player.mu);
        if (player.frame.empty()) {
            FillRect(dc, &r, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
        } else {
            BITMAPINFO bi{};
            bi.bmiHeader = {sizeof(BITMAPINFOHEADER), opts.frameW, -opts.frameH, 1, 32, BI_RGB};
            SetStretchBltMode(dc, HALFTONE);
            StretchDIBits(dc, 0, 0, r.right, r.bottom, 0, 0, opts.frameW, opts.frameH, player.frame.data(), &bi,
                          DIB_RGB_COLORS, SRCCOPY);
        }
    }
    EndPaint(h, &ps);
}

// A command line on its way to the window's thread, and its answer.
struct Command {
    std::string line;
    std::string answer;
};

LRESULT CALLBACK windowProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
        case kCommandMessage: {
            auto* c = reinterpret_cast<Command*>(lp);
            c->answer = runCommand(h, c->line);
            return 0;
        }
        case WM_ERASEBKGND: return 1;
        case WM_PAINT: paint(h); return 0;
        case WM_DESTROY: PostQuitMessage(0); return 0;
    }
    return DefWindowProcW(h, msg, wp, lp);
}

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Reads the commands; each runs on the window's thread. The end of the input quits.
void readCommands(HWND h) {
    std::string line;
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line == "quit") break;
        Command c{line, "error the window is gone"};
        SendMessageW(h, kCommandMessage, 0, reinterpret_cast<LPARAM>(&c));
        say(c.answer);
    }
    say("ok quit");
    PostMessageW(h, WM_CLOSE, 0, 0);
}

std::vector<std::string> arguments() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.push_back(win::narrow(argv[i]));
    LocalFree(argv);
    return args;
}

}  // namespace

int main() {
    auto parsed = parseArgs(arguments());
    if (!parsed) {
        std::fputs("usage: tekken8_standin [--video FILE] [--ffmpeg FFMPEG.EXE] [--ss SECONDS] [--frame WxH] "
                   "[--fps N] [--at X Y W H]\n",
                   stderr);
        return 2;
    }
    opts = *parsed;
    _setmode(_fileno(stdout), _O_BINARY);  // answers end in "\n" alone
    SetProcessDPIAware();

    WNDCLASSEXW wc{sizeof wc};
    wc.lpfnWndProc = windowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = L"UnrealWindow";
    RegisterClassExW(&wc);
    HWND h = CreateWindowExW(0, wc.lpszClassName, L"TEKKEN 8", kWindowedStyle, 0, 0, 100, 100, nullptr, nullptr,
                             wc.hInstance, nullptr);
    if (!h) {
        std::fprintf(stderr, "tekken8_standin: cannot create the window: %s\n", win::errorText(GetLastError()).c_str());
        return 1;
    }
    place(h, kWindowedStyle, opts.at);
    // The first ShowWindow of a program may take the starter's show state instead (hidden, when
    // started without a window): the second one shows it.
    ShowWindow(h, SW_SHOWNORMAL);
    ShowWindow(h, SW_SHOWNORMAL);
    player.window = h;

    say("hwnd=" + std::to_string(reinterpret_cast<std::uintptr_t>(h)) + " pid=" + std::to_string(GetCurrentProcessId()));
    std::vector<std::thread> players = startPlaying();
    std::thread(readCommands, h).detach();

    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    for (auto* p : {&player.videoProc, &player.soundProc}) {
        if (*p) (*p)->kill();
    }
    for (std::thread& t : players) t.join();
    return 0;
}
