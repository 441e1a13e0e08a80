#include <algorithm>
#include <cwctype>
#include <map>
#include <mutex>

#include "platform/process.hpp"
#include "platform/win_util.hpp"

namespace pelorin::platform {

struct Process::State {
    HANDLE process = nullptr;
    std::mutex mu;
    std::optional<int> exit;
    bool released = false;
    HANDLE in = nullptr, out = nullptr, err = nullptr;

    // Kills and waits for the child unless it ended or was released.
    ~State() {
        if (!released && !exit && process) {
            TerminateProcess(process, 1);
            WaitForSingleObject(process, INFINITE);
        }
        for (HANDLE h : {in, out, err, process}) {
            if (h) CloseHandle(h);
        }
    }
};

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
        cmd.append(*it == L'"' ? slashes * 2 + 1 : slashes, L'\\');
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

// One pipe: the child's end inheritable, ours not.
bool makePipe(HANDLE& parent, HANDLE& child, bool childReads) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, &sa, 1 << 20)) return false;
    parent = childReads ? w : r;
    child = childReads ? r : w;
    SetHandleInformation(parent, HANDLE_FLAG_INHERIT, 0);
    return true;
}

// The job that every child joins: when this program ends, however it ends, the system closes the
// job's last handle and ends the children with it, so no ffmpeg outlives the program.
HANDLE childJob() {
    static HANDLE job = [] {
        HANDLE j = CreateJobObjectW(nullptr, nullptr);
        if (!j) return HANDLE(nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
        info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!SetInformationJobObject(j, JobObjectExtendedLimitInformation, &info, sizeof info)) {
            CloseHandle(j);
            return HANDLE(nullptr);
        }
        return j;
    }();
    return job;
}

std::int64_t readHandle(HANDLE h, void* buf, std::size_t size) {
    if (!h) return -1;
    DWORD n = 0;
    if (ReadFile(h, buf, static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30)), &n, nullptr)) return n;
    return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
}

// A read of pipe that also ends (0) once process has ended and the pipe holds nothing more.
std::int64_t readWhileAlive(HANDLE pipe, HANDLE process, void* buf, std::size_t size) {
    auto available = [&]() -> std::int64_t {
        DWORD n = 0;
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &n, nullptr)) return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
        return n ? readHandle(pipe, buf, std::min<std::size_t>(size, n)) : -2;
    };
    // Nothing to read: wait for the end, looking for output again after 10 ms, then less often up to
    // once a second, so that a child writing steadily is not held up and a silent one costs little.
    for (DWORD wait = 10;; wait = std::min<DWORD>(wait * 2, 1000)) {
        if (auto n = available(); n != -2) return n;
        if (WaitForSingleObject(process, wait) == WAIT_OBJECT_0) {
            // Wine signals the ended process a moment before it closes the process's handles (its
            // pipe ends, its working folder): the pipe gets half a second to reach its end; still
            // open after that, it is held by another process.
            for (int i = 0; i < 50; ++i, Sleep(10)) {
                if (auto n = available(); n != -2) return n;
            }
            return 0;
        }
    }
}

}  // namespace

base::Result<Process> Process::start(const std::vector<std::string>& argv, const SpawnOptions& opts) {
    if (argv.empty()) return base::fail("no program to start");
    std::wstring cmd;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        if (i) cmd += L' ';
        appendQuoted(cmd, win::wide(argv[i]));
    }
    std::unique_ptr<State, StateDeleter> state(new State());
    HANDLE childIn = nullptr, childOut = nullptr, childErr = nullptr, sink = nullptr;
    auto closeChild = [&] {
        for (HANDLE h : {childIn, childOut, childErr, sink}) {
            if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
        }
    };
    auto failed = [&](DWORD err) {
        closeChild();
        return base::fail(argv[0] + ": " + win::errorText(err));
    };
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    if (opts.pipeStdin ? !makePipe(state->in, childIn, true)
                       : (childIn = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                                OPEN_EXISTING, 0, nullptr)) == INVALID_HANDLE_VALUE)
        return failed(GetLastError());
    if (opts.pipeStdout && !makePipe(state->out, childOut, false)) return failed(GetLastError());
    if (opts.pipeStderr && !makePipe(state->err, childErr, false)) return failed(GetLastError());
    if (!childOut || !childErr) {
        std::wstring path = opts.outputFile.empty() ? L"NUL" : opts.outputFile.wstring();
        sink = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
        if (sink == INVALID_HANDLE_VALUE) return failed(GetLastError());
    }
    HANDLE stdOut = childOut ? childOut : sink;
    HANDLE stdErr = childErr ? childErr : sink;

    // Only the child's standard handles are inherited: never the program's sockets or files.
    std::vector<HANDLE> inherit = {childIn, stdOut};
    if (stdErr != stdOut) inherit.push_back(stdErr);
    SIZE_T attrSize = 0;
    InitializeProcThreadAttributeList(nullptr, 2, 0, &attrSize);
    std::vector<unsigned char> attrBuf(attrSize);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
    if (!InitializeProcThreadAttributeList(attrs, 2, 0, &attrSize)) return failed(GetLastError());
    if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                   inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
        DWORD e = GetLastError();
        DeleteProcThreadAttributeList(attrs);
        return failed(e);
    }
    // The child is created inside the job; where the system cannot do that, it starts suspended and
    // joins the job before it runs.
    HANDLE job = childJob();
    bool joinLater = job && !UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, &job, sizeof job,
                                                       nullptr, nullptr);

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
    si.StartupInfo.hStdInput = childIn;
    si.StartupInfo.hStdOutput = stdOut;
    si.StartupInfo.hStdError = stdErr;
    si.lpAttributeList = attrs;
    std::wstring envBlock = environmentBlock(opts.env);
    DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
    if (opts.belowNormalPriority) flags |= BELOW_NORMAL_PRIORITY_CLASS;
    if (joinLater) flags |= CREATE_SUSPENDED;
    PROCESS_INFORMATION pi{};
    std::wstring dir = opts.workDir.wstring();
    // A child that dies before the system has finished starting it comes back as ERROR_INTERNAL_ERROR
    // (wine does this when the new process's loader could not be brought up, e.g. under memory
    // pressure): a passing failure, so it is tried again, three times in all.
    BOOL ok = FALSE;
    DWORD err = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt) Sleep(100);
        ok = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, flags, envBlock.data(),
                            dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi);
        err = GetLastError();
        if (ok || err != ERROR_INTERNAL_ERROR) break;
    }
    DeleteProcThreadAttributeList(attrs);
    if (!ok) return failed(err);
    if (joinLater) {
        AssignProcessToJobObject(job, pi.hProcess);
        ResumeThread(pi.hThread);
    }
    closeChild();
    CloseHandle(pi.hThread);
    state->process = pi.hProcess;
    Process p;
    p.s_ = std::move(state);
    return p;
}

void Process::StateDeleter::operator()(State* s) const { delete s; }

std::int64_t Process::readStdout(void* buf, std::size_t size) { return s_ ? readHandle(s_->out, buf, size) : -1; }
std::int64_t Process::readStderr(void* buf, std::size_t size) { return s_ ? readHandle(s_->err, buf, size) : -1; }

std::int64_t Process::readStdoutWhileAlive(void* buf, std::size_t size) {
    return s_ && s_->out ? readWhileAlive(s_->out, s_->process, buf, size) : -1;
}

std::int64_t Process::readStderrWhileAlive(void* buf, std::size_t size) {
    return s_ && s_->err ? readWhileAlive(s_->err, s_->process, buf, size) : -1;
}

bool Process::writeStdin(std::string_view data) {
    if (!s_ || !s_->in) return false;
    while (!data.empty()) {
        DWORD n = 0;
        if (!WriteFile(s_->in, data.data(), static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30)), &n,
                       nullptr))
            return false;
        data.remove_prefix(n);
    }
    return true;
}

void Process::closeStdin() {
    if (s_ && s_->in) {
        CloseHandle(s_->in);
        s_->in = nullptr;
    }
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
    if (!s_ || s_->released) return std::nullopt;
    if (WaitForSingleObject(s_->process, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) return std::nullopt;
    std::lock_guard lock(s_->mu);
    DWORD code = 0;
    GetExitCodeProcess(s_->process, &code);
    s_->exit = static_cast<int>(code);
    return s_->exit;
}

std::uint32_t Process::pid() const { return GetProcessId(s_->process); }

void Process::kill() {
    if (!s_ || s_->released) return;
    std::lock_guard lock(s_->mu);
    if (!s_->exit) TerminateProcess(s_->process, 1);
}

void Process::terminate() { kill(); }

void Process::release() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    s_->released = true;
}

void openUrl(const std::string& url) {
    // rundll32 by its full path: a program of that name beside Pelorin.exe is never started.
    startDetached({win::narrow(win::system32() + L"\\rundll32.exe"), "url.dll,FileProtocolHandler", url});
}

void openFolder(const std::filesystem::path& folder) {
    // Explorer from the Windows folder (System32's parent), never one found beside Pelorin.exe.
    const std::filesystem::path explorer = std::filesystem::path(win::system32()).parent_path() / L"explorer.exe";
    startDetached({win::narrow(explorer.wstring()), win::narrow(folder.wstring())});
}

}  // namespace pelorin::platform
