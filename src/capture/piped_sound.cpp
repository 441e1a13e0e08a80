// A sound feed that ffmpeg reads: the child hands out 30 ms packets, which the reader pushes into
// the stream as they come; a ticker adds silence when they stop coming (a stall, or the input gone).
#include "capture/piped_sound.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "base/format.hpp"
#include "base/paths.hpp"
#include "capture/segment_store.hpp"
#include "capture/signal.hpp"
#include "platform/process.hpp"
#include "platform/thread_name.hpp"

namespace pelorin::capture {

namespace {

using namespace std::chrono_literals;

// ffmpeg's packet: each one costs the reader, the stream's consumer and the sound process a wake-up.
constexpr int kPacketFrames = 1440;  // 30 ms
constexpr std::size_t kReadBytes = 64 * 1024;
constexpr auto kFirstChunkWait = 3s;

class pipedSound : public SoundFeed {
public:
    ~pipedSound() override { Close(); }

    void Close() override {
        std::lock_guard lock(closeMu_);
        stop_.raise();
        if (cmd_) cmd_->kill();
        if (ticker_.joinable()) ticker_.join();
        if (reader_.joinable()) reader_.join();
        if (errReader_.joinable()) errReader_.join();
        if (a_.s) a_.s->close();
    }
    std::shared_ptr<ChunkQueue> Data() const override { return a_.Data(); }
    std::string Desc() const override { return a_.Desc(); }
    SoundFormat Format() const override { return a_.Format(); }
    Clock::time_point Start() const override { return a_.Start(); }

    void read();
    void tick();

    soundStream a_;
    std::optional<platform::Process> cmd_;
    tailBuffer tail_;
    Signal stop_;
    Signal news_;                     // the first sound came, or the child ended
    std::atomic<bool> heard_{false};  // the first sound came
    base::Channel<int> exit_{1};
    std::thread reader_, errReader_, ticker_;
    std::mutex closeMu_;
};

// Pushes the child's output into the stream as it comes, in whole sample frames, until it ends;
// then reports its exit.
void pipedSound::read() {
    const std::size_t F = static_cast<std::size_t>(feedFormat.FrameBytes());
    std::vector<std::uint8_t> buf(kReadBytes);
    std::size_t part = 0;  // the bytes of a frame cut by the last read, at buf's start
    for (;;) {
        std::int64_t n = cmd_->readStdout(buf.data() + part, buf.size() - part);
        if (n <= 0) break;
        const std::size_t got = part + static_cast<std::size_t>(n);
        const std::size_t whole = got / F * F;
        if (whole > 0) {
            // A chunk of its own size: queued chunks hold no spare room.
            a_.s->push(makeChunk(std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(whole))));
            if (!heard_.exchange(true)) news_.raise();
            std::copy(buf.begin() + static_cast<std::ptrdiff_t>(whole), buf.begin() + static_cast<std::ptrdiff_t>(got),
                      buf.begin());
        }
        part = got - whole;
    }
    if (errReader_.joinable()) errReader_.join();
    int code = -1;
    for (;;) {
        if (auto c = cmd_->wait(1h)) {
            code = *c;
            break;
        }
    }
    exit_.trySend(code);
    news_.raise();
}

// Adds silence whenever the stream falls far enough behind the clock: it sleeps until that
// instant, which every delivered packet moves on, so a steady device wakes it rarely.
void pipedSound::tick() {
    stream& s = *a_.s;
    while (!stop_.waitFor(s.nextTick() - Clock::now())) s.tick();
    s.close();
}
}  // namespace

base::Result<std::shared_ptr<SoundFeed>> startPipedSound(const std::filesystem::path& ffmpeg,
                                                     std::vector<std::string> input, std::string desc) {
    std::vector<std::string> argv = {base::utf8(ffmpeg), "-hide_banner", "-loglevel", "error", "-nostats"};
    for (std::string& a : input) argv.push_back(std::move(a));
    argv.emplace_back("-af");
    argv.push_back(base::format("asetnsamples=n=%d:p=0", kPacketFrames));
    for (const char* a : {"-vn", "-f"}) argv.emplace_back(a);
    argv.push_back(feedFormat.FFmpegFormat());
    for (const char* a : {"-ar", "48000", "-ac", "2", "pipe:1"}) argv.emplace_back(a);

    platform::SpawnOptions opts;
    opts.pipeStdout = true;
    opts.pipeStderr = true;
    auto p = platform::Process::start(argv, opts);
    if (!p) return base::fail("ffmpeg: " + p.error().message);

    auto feed = std::make_shared<pipedSound>();
    feed->cmd_.emplace(std::move(*p));
    feed->a_.s = stream::create(feedFormat);
    feed->a_.desc = std::move(desc);
    pipedSound* f = feed.get();
    f->errReader_ = std::thread([f] {
        platform::nameThisThread("sound errors");
        char buf[4096];
        for (std::int64_t n; (n = f->cmd_->readStderrWhileAlive(buf, sizeof buf)) > 0;)
            f->tail_.Write(std::string_view(buf, static_cast<std::size_t>(n)));
    });
    f->reader_ = std::thread([f] {
        platform::nameThisThread("sound reader");
        f->read();
    });

    f->news_.waitFor(kFirstChunkWait);
    if (!f->heard_) {
        if (auto code = f->exit_.tryReceive()) {
            feed->Close();
            return base::fail(base::format("ffmpeg: %v %s", platform::exitError(*code), f->tail_.Tail()));
        }
        // A silent or slow device still gives a feed.
    }
    f->ticker_ = std::thread([f] {
        platform::nameThisThread("sound ticker");
        f->tick();
    });
    return std::shared_ptr<SoundFeed>(std::move(feed));
}

}  // namespace pelorin::capture
