#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <thread>

#include "platform/process.hpp"

extern char** environ;

namespace pelorin::platform {
namespace {

std::optional<int> decodeStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return std::nullopt;
}

}  // namespace

base::Result<Process> Process::start(const std::vector<std::string>& argv, const SpawnOptions& opts) {
    if (argv.empty()) return base::fail("no program to start");
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : opts.env) env[k] = v;
    std::vector<std::string> envText;
    for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& s : envText) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argCopy = argv;
    for (auto& s : argCopy) args.push_back(s.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::string out = opts.outputFile.empty() ? std::string("/dev/null") : opts.outputFile.string();
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, args[0], &fa, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return base::fail(argv[0] + ": " + std::strerror(rc));
    Process p;
    p.handle_ = pid;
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
    if (handle_ < 0 || exit_) return;
    ::kill(static_cast<pid_t>(handle_), SIGKILL);
    int status = 0;
    while (::waitpid(static_cast<pid_t>(handle_), &status, 0) < 0 && errno == EINTR) {
    }
    handle_ = -1;
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
    if (exit_ || handle_ < 0) return exit_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(static_cast<pid_t>(handle_), &status, WNOHANG);
        if (r == static_cast<pid_t>(handle_)) {
            exit_ = decodeStatus(status).value_or(-1);
            return exit_;
        }
        if (r < 0 && errno != EINTR) return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void Process::kill() {
    if (handle_ >= 0 && !exit_) ::kill(static_cast<pid_t>(handle_), SIGKILL);
}

void Process::terminate() {
    if (handle_ >= 0 && !exit_) ::kill(static_cast<pid_t>(handle_), SIGTERM);
}

void Process::release() {
    if (handle_ < 0 || exit_) return;
    pid_t pid = static_cast<pid_t>(handle_);
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    handle_ = -1;
}

void startDetached(const std::vector<std::string>& argv) {
    if (auto p = Process::start(argv)) p->release();
}

void openUrl(const std::string& url) { startDetached({"xdg-open", url}); }

}  // namespace pelorin::platform
