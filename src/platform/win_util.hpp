#pragma once
// Windows-only helpers shared by the _win.cpp files.
#include <windows.h>

#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace pelorin::platform::win {

inline std::wstring wide(std::string_view s) {
    if (s.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

inline std::string narrow(std::wstring_view w) {
    if (w.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

// The system's message for a Win32 error code.
inline std::string errorText(DWORD code) {
    wchar_t* buf = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::wstring w = n && buf ? std::wstring(buf, n) : L"error " + std::to_wstring(code);
    if (buf) LocalFree(buf);
    while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L' ')) w.pop_back();
    return narrow(w);
}

// The environment variable's value, or empty.
inline std::wstring env(const wchar_t* name) {
    DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) return {};
    std::wstring v(n, L'\0');
    n = GetEnvironmentVariableW(name, v.data(), n);
    v.resize(n);
    return v;
}

// The Windows folder's System32 (from SystemRoot, else C:\Windows).
inline std::wstring system32() {
    std::wstring root = env(L"SystemRoot");
    if (root.empty()) root = L"C:\\Windows";
    return root + L"\\System32";
}

// A system DLL by its full path in System32, so that a DLL of the same name beside the program is
// never loaded in its place.
inline HMODULE loadSystemLibrary(const wchar_t* name) {
    std::wstring path = system32() + L"\\" + name;
    return LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

// Looks a function of m up into fn; false when it is missing.
template <class F>
bool getProc(HMODULE m, F& fn, const char* name) {
    fn = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name)));
    return fn != nullptr;
}

// A library of the system folder, loaded by its full path on first use and kept for the run.
class SysDLL {
public:
    constexpr explicit SysDLL(const wchar_t* name) : name_(name) {}
    SysDLL(const SysDLL&) = delete;
    SysDLL& operator=(const SysDLL&) = delete;

    std::wstring path() const { return system32() + L"\\" + name_; }
    // The module, or null when it cannot be loaded.
    HMODULE module() {
        std::call_once(once_, [this] { module_ = LoadLibraryExW(path().c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH); });
        return module_;
    }
    // The procedure, looked up now; null when the library or the procedure is missing.
    template <class F>
    F find(const char* name) {
        HMODULE m = module();
        return m ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name))) : nullptr;
    }

private:
    const wchar_t* name_;
    std::once_flag once_;
    HMODULE module_ = nullptr;
};

// The system libraries the capture services use, shared by the whole program.
inline SysDLL kernel32DLL{L"kernel32.dll"};
inline SysDLL user32DLL{L"user32.dll"};
inline SysDLL advapi32DLL{L"advapi32.dll"};
inline SysDLL shell32DLL{L"shell32.dll"};
inline SysDLL ole32DLL{L"ole32.dll"};
inline SysDLL mmdevapiDLL{L"mmdevapi.dll"};
inline SysDLL dxgiDLL{L"dxgi.dll"};

// One procedure of a SysDLL, bound on its first call. F is the procedure's pointer type, e.g.
// decltype(&::IsWindow). A call of a missing procedure does nothing and answers a zero value
// (FALSE, null, 0), which every caller reads as a failure.
template <class F>
class SysProc {
public:
    constexpr SysProc(SysDLL& dll, const char* name) : dll_(dll), name_(name) {}
    SysProc(const SysProc&) = delete;
    SysProc& operator=(const SysProc&) = delete;

    F get() {
        std::call_once(once_, [this] { fn_ = dll_.find<F>(name_); });
        return fn_;
    }
    template <class... A>
    auto operator()(A&&... args) {
        F fn = get();
        using R = decltype(fn(std::forward<A>(args)...));
        if constexpr (std::is_void_v<R>) {
            if (fn) fn(std::forward<A>(args)...);
        } else {
            return fn ? fn(std::forward<A>(args)...) : R{};
        }
    }

private:
    SysDLL& dll_;
    const char* name_;
    std::once_flag once_;
    F fn_ = nullptr;
};

}  // namespace pelorin::platform::win
