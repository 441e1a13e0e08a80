// The desktop on Windows: top-level windows, their client areas and monitors (user32), and the
// monitors' places among the graphics adapters (DXGI). Every library comes from System32.
#include "platform/desktop.hpp"

#include <dxgi.h>

#include <mutex>

#include "platform/win_util.hpp"

namespace pelorin::platform {

namespace {

using win::kernel32DLL;
using win::SysProc;
using win::user32DLL;

SysProc<decltype(&::EnumWindows)> enumWindows{user32DLL, "EnumWindows"};
SysProc<decltype(&::GetClassNameW)> getClassName{user32DLL, "GetClassNameW"};
SysProc<decltype(&::GetWindowTextW)> getWindowText{user32DLL, "GetWindowTextW"};
SysProc<decltype(&::IsWindowVisible)> isWindowVisible{user32DLL, "IsWindowVisible"};
SysProc<decltype(&::IsWindow)> isWindow{user32DLL, "IsWindow"};
SysProc<decltype(&::IsIconic)> isIconic{user32DLL, "IsIconic"};
SysProc<decltype(&::GetWindowThreadProcessId)> getWindowThreadProcessId{user32DLL, "GetWindowThreadProcessId"};
SysProc<decltype(&::GetClientRect)> getClientRect{user32DLL, "GetClientRect"};
SysProc<decltype(&::GetForegroundWindow)> getForegroundWindow{user32DLL, "GetForegroundWindow"};
SysProc<decltype(&::MonitorFromWindow)> monitorFromWindow{user32DLL, "MonitorFromWindow"};
SysProc<decltype(&::ClientToScreen)> clientToScreen{user32DLL, "ClientToScreen"};
SysProc<decltype(&::GetMonitorInfoW)> getMonitorInfo{user32DLL, "GetMonitorInfoW"};
SysProc<decltype(&::OpenProcess)> openProcess{kernel32DLL, "OpenProcess"};
SysProc<decltype(&::QueryFullProcessImageNameW)> queryFullProcessImageName{kernel32DLL, "QueryFullProcessImageNameW"};
SysProc<decltype(&::CloseHandle)> closeHandle{kernel32DLL, "CloseHandle"};

using SetDpiContextFn = BOOL(WINAPI*)(HANDLE);
using SetDpiAwareFn = BOOL(WINAPI*)();
using CreateFactoryFn = HRESULT(WINAPI*)(REFIID, void**);

HWND hwndOf(std::uint64_t handle) { return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(handle)); }
std::uint64_t handleOf(const void* p) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p)); }

// The enumeration list, filled by the one enumeration callback.
std::mutex listMu;
std::vector<HWND> list;

BOOL CALLBACK collect(HWND hwnd, LPARAM) {
    list.push_back(hwnd);
    return TRUE;
}

std::string windowText(HWND hwnd) {
    wchar_t buf[512];
    int n = getWindowText(hwnd, buf, 512);
    return n > 0 ? win::narrow(std::wstring_view(buf, static_cast<std::size_t>(n))) : std::string();
}

std::wstring windowClass(HWND hwnd) {
    wchar_t buf[256];
    int n = getClassName(hwnd, buf, 256);
    return n > 0 ? std::wstring(buf, static_cast<std::size_t>(n)) : std::wstring();
}

// The file name of the process's executable; empty when it cannot be read.
std::string processExe(std::uint32_t pid) {
    HANDLE p = openProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!p) return {};
    wchar_t buf[1024];
    DWORD size = 1024;
    BOOL ok = queryFullProcessImageName(p, 0, buf, &size);
    closeHandle(p);
    if (!ok) return {};
    std::wstring_view path(buf, size);
    std::size_t slash = path.find_last_of(L"\\/");
    if (slash != std::wstring_view::npos) path.remove_prefix(slash + 1);
    return win::narrow(path);
}

template <class T>
void release(T*& p) {
    if (p) p->Release();
    p = nullptr;
}

}  // namespace

void initDesktop() {
    if (auto set = user32DLL.find<SetDpiContextFn>("SetProcessDpiAwarenessContext")) {
        set(reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-4)));  // per monitor, version 2
    } else if (auto aware = user32DLL.find<SetDpiAwareFn>("SetProcessDPIAware")) {
        aware();
    }
}

std::vector<TopWindow> topWindows() {
    std::vector<HWND> handles;
    {
        std::lock_guard lock(listMu);
        list.clear();
        enumWindows(&collect, 0);
        handles.swap(list);
    }
    std::vector<TopWindow> out;
    out.reserve(handles.size());
    for (HWND h : handles) {
        TopWindow t;
        t.handle = handleOf(h);
        t.visible = isWindowVisible(h) != 0;
        if (t.visible) {
            // Only shown windows are asked further, and only a game-class window's process is
            // opened: the caller skips the others.
            t.gameClass = windowClass(h) == L"UnrealWindow";
            DWORD pid = 0;
            getWindowThreadProcessId(h, &pid);
            t.pid = pid;
            if (t.gameClass) t.exe = processExe(pid);
            t.title = windowText(h);
            t.minimized = isIconic(h) != 0;
        }
        out.push_back(std::move(t));
    }
    return out;
}

std::uint64_t foregroundWindow() { return handleOf(getForegroundWindow()); }

bool windowExists(std::uint64_t handle) { return isWindow(hwndOf(handle)) != 0; }

bool windowMinimized(std::uint64_t handle) { return isIconic(hwndOf(handle)) != 0; }

WindowGeometry measureWindow(std::uint64_t handle) {
    WindowGeometry g;
    HWND h = hwndOf(handle);
    RECT r{};
    getClientRect(h, &r);
    g.w = r.right - r.left;
    g.h = r.bottom - r.top;
    POINT p{0, 0};
    clientToScreen(h, &p);
    g.x = p.x;
    g.y = p.y;
    HMONITOR m = monitorFromWindow(h, MONITOR_DEFAULTTONEAREST);
    g.monitor = handleOf(m);
    MONITORINFO info{};
    info.cbSize = sizeof info;  // 40: the monitor and work rectangles and the flags
    if (m && getMonitorInfo(m, &info)) {
        g.monX = info.rcMonitor.left;
        g.monY = info.rcMonitor.top;
        g.monW = info.rcMonitor.right - info.rcMonitor.left;
        g.monH = info.rcMonitor.bottom - info.rcMonitor.top;
    }
    return g;
}

std::optional<AdapterOutput> adapterOutputFor(std::uint64_t monitor) {
    if (monitor == 0) return std::nullopt;
    auto create = win::dxgiDLL.find<CreateFactoryFn>("CreateDXGIFactory1");
    if (!create) return std::nullopt;
    IDXGIFactory1* factory = nullptr;
    if (FAILED(create(__uuidof(IDXGIFactory1), reinterpret_cast<void**>(&factory))) || !factory) return std::nullopt;
    std::optional<AdapterOutput> found;
    for (UINT i = 0; i < 16 && !found; ++i) {
        IDXGIAdapter1* adapter = nullptr;
        if (FAILED(factory->EnumAdapters1(i, &adapter)) || !adapter) break;
        for (UINT j = 0; j < 16; ++j) {
            IDXGIOutput* output = nullptr;
            if (FAILED(adapter->EnumOutputs(j, &output)) || !output) break;
            DXGI_OUTPUT_DESC desc{};
            HRESULT hr = output->GetDesc(&desc);
            release(output);
            if (SUCCEEDED(hr) && handleOf(desc.Monitor) == monitor) {
                found = AdapterOutput{static_cast<int>(i), static_cast<int>(j)};
                break;
            }
        }
        release(adapter);
    }
    release(factory);
    return found;
}

std::string displayName() { return {}; }

}  // namespace pelorin::platform
