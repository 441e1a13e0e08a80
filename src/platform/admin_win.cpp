// Administrator rights on Windows: the token's elevation flag, and the elevation prompt through
// ShellExecuteExW with the "runas" verb.
#include "platform/admin.hpp"

#include <objbase.h>
#include <shellapi.h>

#include <thread>

#include "platform/win_util.hpp"

namespace pelorin::platform {

namespace {

using win::SysProc;

SysProc<decltype(&::OpenProcessToken)> openProcessToken{win::advapi32DLL, "OpenProcessToken"};
SysProc<decltype(&::GetTokenInformation)> getTokenInformation{win::advapi32DLL, "GetTokenInformation"};
SysProc<decltype(&::GetCurrentProcess)> getCurrentProcess{win::kernel32DLL, "GetCurrentProcess"};
SysProc<decltype(&::OpenProcess)> openProcess{win::kernel32DLL, "OpenProcess"};
SysProc<decltype(&::CloseHandle)> closeHandle{win::kernel32DLL, "CloseHandle"};
SysProc<decltype(&::ShellExecuteExW)> shellExecuteEx{win::shell32DLL, "ShellExecuteExW"};
SysProc<decltype(&::CoInitializeEx)> coInitializeEx{win::ole32DLL, "CoInitializeEx"};
SysProc<decltype(&::CoUninitialize)> coUninitialize{win::ole32DLL, "CoUninitialize"};

static_assert(sizeof(SHELLEXECUTEINFOW) == 112);

// The error of the call that just failed; a missing procedure fails without setting one.
DWORD lastError() {
    DWORD e = GetLastError();
    return e ? e : ERROR_PROC_NOT_FOUND;
}

struct tokenAnswer {
    bool elevated = false;
    DWORD error = 0;  // 0 when the answer was read
};

tokenAnswer tokenAdmin(HANDLE process) {
    HANDLE token = nullptr;
    SetLastError(0);
    if (!openProcessToken(process, TOKEN_QUERY, &token)) return {false, lastError()};
    DWORD elevation = 0, size = 0;
    SetLastError(0);
    tokenAnswer a;
    if (getTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size)) {
        a.elevated = elevation != 0;
    } else {
        a.error = lastError();
    }
    closeHandle(token);
    return a;
}

// The shell call, on a thread of its own in a single-threaded apartment.
base::Status shellRunAs(const std::filesystem::path& exe, const std::string& parameters) {
    HRESULT init = coInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    struct Uninit {
        bool on;
        ~Uninit() {
            if (on) coUninitialize();
        }
    } uninit{init == S_OK || init == S_FALSE};

    const std::wstring& file = exe.native();
    if (file.find(L'\0') != std::wstring::npos) return base::fail("the program path contains a zero character");
    if (parameters.find('\0') != std::string::npos) return base::fail("the parameters contain a zero character");
    std::wstring params = win::wide(parameters);
    std::wstring dir = exe.parent_path().native();

    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"runas";
    info.lpFile = file.c_str();
    info.lpParameters = params.c_str();
    info.lpDirectory = dir.empty() ? nullptr : dir.c_str();
    info.nShow = SW_SHOWNORMAL;
    SetLastError(0);
    if (shellExecuteEx(&info)) return {};
    DWORD err = lastError();
    if (err == ERROR_CANCELLED) return base::fail(base::ErrorKind::Cancelled, kCancelled);
    return base::fail(win::errorText(err));
}

}  // namespace

bool selfElevated() { return tokenAdmin(getCurrentProcess()).elevated; }

ProcessRights processElevated(std::uint32_t pid) {
    std::string who = "pid " + std::to_string(pid) + ": ";
    SetLastError(0);
    HANDLE p = openProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!p) return {false, who + "cannot open the process (" + win::errorText(lastError()) + ")"};
    tokenAnswer a = tokenAdmin(p);
    closeHandle(p);
    if (a.error == ERROR_ACCESS_DENIED) return {true, who + "its rights cannot be read (access denied)"};
    if (a.error) return {false, who + "its rights cannot be read (" + win::errorText(a.error) + ")"};
    return {a.elevated, who + "elevated=" + (a.elevated ? "true" : "false")};
}

bool canRunElevated() { return true; }

base::Status runElevated(const std::filesystem::path& exe, const std::string& parameters) {
    base::Status result;
    std::thread task([&] { result = shellRunAs(exe, parameters); });
    task.join();
    return result;
}

}  // namespace pelorin::platform
