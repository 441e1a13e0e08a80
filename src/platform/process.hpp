#pragma once
// Child processes started from an argument list (never a shell), without a window on Windows.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/result.hpp"

namespace pelorin::platform {

struct SpawnOptions {
    // Variables set (or replaced) in the child's environment; the rest is inherited.
    std::vector<std::pair<std::string, std::string>> env;
    // Where standard output and standard error go when they are not piped; empty: discarded.
    std::filesystem::path outputFile;
    bool pipeStdin = false;   // writeStdin/closeStdin; otherwise the child reads nothing
    bool pipeStdout = false;  // readStdout
    bool pipeStderr = false;  // readStderr
    bool belowNormalPriority = false;
    // The child's working folder; empty: this program's.
    std::filesystem::path workDir;
};

// A running child process. Destroying it kills and reaps the child unless it was released.
// kill() may be called from any thread, also while another thread reads or waits.
class Process {
public:
    static base::Result<Process> start(const std::vector<std::string>& argv, const SpawnOptions& opts = {});
    Process(Process&&) noexcept;
    Process& operator=(Process&&) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process() = default;

    // Blocking reads of the piped outputs: bytes read, 0 at the end, -1 on an error.
    std::int64_t readStdout(void* buf, std::size_t size);
    std::int64_t readStderr(void* buf, std::size_t size);
    // As readStdout and readStderr, but also 0 once the process has ended and its output is read, even
    // where a copy of the pipe's writing end lives on in another process: under wine, the desktop
    // process (explorer.exe) that a child starts when none runs keeps the child's error output open.
    std::int64_t readStdoutWhileAlive(void* buf, std::size_t size);
    std::int64_t readStderrWhileAlive(void* buf, std::size_t size);
    // Writes all of data to the piped input; false when the child no longer reads it.
    bool writeStdin(std::string_view data);
    void closeStdin();

    // The system's id of the process.
    std::uint32_t pid() const;

    // The exit code once the process ended within the time, else empty.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    void kill();
    // Asks the process to end (SIGTERM on Linux); on Windows the same as kill.
    void terminate();
    // Lets the child go on alone; it is reaped in the background.
    void release();

    struct State;
    struct StateDeleter {
        void operator()(State* s) const;
    };

private:
    Process() = default;
    std::unique_ptr<State, StateDeleter> s_;
};

// The output of a program run to its end.
struct RunOutput {
    int exitCode = -1;
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs a program to its end, collecting its output; the child is killed when the time runs out or
// ctx is cancelled, which is an error.
base::Result<RunOutput> run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                            const base::Context& ctx = {}, const SpawnOptions& opts = {});

// A program run to its end through runTool.
struct ToolRun {
    std::string error;  // empty when it ran and exited with 0: the start or run error, or "exit status N"
    RunOutput output;
    bool exited = false;  // it started and ended by itself (error is then "exit status N" or empty)

    bool ok() const { return error.empty(); }
    // Standard output then standard error, trimmed, the last 600 bytes.
    std::string tail() const;
};

// Runs a program like run(); a failed exit is an error too.
ToolRun runTool(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                const base::Context& ctx = {}, const SpawnOptions& opts = {});

// "exit status N" for a child's exit code.
std::string exitError(int code);

// Starts a program without waiting for it; a failure to start is ignored.
void startDetached(const std::vector<std::string>& argv);

// Opens url in the user's default browser (rundll32 on Windows, xdg-open on Linux); does not wait.
void openUrl(const std::string& url);
// Opens a folder in the system's file manager (Explorer on Windows, xdg-open on Linux); does not wait.
void openFolder(const std::filesystem::path& folder);

}  // namespace pelorin::platform
