#include <algorithm>
#include <cwctype>
#include <map>
#include <thread>

#include "platform/process.hpp"
#include "platform/win_util.hpp"

namespace pelorin::platform {
namespace {

// Quotes one argument the way the C runtime's command-line parser reads it back.
void appendQuoted(std::wstring& cmd, const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        cmd += arg;
        return;
    }
    cmd += L'"';
    for (auto it = arg.begin();; ++it) {
        std::size_t slashes = 0;
        while (it != arg.end() && *it == L'\\') {
            ++it;
            ++slashes;
        }
        if (it == arg.end()) {
            cmd.append(slashes * 2, L'\\');
            break;
        }
        if (*it == L'"') {
            cmd.append(slashes * 2 + 1, L'\\');
        } else {
            cmd.append(slashes, L'\\');
        }
        cmd += *it;
    }
    cmd += L'"';
}

struct NoCase {
    bool operator()(const std::wstring& a, const std::wstring& b) const {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](wchar_t x, wchar_t y) {
            return std::towupper(x) < std::towupper(y);
        });
    }
};

std::wstring environmentBlock(const std::vector<std::pair<std::string, std::string>>& overrides) {
    std::map<std::wstring, std::wstring, NoCase> env;
    if (wchar_t* block = GetEnvironmentStringsW()) {
        for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
            std::wstring kv = p;
            auto eq = kv.find(L'=', 1);  // entries like "=C:=C:\" start with '='
            if (eq != std::wstring::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        FreeEnvironmentStringsW(block);
    }
    for (const auto& [k, v] : overrides) env[win::wide(k)] = win::wide(v);
    std::wstring out;
    for (const auto& [k, v] : env) {
        out += k;
        out += L'=';
        out += v;
        out += L'\0';
    }
    out += L'\0';
    return out;
}

}  // namespace

base::Result<Process> Process::start(const std::vector<std::string>& argv, const SpawnOptions& opts) {
    if (argv.empty()) return base::fail("no program to start");
    std::wstring cmd;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        if (i) cmd += L' ';
        appendQuoted(cmd, win::wide(argv[i]));
    }
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    std::wstring out = opts.outputFile.empty() ? L"NUL" : opts.outputFile.wstring();
    HANDLE in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
    HANDLE outH = CreateFileW(out.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    auto closeStd = [&] {
        if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
        if (outH != INVALID_HANDLE_VALUE) CloseHandle(outH);
    };
    if (in == INVALID_HANDLE_VALUE || outH == INVALID_HANDLE_VALUE) {
        DWORD err = GetLastError();
        closeStd();
        return base::fail(argv[0] + ": " + win::errorText(err));
    }

    // Only the child's standard handles are inherited: never the program's sockets or files.
    HANDLE inherit[2] = {in, outH};
    SIZE_T attrSize = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
    std::vector<unsigned char> attrBuf(attrSize);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
    InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize);
    UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit, nullptr, nullptr);

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
    si.StartupInfo.hStdInput = in;
    si.StartupInfo.hStdOutput = outH;
    si.StartupInfo.hStdError = outH;
    si.lpAttributeList = attrs;
    std::wstring envBlock = environmentBlock(opts.env);
    PROCESS_INFORMATION pi{};
    BOOL ok = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE,
                             CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                             envBlock.data(), nullptr, &si.StartupInfo, &pi);
    DWORD err = GetLastError();
    DeleteProcThreadAttributeList(attrs);
    closeStd();
    if (!ok) return base::fail(argv[0] + ": " + win::errorText(err));
    CloseHandle(pi.hThread);
    Process p;
    p.handle_ = reinterpret_cast<std::intptr_t>(pi.hProcess);
    return p;
}

Process::Process(Process&& o) noexcept : handle_(o.handle_), exit_(o.exit_) { o.handle_ = -1; }
Process& Process::operator=(Process&& o) noexcept {
    if (this != &o) {
        this->~Process();
        handle_ = o.handle_;
        exit_ = o.exit_;
        o.handle_ = -1;
    }
    return *this;
}

Process::~Process() {
    if (handle_ == -1) return;
    HANDLE h = reinterpret_cast<HANDLE>(handle_);
    if (!exit_) {
        TerminateProcess(h, 1);
        WaitForSingleObject(h, INFINITE);
    }
    CloseHandle(h);
    handle_ = -1;
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
    if (exit_ || handle_ == -1) return exit_;
    HANDLE h = reinterpret_cast<HANDLE>(handle_);
    if (WaitForSingleObject(h, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(h, &code);
    exit_ = static_cast<int>(code);
    return exit_;
}

void Process::kill() {
    if (handle_ != -1 && !exit_) TerminateProcess(reinterpret_cast<HANDLE>(handle_), 1);
}

void Process::terminate() { kill(); }

void Process::release() {
    if (handle_ == -1) return;
    CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = -1;
}

void startDetached(const std::vector<std::string>& argv) {
    if (auto p = Process::start(argv)) p->release();
}

void openUrl(const std::string& url) {
    // rundll32 by its full path: a program of that name beside Pelorin.exe is never started.
    startDetached({win::narrow(win::system32() + L"\\rundll32.exe"), "url.dll,FileProtocolHandler", url});
}

}  // namespace pelorin::platform
