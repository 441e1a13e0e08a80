// desktop_win_test: the Windows capture services against the real system (run under wine).
#include <windows.h>
#include <mmdeviceapi.h>
#include <audioclient.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cwctype>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capture/game_sound.hpp"
#include "capture/sources.hpp"
#include "i18n/i18n.hpp"
#include "platform/admin.hpp"
#include "platform/game_sound.hpp"
#include "platform/win_util.hpp"
#include "support/temp_dir.hpp"

namespace pelorin::capture {
namespace {

using namespace std::chrono_literals;
namespace pt = platform::testing;

const wchar_t* kGameClass = L"UnrealWindow";
const wchar_t* kOtherClass = L"PelorinOtherWindow";

void registerClasses() {
    static bool done = [] {
        for (const wchar_t* name : {kGameClass, kOtherClass}) {
            WNDCLASSEXW wc{};
            wc.cbSize = sizeof wc;
            wc.lpfnWndProc = DefWindowProcW;
            wc.hInstance = GetModuleHandleW(nullptr);
            wc.lpszClassName = name;
            RegisterClassExW(&wc);
        }
        return true;
    }();
    (void)done;
}

// A borderless top-level window, so that its client area is its whole size.
struct TestWindow {
    HWND h = nullptr;
    TestWindow(const wchar_t* cls, const wchar_t* title, int x, int y, int w, int hgt, bool visible = true) {
        registerClasses();
        h = CreateWindowExW(0, cls, title, WS_POPUP | (visible ? WS_VISIBLE : 0), x, y, w, hgt, nullptr, nullptr,
                            GetModuleHandleW(nullptr), nullptr);
    }
    ~TestWindow() {
        if (h) DestroyWindow(h);
    }
    TestWindow(const TestWindow&) = delete;
    TestWindow& operator=(const TestWindow&) = delete;
    std::uint64_t id() const { return reinterpret_cast<std::uintptr_t>(h); }
};

std::vector<HWND> enumerated() {
    std::vector<HWND> v;
    EnumWindows([](HWND h, LPARAM p) -> BOOL {
        reinterpret_cast<std::vector<HWND>*>(p)->push_back(h);
        return TRUE;
    }, reinterpret_cast<LPARAM>(&v));
    return v;
}

std::size_t positionOf(HWND h) {
    auto v = enumerated();
    return static_cast<std::size_t>(std::find(v.begin(), v.end(), h) - v.begin());
}

std::wstring lowered(std::wstring s) {
    for (wchar_t& c : s) c = static_cast<wchar_t>(std::towlower(c));
    return s;
}

class DesktopWin : public ::testing::Test {
protected:
    void SetUp() override { i18n::Set("en"); }
    void TearDown() override { pt::restoreActivation(); }
};

TEST_F(DesktopWin, FindGameTakesTheLargestQualifyingWindow) {
    TestWindow small(kGameClass, L"TEKKEN 8", 10, 10, 320, 240);
    TestWindow large(kGameClass, L"Tekken 8", 20, 30, 640, 480);
    // Larger, but skipped: invisible, or not the game's class.
    TestWindow hidden(kGameClass, L"TEKKEN 8", 0, 0, 900, 700, false);
    TestWindow other(kOtherClass, L"TEKKEN 8", 0, 0, 1000, 700);
    TestWindow untitled(kGameClass, L"Some other game", 0, 0, 1000, 700);
    ASSERT_TRUE(small.h && large.h && hidden.h && other.h && untitled.h);

    auto w = FindGame();
    ASSERT_TRUE(w) << w.error().message;
    EXPECT_EQ(w->HWND, large.id());
    EXPECT_EQ(w->PID, GetCurrentProcessId());
    EXPECT_EQ(w->Title, "Tekken 8");
    EXPECT_EQ(w->Exe, "test_desktop_win.exe");
    EXPECT_EQ(w->W, 640);
    EXPECT_EQ(w->H, 480);
    EXPECT_EQ(w->X, 20);
    EXPECT_EQ(w->Y, 30);
    EXPECT_NE(w->Monitor, 0u);
    EXPECT_GT(w->MonW, 0);
    EXPECT_GT(w->MonH, 0);
    EXPECT_FALSE(w->Minimized);
}

TEST_F(DesktopWin, FindGameKeepsTheFirstEnumeratedAmongEqualAreas) {
    TestWindow a(kGameClass, L"TEKKEN 8", 0, 0, 400, 300);
    TestWindow b(kGameClass, L"TEKKEN 8", 50, 50, 300, 400);
    ASSERT_TRUE(a.h && b.h);
    HWND first = positionOf(a.h) < positionOf(b.h) ? a.h : b.h;
    auto w = FindGame();
    ASSERT_TRUE(w) << w.error().message;
    EXPECT_EQ(w->HWND, reinterpret_cast<std::uintptr_t>(first));
}

TEST_F(DesktopWin, FindGameWithoutAGameWindow) {
    TestWindow other(kOtherClass, L"TEKKEN 8", 0, 0, 400, 300);
    TestWindow hidden(kGameClass, L"TEKKEN 8", 0, 0, 400, 300, false);
    auto w = FindGame();
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message, i18n::T("game.notFound"));
    EXPECT_TRUE(w.error().is(base::ErrorKind::NotFound));
}

TEST_F(DesktopWin, RefreshFollowsTheWindowUntilItIsGone) {
    auto win = std::make_unique<TestWindow>(kGameClass, L"TEKKEN 8", 100, 100, 640, 360);
    auto w = FindGame();
    ASSERT_TRUE(w) << w.error().message;

    struct Step {
        const char* name;
        void (*change)(HWND);
        std::int64_t x, y, width, height;
    };
    const Step steps[] = {
        {"MoveWindow", [](HWND h) { MoveWindow(h, 200, 150, 800, 600, TRUE); }, 200, 150, 800, 600},
        {"SetWindowPos",
         [](HWND h) { SetWindowPos(h, nullptr, 10, 20, 320, 240, SWP_NOZORDER | SWP_NOACTIVATE); }, 10, 20, 320, 240},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        s.change(win->h);
        ASSERT_TRUE(w->Refresh());
        EXPECT_EQ(w->X, s.x);
        EXPECT_EQ(w->Y, s.y);
        EXPECT_EQ(w->W, s.width);
        EXPECT_EQ(w->H, s.height);
        EXPECT_FALSE(w->Minimized);
    }

    // Minimised: the flag follows, the last measured geometry stays.
    ShowWindow(win->h, SW_MINIMIZE);
    ASSERT_TRUE(w->Refresh());
    EXPECT_TRUE(w->Minimized);
    EXPECT_EQ(w->W, 320);
    EXPECT_EQ(w->X, 10);
    auto again = FindGame();
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_TRUE(again->Minimized);

    Window before = *w;
    win.reset();
    EXPECT_FALSE(w->Refresh());
    EXPECT_EQ(w->W, before.W);
    EXPECT_EQ(w->X, before.X);
}

TEST_F(DesktopWin, MeasuringMakesTheProcessPerMonitorDpiAware) {
    TestWindow g(kGameClass, L"TEKKEN 8", 0, 0, 200, 100);
    ASSERT_TRUE(FindGame());
    using GetContext = DPI_AWARENESS_CONTEXT(WINAPI*)();
    using Awareness = DPI_AWARENESS(WINAPI*)(DPI_AWARENESS_CONTEXT);
    HMODULE user32 = GetModuleHandleW(L"user32.dll");
    auto get = reinterpret_cast<GetContext>(reinterpret_cast<void*>(GetProcAddress(user32, "GetThreadDpiAwarenessContext")));
    auto awareness = reinterpret_cast<Awareness>(reinterpret_cast<void*>(GetProcAddress(user32, "GetAwarenessFromDpiAwarenessContext")));
    ASSERT_TRUE(get && awareness);
    EXPECT_EQ(awareness(get()), DPI_AWARENESS_PER_MONITOR_AWARE);
}

TEST_F(DesktopWin, AdapterOutputOfNoMonitorIsEmpty) {
    EXPECT_FALSE(platform::adapterOutputFor(0));
}

// The libraries the services load come from System32, whatever lies beside the program.
TEST_F(DesktopWin, LibrariesComeFromSystem32) {
    TestWindow g(kGameClass, L"TEKKEN 8", 0, 0, 200, 100);
    auto w = FindGame();
    ASSERT_TRUE(w);
    (void)platform::adapterOutputFor(w->Monitor);  // loads dxgi.dll
    (void)platform::processElevated(GetCurrentProcessId());
    { platform::SoundThread t; }  // loads ole32.dll
    (void)platform::openProcessSound(GetCurrentProcessId());  // looks the activation up in mmdevapi.dll

    std::wstring system32 = lowered(platform::win::system32()) + L"\\";
    for (const wchar_t* name : {L"user32.dll", L"dxgi.dll", L"ole32.dll", L"advapi32.dll", L"mmdevapi.dll"}) {
        SCOPED_TRACE(platform::win::narrow(name));
        HMODULE m = GetModuleHandleW(name);
        ASSERT_NE(m, nullptr);
        wchar_t path[MAX_PATH];
        DWORD n = GetModuleFileNameW(m, path, MAX_PATH);
        EXPECT_EQ(lowered(std::wstring(path, n)), system32 + name);
    }
    platform::win::SysDLL dll(L"dxgi.dll");
    EXPECT_EQ(dll.path(), platform::win::system32() + L"\\dxgi.dll");
}

// --- Game sound: the activation paths, with the system's procedure replaced.

// An activation operation whose result is fixed.
class fixedOperation final : public IActivateAudioInterfaceAsyncOperation {
public:
    explicit fixedOperation(HRESULT result) : result_(result) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }
    HRESULT STDMETHODCALLTYPE GetActivateResult(HRESULT* result, IUnknown** iface) override {
        *result = result_;
        *iface = nullptr;
        return S_OK;
    }

private:
    std::atomic<ULONG> refs_{1};
    HRESULT result_;
};

// The handler the last fake activation was given, kept as the system would keep it.
IActivateAudioInterfaceCompletionHandler* kept = nullptr;

long failsToStart(const wchar_t*, const void*, void*, void*, void** op) {
    *op = nullptr;
    return static_cast<long>(0x80070005);
}

long completesWithAFailure(const wchar_t*, const void*, void*, void* handler, void** op) {
    auto* operation = new fixedOperation(static_cast<HRESULT>(0x88890004));
    *op = operation;
    static_cast<IActivateAudioInterfaceCompletionHandler*>(handler)->ActivateCompleted(operation);
    return S_OK;
}

// What the last activation was handed.
struct Handed {
    std::wstring device;
    VARTYPE type = 0;
    ULONG size = 0;
    std::uint32_t blob[3] = {};
} handed;

long neverCompletes(const wchar_t* device, const void*, void* params, void* handler, void** op) {
    auto* pv = static_cast<PROPVARIANT*>(params);
    handed.device = device;
    handed.type = pv->vt;
    handed.size = pv->blob.cbSize;
    if (handed.size == sizeof handed.blob) std::memcpy(handed.blob, pv->blob.pBlobData, sizeof handed.blob);
    kept = static_cast<IActivateAudioInterfaceCompletionHandler*>(handler);
    kept->AddRef();
    *op = nullptr;
    return S_OK;
}

TEST_F(DesktopWin, StartAudioFailures) {
    struct Case {
        const char* name;
        std::uint32_t pid;
        bool replace;
        pt::ActivateProc proc;
        std::string want;
    };
    const Case cases[] = {
        {"no game", 0, false, nullptr, i18n::T("audio.noGame")},
        {"no process loopback", GetCurrentProcessId(), true, nullptr, i18n::T("audio.unsupported")},
        {"activation refused", GetCurrentProcessId(), true, &failsToStart, i18n::T("audio.openGame") + " (0x80070005)"},
        {"activation failed", GetCurrentProcessId(), true, &completesWithAFailure,
         i18n::T("audio.openGame") + " (0x88890004)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.replace) pt::replaceActivation(c.proc);
        auto started = std::chrono::steady_clock::now();
        auto a = StartGameSound(c.pid);
        ASSERT_FALSE(a);
        EXPECT_EQ(a.error().message, c.want);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);  // not the 5 s activation wait
        pt::restoreActivation();
    }
}

TEST_F(DesktopWin, StartAudioGivesUpOnAnActivationThatNeverCompletes) {
    pt::replaceActivation(&neverCompletes);
    auto started = std::chrono::steady_clock::now();
    auto a = StartGameSound(GetCurrentProcessId());
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().message, i18n::T("audio.openTimeout"));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 4900ms);
    ASSERT_NE(kept, nullptr);

    // What the system is handed: the process-loopback device and a blob naming this process tree.
    EXPECT_EQ(handed.device, L"VAD\\Process_Loopback");
    EXPECT_EQ(handed.type, VT_BLOB);
    ASSERT_EQ(handed.size, 12u);
    EXPECT_EQ(handed.blob[0], 1u);
    EXPECT_EQ(handed.blob[1], GetCurrentProcessId());
    EXPECT_EQ(handed.blob[2], 0u);

    // The handler answers for the interfaces the system asks of it, and nothing else.
    for (REFIID iid : {__uuidof(IUnknown), __uuidof(IAgileObject), __uuidof(IActivateAudioInterfaceCompletionHandler)}) {
        void* out = nullptr;
        EXPECT_EQ(kept->QueryInterface(iid, &out), S_OK);
        EXPECT_EQ(out, kept);
        if (out) kept->Release();
    }
    void* out = kept;
    EXPECT_EQ(kept->QueryInterface(__uuidof(IAudioClient), &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);

    // The late completion finds nobody waiting; then the system lets the handler go.
    EXPECT_EQ(kept->ActivateCompleted(nullptr), S_OK);
    EXPECT_EQ(kept->Release(), 0u);
    kept = nullptr;
}

// The system's own activation: a running capture on Windows; wine has no process loopback and
// answers the open with a failure.
TEST_F(DesktopWin, StartAudioWithTheSystemActivation) {
    auto a = StartGameSound(GetCurrentProcessId());
    if (a) {
        EXPECT_EQ((*a)->Desc(), "audio.game");
        (*a)->Close();
        return;
    }
    EXPECT_TRUE(a.error().message.starts_with(i18n::T("audio.openGame") + " (0x")) << a.error().message;
}

TEST_F(DesktopWin, SoundErrorText) {
    struct Case {
        std::uint32_t result;
        const char* hex;
    };
    for (const Case& c : {Case{5, " (0x00000005)"}, Case{0x88890004u, " (0x88890004)"}, Case{0x8000000Au, " (0x8000000A)"}}) {
        EXPECT_EQ(soundError({platform::SoundFailure::Com, c.result}).message, i18n::T("audio.com") + c.hex);
    }
}

// --- Administrator rights.

TEST_F(DesktopWin, ProcessElevatedOfThisProcess) {
    std::uint32_t pid = GetCurrentProcessId();
    platform::ProcessRights r = platform::processElevated(pid);
    bool self = platform::selfElevated();
    EXPECT_EQ(r.elevated, self);
    EXPECT_EQ(r.detail, "pid " + std::to_string(pid) + ": elevated=" + (self ? "true" : "false"));
}

TEST_F(DesktopWin, ProcessElevatedOfNoProcess) {
    platform::ProcessRights r = platform::processElevated(0xFFFFFFF0u);
    EXPECT_FALSE(r.elevated);
    EXPECT_TRUE(r.detail.starts_with("pid 4294967280: cannot open the process (")) << r.detail;
}

TEST_F(DesktopWin, RunElevatedOfAMissingProgram) {
    EXPECT_TRUE(platform::canRunElevated());
    auto r = platform::runElevated(L"C:\\no such folder\\missing.exe", "--replace");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message, platform::kCancelled);
    EXPECT_FALSE(r.error().message.empty());
}

// A program in a folder with a non-ASCII name starts, with its parameters, in its own folder.
TEST_F(DesktopWin, RunElevatedStartsTheProgramInItsFolder) {
    test::TempDir tmp;
    std::filesystem::path dir = tmp.path() / L"\u30c6\u30b9\u30c8 \u00e9";
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(platform::win::system32() + L"\\cmd.exe", dir / L"cmd.exe");
    ASSERT_TRUE(platform::runElevated(dir / L"cmd.exe", "/c echo started> marker.txt"));
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!std::filesystem::exists(dir / "marker.txt") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(std::filesystem::exists(dir / "marker.txt"));
    std::this_thread::sleep_for(200ms);  // lets cmd end before its folder is removed
}

}  // namespace
}  // namespace pelorin::capture
