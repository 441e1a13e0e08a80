// A sound feed that ffmpeg reads: the child's output in 10 ms chunks, paced into the feed, with
// silence once the input has gone.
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

namespace pelorin::capture {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kRawQueue = 64;
constexpr std::size_t kChunkBytes = 480 * 8;  // 10 ms of the feed format
constexpr auto kFirstChunkWait = 3s;
constexpr auto kTick = 10ms;

class pipedSound : public SoundFeed {
public:
    ~pipedSound() override { Close(); }

    void Close() override {
        std::lock_guard lock(closeMu_);
        stop_.raise();
        if (cmd_) cmd_->kill();
        if (forwarder_.joinable()) forwarder_.join();
        if (reader_.joinable()) reader_.join();
        if (errReader_.joinable()) errReader_.join();
        if (a_.s) a_.s->close();
    }
    std::shared_ptr<ChunkQueue> Data() const override { return a_.Data(); }
    std::string Desc() const override { return a_.Desc(); }
    SoundFormat Format() const override { return a_.Format(); }
    Clock::time_point Start() const override { return a_.Start(); }

    void read();
    void forward(std::optional<Chunk> first);

    soundStream a_;
    std::optional<platform::Process> cmd_;
    tailBuffer tail_;
    Signal stop_;
    base::Channel<Chunk> raw_{kRawQueue};
    base::Channel<int> exit_{1};
    std::atomic<bool> rawEnded_{false};
    std::thread reader_, errReader_, forwarder_;
    std::mutex closeMu_;
};

// Reads the child's output in 10 ms buffers until it ends, then reports its exit.
void pipedSound::read() {
    for (;;) {
        std::vector<std::uint8_t> buf(kChunkBytes);
        std::size_t got = 0;
        bool ended = false;
        while (got < buf.size()) {
            std::int64_t n = cmd_->readStdout(buf.data() + got, buf.size() - got);
            if (n <= 0) {
                ended = true;
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        if (got > 0) {
            buf.resize(got);
            if (!raw_.send(makeChunk(std::move(buf)), stop_.token())) ended = true;
        }
        if (ended) break;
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
    rawEnded_ = true;
    raw_.close();
}

// The only producer of the stream: device chunks as they come, silence on every tick without.
void pipedSound::forward(std::optional<Chunk> first) {
    stream& s = *a_.s;
    if (first) s.push(std::move(*first));
    bool listening = true;
    // Ticks on a 10 ms beat, but a tick before the stream is 80 ms behind does nothing: the wait
    // goes on to that instant, so a steady device costs one wake per chunk.
    auto nextTick = [&] { return std::max(Clock::now() + kTick, s.tickDue()); };
    auto next = nextTick();
    while (!stop_.raised()) {
        auto now = Clock::now();
        if (now >= next) {
            s.tick();
            next = nextTick();
            continue;
        }
        if (!listening) {
            stop_.waitFor(next - now);
            continue;
        }
        if (auto c = raw_.receiveFor(next - now, stop_.token())) {
            s.push(std::move(*c));
            next = nextTick();
        } else if (rawEnded_) {
            // The device has gone: from now on the feed carries silence.
            listening = false;
        }
    }
    s.close();
}
}  // namespace

base::Result<std::shared_ptr<SoundFeed>> startPipedSound(const std::filesystem::path& ffmpeg,
                                                     std::vector<std::string> input, std::string desc) {
    std::vector<std::string> argv = {base::utf8(ffmpeg), "-hide_banner", "-loglevel", "error", "-nostats"};
    for (std::string& a : input) argv.push_back(std::move(a));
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
        char buf[4096];
        for (std::int64_t n; (n = f->cmd_->readStderrWhileAlive(buf, sizeof buf)) > 0;)
            f->tail_.Write(std::string_view(buf, static_cast<std::size_t>(n)));
    });
    f->reader_ = std::thread([f] { f->read(); });

    std::optional<Chunk> first = f->raw_.receiveFor(kFirstChunkWait);
    if (!first) {
        if (auto code = f->exit_.tryReceive()) {
            feed->Close();
            return base::fail(base::format("ffmpeg: %v %s", platform::exitError(*code), f->tail_.Tail()));
        }
        // A silent or slow device still gives a feed.
    }
    f->forwarder_ = std::thread([f, first = std::move(first)]() mutable { f->forward(std::move(first)); });
    return std::shared_ptr<SoundFeed>(std::move(feed));
}

}  // namespace pelorin::capture
