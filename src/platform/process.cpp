#include "platform/process.hpp"

#include "base/text.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace pelorin::platform {

Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;

base::Result<RunOutput> run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                            const base::Context& ctx, const SpawnOptions& opts) {
    SpawnOptions o = opts;
    o.pipeStdout = true;
    o.pipeStderr = true;
    auto p = Process::start(argv, o);
    if (!p) return p.error();
    std::atomic<bool> killed{false};
    auto stop = [&] {
        killed = true;
        p->kill();
    };
    base::OnCancel onCancel(ctx.token(), stop);
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
    std::thread guard([&] {
        std::unique_lock lock(mu);
        if (!cv.wait_for(lock, timeout, [&] { return finished; })) stop();
    });
    RunOutput result;
    std::thread errReader([&] {
        char buf[4096];
        for (std::int64_t n; (n = p->readStderrWhileAlive(buf, sizeof buf)) > 0;) result.err.append(buf, static_cast<std::size_t>(n));
    });
    char buf[16384];
    for (std::int64_t n; (n = p->readStdoutWhileAlive(buf, sizeof buf)) > 0;) result.out.append(buf, static_cast<std::size_t>(n));
    errReader.join();
    auto code = p->wait(std::chrono::hours(24));
    {
        std::lock_guard lock(mu);
        finished = true;
    }
    cv.notify_all();
    guard.join();
    if (killed) {
        if (ctx.cancelled()) return base::fail(base::ErrorKind::Cancelled, argv[0] + ": cancelled");
        return base::fail(base::ErrorKind::TimedOut,
                          argv[0] + ": timed out after " + std::to_string(timeout.count()) + " ms");
    }
    result.exitCode = code.value_or(-1);
    return result;
}

std::string exitError(int code) { return "exit status " + std::to_string(code); }

std::string ToolRun::tail() const { return base::tail(output.out + output.err, 600); }

ToolRun runTool(const std::vector<std::string>& argv, std::chrono::milliseconds timeout, const base::Context& ctx,
                const SpawnOptions& opts) {
    ToolRun t;
    auto r = run(argv, timeout, ctx, opts);
    if (!r) {
        t.error = r.error().message;
        return t;
    }
    t.output = std::move(*r);
    t.exited = true;
    if (t.output.exitCode != 0) t.error = exitError(t.output.exitCode);
    return t;
}

void startDetached(const std::vector<std::string>& argv) {
    if (auto p = Process::start(argv)) p->release();
}

}  // namespace pelorin::platform
