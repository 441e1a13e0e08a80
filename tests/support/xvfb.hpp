#pragma once
// A private X server for tests: Xvfb on a free display, with an optional XRandR monitor layout,
// stopped with the object. Linux only; needs the xvfb and x11-xserver-utils (xrandr) packages.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"

namespace pelorin::test {

struct XMonitor {
    int x = 0, y = 0, w = 0, h = 0;
};

class Xvfb {
public:
    // A screen of width × height at 24 bits; monitors, when given, replace the one monitor the
    // screen has (each as an XRandR monitor "PLn").
    Xvfb(int width, int height, const std::vector<XMonitor>& monitors = {}) {
        using namespace std::chrono_literals;
        int tries = 0;
        for (int n = 90; n < 190 && tries < 6 && display_.empty(); ++n) {
            // A display whose socket or lock file exists belongs to someone else (the lock holds
            // its owner's pid); the server checks again itself and refuses a taken display.
            if (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) ||
                std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock"))
                continue;
            ++tries;
            const std::string d = ":" + std::to_string(n);
            platform::SpawnOptions o;
            o.pipeStdout = true;  // -displayfd 1: the server writes its display number when it is ready
            auto p = platform::Process::start({"Xvfb", d, "-screen", "0",
                                               std::to_string(width) + "x" + std::to_string(height) + "x24",
                                               "-nolisten", "tcp", "-noreset", "-displayfd", "1"},
                                              o);
            if (!p.ok()) {
                error_ = p.error().message;
                return;
            }
            if (readyLine(*p, 20s) == std::to_string(n)) {
                proc_.emplace(std::move(*p));
                display_ = d;
            } else {
                error_ = "Xvfb did not start on " + d;
            }
        }
        if (display_.empty()) {
            if (error_.empty()) error_ = "no free X display";
            return;
        }
        for (std::size_t i = 0; i < monitors.size(); ++i) {
            const XMonitor& m = monitors[i];
            // The first monitor takes over the screen's output, so only the given ones remain.
            auto r = platform::run({"xrandr", "--display", display_, "--setmonitor", "PL" + std::to_string(i),
                                    std::to_string(m.w) + "/" + std::to_string(m.w / 4) + "x" + std::to_string(m.h) +
                                        "/" + std::to_string(m.h / 4) + "+" + std::to_string(m.x) + "+" +
                                        std::to_string(m.y),
                                    i == 0 ? "screen" : "none"},
                                   20s);
            if (!r.ok() || r->exitCode != 0) {
                error_ = "xrandr --setmonitor failed: " + (r.ok() ? r->err : r.error().message);
                display_.clear();
                return;
            }
        }
    }
    ~Xvfb() {
        if (proc_) {
            proc_->terminate();  // lets the server remove its socket and lock file
            proc_->wait(std::chrono::seconds(5));
        }
    }
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    bool ok() const { return !display_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& display() const { return display_; }  // ":N"

private:
    // The first line the server writes, or "" when it ends first or does not answer in time
    // (it is killed then).
    static std::string readyLine(platform::Process& p, std::chrono::seconds limit) {
        std::mutex mu;
        std::condition_variable_any cv;
        std::jthread guard([&](std::stop_token st) {
            std::unique_lock lock(mu);
            if (!cv.wait_for(lock, st, limit, [] { return false; })) {
                if (!st.stop_requested()) p.kill();
            }
        });
        std::string line;
        char c = 0;
        while (p.readStdout(&c, 1) == 1 && c != '\n') line += c;
        guard.request_stop();
        return line;
    }

    std::optional<platform::Process> proc_;
    std::string display_, error_;
};

}  // namespace pelorin::test
