// The game's own sound as a paced feed: a capture task on a thread of its own reads the process's
// sound and keeps the stream filled, with silence while the capture is lost.
#include <chrono>
#include <thread>

#include "capture/devices.hpp"
#include "capture/signal.hpp"
#include "i18n/i18n.hpp"
#include "platform/game_sound.hpp"

namespace pelorin::capture {

namespace {

using namespace std::chrono_literals;

class gameAudio : public Audio {
public:
    ~gameAudio() override { Close(); }

    void Close() override {
        stop_.raise();
        done_.wait();
        if (task_.joinable()) task_.join();
    }
    std::shared_ptr<ChunkQueue> Data() const override { return a_.Data(); }
    std::string Desc() const override { return a_.Desc(); }
    AudioFormat Format() const override { return a_.Format(); }
    Clock::time_point Start() const override { return a_.Start(); }

    audioStream a_;
    Signal stop_;
    Signal done_;
    std::thread task_;
};

// The capture task: opens the capture, reports the start, then reads until stop.
void capture(gameAudio& feed, std::uint32_t pid, std::shared_ptr<base::Channel<base::Status>> started) {
    struct Done {
        Signal s;
        ~Done() { s.raise(); }
    } done{feed.done_};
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
    while (!feed.stop_.raised()) {
        if (!session) {
            // Lost: try again every second; the ticks keep the timing with silence.
            if (feed.stop_.waitFor(1s)) break;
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
    feed->task_ = std::thread([f = feed.get(), pid, started] { capture(*f, pid, started); });
    std::optional<base::Status> r = started->receiveFor(15s);
    if (!r) {
        feed->Close();
        return i18n::Errorf("audio.timeout");
    }
    if (!*r) {
        feed->task_.join();
        return r->error();
    }
    return std::shared_ptr<Audio>(std::move(feed));
}

}  // namespace pelorin::capture
