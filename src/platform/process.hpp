#pragma once
// Child processes started from an argument list (never a shell), without a window on Windows.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace pelorin::platform {

struct SpawnOptions {
    // Variables set (or replaced) in the child's environment; the rest is inherited.
    std::vector<std::pair<std::string, std::string>> env;
    // Where standard output and standard error go; empty: discarded.
    std::filesystem::path outputFile;
};

// A running child process. Destroying it kills and reaps the child unless it was released.
class Process {
public:
    static base::Result<Process> start(const std::vector<std::string>& argv, const SpawnOptions& opts = {});
    Process(Process&& o) noexcept;
    Process& operator=(Process&& o) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();

    // The exit code once the process ended within the time, else empty.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    void kill();
    // Asks the process to end (SIGTERM on Linux); on Windows the same as kill.
    void terminate();
    // Lets the child go on alone; it is reaped in the background.
    void release();

private:
    Process() = default;
    std::intptr_t handle_ = -1;
    std::optional<int> exit_;
};

// Starts a program without waiting for it; a failure to start is ignored.
void startDetached(const std::vector<std::string>& argv);

// Opens url in the user's default browser (rundll32 on Windows, xdg-open on Linux); does not wait.
void openUrl(const std::string& url);

}  // namespace pelorin::platform
