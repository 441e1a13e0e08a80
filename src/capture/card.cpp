// Capture cards: the device list and a card's sound as a paced feed.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "base/format.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "capture/devices.hpp"
#include "capture/recorder.hpp"
#include "capture/signal.hpp"
#include "platform/devices.hpp"
#include "platform/process.hpp"

namespace pelorin::capture {

namespace {

using namespace std::chrono_literals;

// ffmpeg's log prefix ("[dshow @ 0000…] "), and a quoted device name with an optional kind.
const std::regex& logPrefix() {
    static const std::regex re(R"(^\[[^\]]*\]\s?)");
    return re;
}
const std::regex& deviceLine() {
    static const std::regex re(R"re(^"([^"]+)"\s*(?:\(([^)]*)\))?\s*$)re");
    return re;
}

constexpr std::size_t kRawQueue = 64;
constexpr std::size_t kChunkBytes = 480 * 8;  // 10 ms of the feed format
constexpr auto kFirstChunkWait = 3s;
constexpr auto kTick = 10ms;

// The ffmpeg input that reads a sound device.
std::vector<std::string> deviceAudioInput(std::string_view id) {
#ifdef _WIN32
    return {"-f", "dshow", "-audio_buffer_size", "50", "-i", "audio=" + std::string(id)};
#else
    // 9600 bytes: 50 ms of the server's 16-bit stereo at 48 kHz.
    return {"-f", "pulse", "-fragment_size", "9600", "-i", std::string(id)};
#endif
}

class deviceAudio : public Audio {
public:
    ~deviceAudio() override { Close(); }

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
    AudioFormat Format() const override { return a_.Format(); }
    Clock::time_point Start() const override { return a_.Start(); }

    void read();
    void forward(std::optional<Chunk> first);

    audioStream a_;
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
void deviceAudio::read() {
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
void deviceAudio::forward(std::optional<Chunk> first) {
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

std::vector<Device> ParseDevices(std::string_view text) {
    std::string all(text);
    std::erase(all, '\r');
    std::vector<Device> out;
    std::string section;
    for (std::string_view raw : base::split(all, '\n')) {
        std::string line = std::regex_replace(std::string(raw), logPrefix(), "", std::regex_constants::format_first_only);
        line = std::string(base::trim(line));
        if (line.starts_with("DirectShow video devices")) {
            section = "video";
            continue;
        }
        if (line.starts_with("DirectShow audio devices")) {
            section = "audio";
            continue;
        }
        std::smatch m;
        if (!std::regex_match(line, m, deviceLine())) continue;
        std::string kind = m[2].matched && m[2].length() > 0 ? m[2].str() : section;
        bool video = kind.find("video") != std::string::npos;
        bool audio = kind.find("audio") != std::string::npos;
        if (!video && !audio) continue;
        std::string name = m[1].str();
        auto it = std::find_if(out.begin(), out.end(), [&](const Device& d) { return d.Name == name; });
        if (it == out.end()) {
            out.push_back(Device{name, false, false, name, name});
            it = out.end() - 1;
        }
        it->Video = it->Video || video;
        it->Audio = it->Audio || audio;
    }
    return out;
}

base::Result<std::vector<Device>> ListDevices(const base::Context& ctx, const std::filesystem::path& ffmpeg) {
#ifdef _WIN32
    constexpr auto kListTimeout = 20s;
    platform::SpawnOptions opts;
    auto r = platform::run({base::utf8(ffmpeg), "-hide_banner", "-list_devices", "true", "-f", "dshow", "-i", "dummy"},
                           kListTimeout, ctx, opts);
    if (ctx.cancelled()) return base::fail("ffmpeg: cancelled");
    // ffmpeg ends with an error after the list; only a run that did not happen is one.
    if (!r) return r.error();
    return ParseDevices(r->out + r->err);
#else
    (void)ffmpeg;
    auto video = platform::videoDevices();
    if (ctx.cancelled()) return base::fail("cancelled");
    auto sound = platform::soundInputs();
    if (ctx.cancelled()) return base::fail("cancelled");
    // Without a sound server the cards' pictures are still listed.
    if (!video && !sound) return video.error();
    std::vector<Device> out;
    if (video) {
        for (const platform::MediaDevice& v : *video) {
            std::string name = v.name;
            // Two cards of the same make: the later ones are told apart by their device.
            if (std::any_of(out.begin(), out.end(), [&](const Device& d) { return d.Name == name; }))
                name += " (" + v.id + ")";
            out.push_back(Device{name, true, false, v.id, ""});
        }
    }
    if (sound) {
        for (const platform::MediaDevice& a : *sound) {
            auto it = std::find_if(out.begin(), out.end(), [&](const Device& d) { return d.Name == a.name; });
            if (it != out.end() && !it->Audio) {
                it->Audio = true;
                it->AudioId = a.id;
            } else if (it == out.end()) {
                out.push_back(Device{a.name, false, true, "", a.id});
            }
        }
    }
    return out;
#endif
}

base::Result<std::shared_ptr<Audio>> StartDeviceAudio(const std::filesystem::path& ffmpeg, std::string_view id) {
    return startPipedAudio(ffmpeg, deviceAudioInput(id), "audio.card");
}

base::Result<std::shared_ptr<Audio>> startPipedAudio(const std::filesystem::path& ffmpeg,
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

    auto feed = std::make_shared<deviceAudio>();
    feed->cmd_.emplace(std::move(*p));
    feed->a_.s = stream::create(feedFormat);
    feed->a_.desc = std::move(desc);
    deviceAudio* f = feed.get();
    f->errReader_ = std::thread([f] {
        char buf[4096];
        for (std::int64_t n; (n = f->cmd_->readStderr(buf, sizeof buf)) > 0;)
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
    return std::shared_ptr<Audio>(std::move(feed));
}

}  // namespace pelorin::capture
