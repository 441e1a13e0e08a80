// The game's own sound as a paced feed: a capture task on a thread of its own reads the process's
// sound and keeps the stream filled, with silence while the capture is lost.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "capture/devices.hpp"
#include "i18n/i18n.hpp"
#include "platform/game_sound.hpp"

namespace pelorin::capture {

namespace {

using namespace std::chrono_literals;

class gameAudio : public Audio {
public:
    ~gameAudio() override { Close(); }

    void Close() override {
        std::lock_guard lock(closeMu_);
        if (task_.joinable()) {
            task_.request_stop();
            task_.join();
        }
    }
    std::shared_ptr<ChunkQueue> Data() const override { return a_.Data(); }
    std::string Desc() const override { return a_.Desc(); }
    AudioFormat Format() const override { return a_.Format(); }
    Clock::time_point Start() const override { return a_.Start(); }

    audioStream a_;
    std::mutex closeMu_;
    std::jthread task_;
};

// Waits for the time or a stop request, ticking the stream so that silence keeps the timing.
void idle(std::stop_token stop, stream& s, std::chrono::milliseconds d) {
    std::mutex m;
    std::condition_variable_any cv;
    auto until = Clock::now() + d;
    std::unique_lock lock(m);
    while (!stop.stop_requested() && Clock::now() < until) {
        cv.wait_for(lock, stop, 20ms, [] { return false; });
        s.tick();
    }
}

// The capture task: opens the capture, reports the start, then reads until stopped.
void capture(std::stop_token stop, gameAudio& feed, std::uint32_t pid,
             std::shared_ptr<base::Channel<base::Status>> started) {
    platform::SoundThread thread;
    if (auto r = thread.ready(); !r) {
        started->trySend(r);
        return;
    }
    auto opened = platform::openProcessSound(pid);
    if (!opened) {
        started->trySend(opened.error());
        return;
    }
    std::unique_ptr<platform::ProcessSound> session = std::move(*opened);
    feed.a_.s = stream::create(feedFormat);
    feed.a_.desc = "audio.game";
    std::shared_ptr<stream> s = feed.a_.s;
    started->trySend(base::Status{});

    auto push = [&](std::vector<std::uint8_t> pcm) { s->push(makeChunk(std::move(pcm))); };
    while (!stop.stop_requested()) {
        if (!session) {
            // Lost: try again every second.
            idle(stop, *s, 1s);
            if (stop.stop_requested()) break;
            if (auto again = platform::openProcessSound(pid)) session = std::move(*again);
            s->tick();
            continue;
        }
        if (!session->Read(push)) session.reset();
        s->tick();
    }
    session.reset();
    s->close();
}

}  // namespace

base::Result<std::shared_ptr<Audio>> StartAudio(std::uint32_t pid) {
    auto feed = std::make_shared<gameAudio>();
    auto started = std::make_shared<base::Channel<base::Status>>(1);
    feed->task_ = std::jthread([f = feed.get(), pid, started](std::stop_token stop) { capture(stop, *f, pid, started); });
    std::optional<base::Status> r = started->receiveFor(15s);
    if (!r) {
        feed->Close();
        return i18n::Errorf("audio.timeout");
    }
    if (!*r) {
        feed->Close();
        return r->error();
    }
    return std::shared_ptr<Audio>(std::move(feed));
}

}  // namespace pelorin::capture
