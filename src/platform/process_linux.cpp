#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/process.hpp"

extern char** environ;

namespace pelorin::platform {

struct Process::State {
    pid_t pid = -1;
    std::mutex mu;  // orders waitpid and kill, so a reaped pid is never signalled
    std::optional<int> exit;
    bool released = false;
    int in = -1, out = -1, err = -1;

    // Kills and reaps the child unless it ended or was released.
    ~State() {
        if (!released && !exit && pid > 0) {
            ::kill(pid, SIGKILL);
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        for (int fd : {in, out, err}) {
            if (fd >= 0) ::close(fd);
        }
    }
};

namespace {

std::optional<int> decodeStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return std::nullopt;
}

std::int64_t readFd(int fd, void* buf, std::size_t size) {
    if (fd < 0) return -1;
    for (;;) {
        ssize_t n = ::read(fd, buf, size);
        if (n >= 0) return n;
        if (errno != EINTR) return -1;
    }
}

// Whether the child has ended, without reaping it (a reaped pid could be reused).
bool endedUnreaped(std::mutex& mu, pid_t pid, const std::optional<int>& exit, bool released) {
    std::lock_guard lock(mu);
    if (exit) return true;
    if (released) return false;  // no longer ours to look at: read to the end
    siginfo_t si{};
    if (::waitid(P_PID, pid, &si, WEXITED | WNOHANG | WNOWAIT) < 0) return errno == ECHILD;
    return si.si_pid == pid;
}

// A read that also ends (0) once the child has ended and the pipe holds nothing more, even where a
// grandchild holds the writing end: waits for output or for the end, looking at the child after
// 10 ms, then less often up to once a second.
template <class Ended>
std::int64_t readWhileAlive(int fd, void* buf, std::size_t size, Ended ended) {
    if (fd < 0) return -1;
    for (int wait = 10;; wait = std::min(wait * 2, 1000)) {
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, wait);
        if (r > 0) return readFd(fd, buf, size);
        if (r < 0 && errno != EINTR) return -1;
        if (ended()) {
            p.revents = 0;
            return ::poll(&p, 1, 0) > 0 ? readFd(fd, buf, size) : 0;
        }
    }
}

}  // namespace

base::Result<Process> Process::start(const std::vector<std::string>& argv, const SpawnOptions& opts) {
    if (argv.empty()) return base::fail("no program to start");
    // A child that stops reading its input must give write errors, not end this process.
    static std::once_flag ignorePipe;
    std::call_once(ignorePipe, [] { ::signal(SIGPIPE, SIG_IGN); });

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
    // A program named by a relative path is found from this program's folder, not the child's.
    if (!opts.workDir.empty() && argCopy[0].find('/') != std::string::npos) {
        std::error_code ec;
        auto abs = std::filesystem::absolute(argCopy[0], ec);
        if (!ec) argCopy[0] = abs.string();
    }
    for (auto& s : argCopy) args.push_back(s.data());
    args.push_back(nullptr);

    std::unique_ptr<State, StateDeleter> state(new State());
    int childIn = -1, childOut = -1, childErr = -1;
    auto makePipe = [](int& parent, int& child, bool childReads) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        parent = childReads ? fds[1] : fds[0];
        child = childReads ? fds[0] : fds[1];
        return true;
    };
    bool piped = (!opts.pipeStdin || makePipe(state->in, childIn, true)) &&
                 (!opts.pipeStdout || makePipe(state->out, childOut, false)) &&
                 (!opts.pipeStderr || makePipe(state->err, childErr, false));
    // Raw frames come through standard output, several MiB a second: a 1 MiB buffer (as on Windows)
    // lets a frame arrive in a few reads instead of forty. Where the system refuses, the default stays.
    if (piped && state->out >= 0) (void)::fcntl(state->out, F_SETPIPE_SZ, 1 << 20);
    auto closeChildEnds = [&] {
        for (int fd : {childIn, childOut, childErr}) {
            if (fd >= 0) ::close(fd);
        }
    };
    if (!piped) {
        int e = errno;
        closeChildEnds();
        return base::fail(argv[0] + ": pipe: " + std::strerror(e));
    }

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (childIn >= 0) posix_spawn_file_actions_adddup2(&fa, childIn, 0);
    else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::string sink = opts.outputFile.empty() ? std::string("/dev/null") : opts.outputFile.string();
    if (childOut >= 0) posix_spawn_file_actions_adddup2(&fa, childOut, 1);
    else posix_spawn_file_actions_addopen(&fa, 1, sink.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (childErr >= 0) posix_spawn_file_actions_adddup2(&fa, childErr, 2);
    else if (childOut >= 0) posix_spawn_file_actions_addopen(&fa, 2, sink.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    else posix_spawn_file_actions_adddup2(&fa, 1, 2);

    // Only the standard handles reach the child: every other descriptor (sockets and files opened
    // without close-on-exec included) is closed between fork and exec.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    std::string dir = opts.workDir.string();
    if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGPIPE}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, args[0], &fa, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    closeChildEnds();
    if (rc != 0) return base::fail(argv[0] + ": " + std::strerror(rc));
    if (opts.belowNormalPriority) ::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), 10);
    state->pid = pid;
    Process p;
    p.s_ = std::move(state);
    return p;
}

void Process::StateDeleter::operator()(State* s) const { delete s; }

std::int64_t Process::readStdout(void* buf, std::size_t size) { return s_ ? readFd(s_->out, buf, size) : -1; }
std::int64_t Process::readStderr(void* buf, std::size_t size) { return s_ ? readFd(s_->err, buf, size) : -1; }
std::int64_t Process::readStdoutWhileAlive(void* buf, std::size_t size) {
    if (!s_) return -1;
    return readWhileAlive(s_->out, buf, size, [this] { return endedUnreaped(s_->mu, s_->pid, s_->exit, s_->released); });
}

std::int64_t Process::readStderrWhileAlive(void* buf, std::size_t size) {
    if (!s_) return -1;
    return readWhileAlive(s_->err, buf, size, [this] { return endedUnreaped(s_->mu, s_->pid, s_->exit, s_->released); });
}

bool Process::writeStdin(std::string_view data) {
    if (!s_ || s_->in < 0) return false;
    while (!data.empty()) {
        ssize_t n = ::write(s_->in, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void Process::closeStdin() {
    if (s_ && s_->in >= 0) {
        ::close(s_->in);
        s_->in = -1;
    }
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
    if (!s_ || s_->released) return std::nullopt;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        {
            std::lock_guard lock(s_->mu);
            if (s_->exit) return s_->exit;
            int status = 0;
            pid_t r = ::waitpid(s_->pid, &status, WNOHANG);
            if (r == s_->pid) {
                s_->exit = decodeStatus(status).value_or(-1);
                return s_->exit;
            }
            if (r < 0 && errno != EINTR) return std::nullopt;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::uint32_t Process::pid() const { return static_cast<std::uint32_t>(s_->pid); }

void Process::kill() {
    if (!s_ || s_->released) return;
    std::lock_guard lock(s_->mu);
    if (!s_->exit) ::kill(s_->pid, SIGKILL);
}

void Process::terminate() {
    if (!s_ || s_->released) return;
    std::lock_guard lock(s_->mu);
    if (!s_->exit) ::kill(s_->pid, SIGTERM);
}

void Process::release() {
    if (!s_ || s_->released) return;
    std::lock_guard lock(s_->mu);
    s_->released = true;
    if (s_->exit) return;
    pid_t pid = s_->pid;
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

void openUrl(const std::string& url) { startDetached({"xdg-open", url}); }

void openFolder(const std::filesystem::path& folder) { startDetached({"xdg-open", folder.string()}); }

}  // namespace pelorin::platform
