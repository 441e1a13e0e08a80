#pragma once
// A private PulseAudio server for tests (Linux): its own runtime folder, a unix socket, one 48 kHz
// stereo null sink kept busy by a silent stream, and this process's environment pointed at it (so
// every libpulse client of the test, and every child, talks to it and never starts another).
// Also: child processes with a known pid and process group, and generated tone files.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process.hpp"

extern char** environ;

namespace pelorin::test {

// A child process started from an argument list; killed (with its process group when it leads
// one) and reaped when destroyed.
class Child {
public:
    struct Options {
        std::filesystem::path input = "/dev/null";   // standard input
        std::filesystem::path output = "/dev/null";  // standard output and error
        std::vector<std::pair<std::string, std::string>> env;  // added or replaced
        // 0: a new process group led by the child; > 0: join that group; < 0: stay in ours.
        pid_t group = 0;
    };

    Child() = default;
    Child(const std::vector<std::string>& argv, const Options& opts) { start(argv, opts); }
    Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, 0)), leads_(o.leads_) {}
    Child& operator=(Child&& o) noexcept {
        if (this != &o) {
            stop();
            pid_ = std::exchange(o.pid_, 0);
            leads_ = o.leads_;
        }
        return *this;
    }
    ~Child() { stop(); }

    pid_t pid() const { return pid_; }
    explicit operator bool() const { return pid_ > 0; }

    void stop() {
        if (pid_ <= 0) return;
        if (leads_) ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }
    // True once the child has ended (it is then reaped).
    bool ended() {
        if (pid_ <= 0) return true;
        if (::waitpid(pid_, nullptr, WNOHANG) != pid_) return false;
        pid_ = 0;
        return true;
    }

private:
    void start(const std::vector<std::string>& argv, const Options& opts) {
        std::vector<std::string> envs;
        for (char** e = environ; *e; ++e) {
            std::string kv = *e;
            bool replaced = false;
            for (const auto& [k, v] : opts.env) replaced = replaced || kv.rfind(k + "=", 0) == 0;
            if (!replaced) envs.push_back(std::move(kv));
        }
        for (const auto& [k, v] : opts.env) envs.push_back(k + "=" + v);
        std::vector<char*> envp, args;
        for (auto& s : envs) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<std::string> argvCopy = argv;
        for (auto& s : argvCopy) args.push_back(s.data());
        args.push_back(nullptr);

        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, opts.input.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, opts.output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        if (opts.group >= 0) {
            posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
            posix_spawnattr_setpgroup(&attr, opts.group);
        }
        pid_t pid = 0;
        if (posix_spawnp(&pid, args[0], &fa, &attr, args.data(), envp.data()) == 0) pid_ = pid;
        leads_ = opts.group == 0;
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&fa);
    }

    pid_t pid_ = 0;
    bool leads_ = false;
};

// The children of a process whose command name is comm (from /proc).
inline std::vector<pid_t> childrenNamed(pid_t parent, const std::string& comm) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(in)), {});
        auto open = text.find('('), close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 > text.size()) continue;
        int ppid = 0;
        char state = 0;
        if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
        if (ppid == parent && text.substr(open + 1, close - open - 1) == comm) out.push_back(std::stoi(name));
    }
    return out;
}

// A raw 48 kHz stereo float32le file holding a sine tone.
inline void writeTone(const std::filesystem::path& file, double hz, double level, double seconds) {
    const int frames = static_cast<int>(48000 * seconds);
    std::vector<float> pcm(static_cast<std::size_t>(frames) * 2);
    for (int i = 0; i < frames; ++i) {
        float v = static_cast<float>(level * std::sin(2 * M_PI * hz * i / 48000.0));
        pcm[2 * i] = pcm[2 * i + 1] = v;
    }
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(pcm.data()), static_cast<std::streamsize>(pcm.size() * sizeof(float)));
}

// pacat playing a raw tone file (or /dev/zero) on the default sink.
inline std::vector<std::string> playerArgs(const std::filesystem::path& file) {
    return {"pacat", "--raw", "--format=float32le", "--rate=48000", "--channels=2", "--latency-msec=30", file.string()};
}

class PulseServer {
public:
    static constexpr const char* kSink = "pl_out";

    // Starts the server and points this process at it; error() tells why when it could not.
    PulseServer() {
        char tmpl[] = "/tmp/plpa-XXXXXX";  // short: the socket path must stay under ~100 chars
        if (!mkdtemp(tmpl)) {
            error_ = "no private folder";
            return;
        }
        dir_ = tmpl;
        socket_ = dir_ / "native";
        std::ofstream(dir_ / "default.pa")
            << "load-module module-native-protocol-unix socket=" << socket_.string() << " auth-anonymous=1\n"
            << "load-module module-null-sink sink_name=" << kSink << " rate=48000 channels=2\n"
            << "set-default-sink " << kSink << "\n";
        std::ofstream(dir_ / "client.conf") << "autospawn = no\n";
        ::setenv("PULSE_SERVER", ("unix:" + socket_.string()).c_str(), 1);
        ::setenv("PULSE_CLIENTCONFIG", (dir_ / "client.conf").c_str(), 1);

        Child::Options o;
        o.output = dir_ / "daemon.log";
        o.env = {{"HOME", dir_.string()}, {"XDG_RUNTIME_DIR", dir_.string()}};
        daemon_ = Child({"pulseaudio", "--daemonize=no", "-n", "-F", (dir_ / "default.pa").string(),
                         "--exit-idle-time=-1", "--use-pid-file=no", "--log-target=stderr"},
                        o);
        if (!daemon_) {
            error_ = "pulseaudio did not start";
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!answers()) {
            if (daemon_.ended() || std::chrono::steady_clock::now() > deadline) {
                error_ = "pulseaudio did not answer: " + log();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // An idle null sink renders far ahead; a silent stream keeps it at real-time pace.
        Child::Options z;
        z.input = "/dev/zero";
        keepBusy_ = Child({"pacat", "--raw", "--format=float32le", "--rate=48000", "--channels=2",
                           "--latency-msec=30"},
                          z);
        if (!keepBusy_) error_ = "pacat did not start";
    }
    ~PulseServer() {
        keepBusy_.stop();
        if (daemon_) {
            ::kill(daemon_.pid(), SIGTERM);
            for (int i = 0; i < 30 && !daemon_.ended(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            daemon_.stop();
        }
        ::unsetenv("PULSE_SERVER");
        ::unsetenv("PULSE_CLIENTCONFIG");
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    const std::filesystem::path& dir() const { return dir_; }
    std::string server() const { return "unix:" + socket_.string(); }

    // pactl against this server: its standard output, or nothing when it failed.
    std::optional<std::string> pactl(std::vector<std::string> args) const {
        args.insert(args.begin(), "pactl");
        auto r = platform::run(args, std::chrono::seconds(10));
        if (!r || r->exitCode != 0) return std::nullopt;
        return r->out;
    }

    // Waits until the server has at least n playback streams.
    bool waitForStreams(std::size_t n) const {
        for (int i = 0; i < 100; ++i) {
            auto list = pactl({"list", "short", "sink-inputs"});
            if (list && static_cast<std::size_t>(std::count(list->begin(), list->end(), '\n')) >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    std::string log() const {
        std::ifstream in(dir_ / "daemon.log");
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }

private:
    bool answers() const { return pactl({"info"}).has_value(); }

    std::filesystem::path dir_, socket_;
    std::string error_;
    Child daemon_, keepBusy_;
};

}  // namespace pelorin::test
