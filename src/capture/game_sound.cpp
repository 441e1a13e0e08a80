// The game's own sound as a paced feed: a capture task on a thread of its own reads the process's
// sound and keeps the stream filled, with silence while the capture is lost.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stop_token>
#include <thread>

#include "capture/game_sound.hpp"
#include "i18n/i18n.hpp"
#include "platform/game_sound.hpp"
#include "platform/thread_name.hpp"

namespace pelorin::capture {

namespace {

using namespace std::chrono_literals;

class gameSound : public SoundFeed {
public:
    ~gameSound() override { Close(); }

    void Close() override {
        std::lock_guard lock(closeMu_);
        if (task_.joinable()) {
            task_.request_stop();
            task_.join();
        }
    }
    std::shared_ptr<ChunkQueue> Data() const override { return a_.Data(); }
    std::string Desc() const override { return a_.Desc(); }
    SoundFormat Format() const override { return a_.Format(); }
    Clock::time_point Start() const override { return a_.Start(); }
    bool SourceFound() const override { return found_; }

    soundStream a_;
    std::atomic<bool> found_{false};
    std::mutex closeMu_;
    std::jthread task_;
};

// Waits for the time or a stop request, ticking the stream whenever silence is due so that it keeps
// the timing.
void idle(std::stop_token stop, stream& s, std::chrono::milliseconds d) {
    std::mutex m;
    std::condition_variable_any cv;
    auto until = Clock::now() + d;
    std::unique_lock lock(m);
    while (!stop.stop_requested() && Clock::now() < until) {
        cv.wait_until(lock, stop, std::min(until, s.nextTick()), [] { return false; });
        s.tick();
    }
}

// The capture task: opens the capture, reports the start, then reads until stopped.
void capture(std::stop_token stop, gameSound& feed, std::uint32_t pid, const SoundOpener& open,
             std::shared_ptr<base::Channel<base::Status>> started) {
    platform::SoundThread thread;
    if (platform::SoundStatus notReady = thread.ready()) {
        started->trySend(soundError(*notReady));
        return;
    }
    platform::OpenedSound opened = open(pid);
    if (!opened.sound) {
        started->trySend(soundError(opened.error));
        return;
    }
    std::unique_ptr<platform::ProcessSound> session = std::move(opened.sound);
    feed.a_.s = stream::create(feedFormat);
    feed.a_.desc = "audio.game";
    std::shared_ptr<stream> s = feed.a_.s;
    feed.found_ = session->Found();
    started->trySend(base::Status{});

    auto push = [&](std::vector<std::uint8_t> pcm) { s->push(makeChunk(std::move(pcm))); };
    while (!stop.stop_requested()) {
        if (!session) {
            // Lost: try again every second.
            idle(stop, *s, 1s);
            if (stop.stop_requested()) break;
            session = open(pid).sound;
            feed.found_ = session && session->Found();
            s->tick();
            continue;
        }
        if (!session->Read(push)) session.reset();
        feed.found_ = session && session->Found();
        s->tick();
    }
    session.reset();
    s->close();
}

}  // namespace

base::Error soundError(const platform::SoundError& e) {
    using F = platform::SoundFailure;
    const char* key = "audio.openGame";
    base::ErrorKind kind = base::ErrorKind::Other;
    switch (e.failure) {
        case F::Com: key = "audio.com"; break;
        case F::NoGame: key = "audio.noGame", kind = base::ErrorKind::NotFound; break;
        case F::Unsupported: key = "audio.unsupported"; break;
        case F::NoServer: key = "audio.noServer"; break;
        case F::OpenGame: key = "audio.openGame"; break;
        case F::OpenTimeout: key = "audio.openTimeout", kind = base::ErrorKind::TimedOut; break;
        case F::StartGame: key = "audio.startGame"; break;
        case F::Start: key = "audio.start"; break;
    }
    std::string text = i18n::T(key);
    if (e.result) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(*e.result));
        text += std::string(" (") + hex + ")";
    }
    return base::fail(kind, std::move(text));
}

base::Result<std::shared_ptr<SoundFeed>> StartGameSound(std::uint32_t pid) {
    return StartGameSoundWith(pid, platform::openProcessSound);
}

base::Result<std::shared_ptr<SoundFeed>> StartGameSoundWith(std::uint32_t pid, SoundOpener open) {
    auto feed = std::make_shared<gameSound>();
    auto started = std::make_shared<base::Channel<base::Status>>(1);
    feed->task_ = std::jthread([f = feed.get(), pid, open = std::move(open), started](std::stop_token stop) {
        platform::nameThisThread("game sound");
        capture(stop, *f, pid, open, started);
    });
    std::optional<base::Status> r = started->receiveFor(15s);
    if (!r) {
        feed->Close();
        return base::withKind(i18n::Errorf("audio.timeout"), base::ErrorKind::TimedOut);
    }
    if (!*r) {
        feed->Close();
        return r->error();
    }
    return std::shared_ptr<SoundFeed>(std::move(feed));
}

}  // namespace pelorin::capture
