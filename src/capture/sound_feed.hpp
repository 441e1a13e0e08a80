#pragma once
// Sound feeds: raw PCM paced against the clock and handed out in chunks through a bounded queue.
// Sample frame k of a feed belongs to the instant Start() + k / Rate.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.hpp"

namespace pelorin::capture {

using Clock = std::chrono::steady_clock;

struct SoundFormat {
    std::int64_t Rate = 0;      // sample frames per second
    std::int64_t Channels = 0;  // interleaved channels per sample frame
    bool Float = false;         // 32-bit float samples, else 16-bit signed (both little-endian)

    std::int64_t FrameBytes() const { return Channels * (Float ? 4 : 2); }
    std::string FFmpegFormat() const { return Float ? "f32le" : "s16le"; }
};

// What every feed of the program delivers.
inline constexpr SoundFormat feedFormat{48000, 2, true};

// A read-only view of shared bytes: chunks are passed on without copying.
struct Chunk {
    std::shared_ptr<const std::vector<std::uint8_t>> buf;
    std::size_t off = 0;
    std::size_t len = 0;

    const std::uint8_t* data() const { return buf ? buf->data() + off : nullptr; }
    std::size_t size() const { return len; }
};

Chunk makeChunk(std::vector<std::uint8_t> bytes);

using ChunkQueue = base::Channel<Chunk>;
inline constexpr std::size_t kChunkQueueSize = 600;

// The paced queue. It follows its source's clock: the stream's lead on the clock, smoothed over about
// a second, is kept within a couple of milliseconds by dropping or repeating one sample frame at a
// time (one step per chunk at most, too small to hear). Far behind the clock (a stall) it inserts
// silence, far ahead of it (a burst) it drops the oldest samples; it never blocks the producer: a
// chunk that finds the queue full is dropped.
struct stream {
    // The lead's smoothing time, and how long it is watched after a start or a jump before it is
    // corrected.
    static constexpr std::chrono::milliseconds kFollowTime{1000};
    // The smoothed lead allowed either way, in milliseconds.
    static constexpr std::int64_t kFollowBandMs = 2;

    SoundFormat fmt;
    Clock::time_point start;
    std::function<Clock::time_point()> now;
    std::shared_ptr<ChunkQueue> ch;
    std::mutex mu;
    std::int64_t sent = 0;     // sample frames queued so far, silence included
    std::int64_t dropped = 0;  // chunks that found the queue full
    std::shared_ptr<const std::vector<std::uint8_t>> zeros;  // 100 ms of silence, sent again and again
    bool closed = false;
    // The stream's smoothed lead on the clock (sample frames, negative: behind), since leadSince.
    double lead = 0;
    Clock::time_point leadAt{}, leadSince{};
    bool leadKnown = false;
    std::int64_t stepped = 0;  // sample frames dropped (negative) or repeated (positive) to follow

    // A stream starting now on the given clock.
    static std::shared_ptr<stream> create(SoundFormat fmt = feedFormat,
                                          std::function<Clock::time_point()> now = [] { return Clock::now(); });

    void push(Chunk chunk);  // PCM the device has just delivered
    void tick();             // catch up with the clock while no sound arrives
    // The instant from which tick() would add silence; earlier ticks do nothing.
    Clock::time_point tickDue();
    // When a producer waiting for silence to be due should tick next: tickDue(), but not sooner than
    // kTickGap from now (a stream whose queue is full stays due).
    static constexpr std::chrono::milliseconds kTickGap{30};
    Clock::time_point nextTick();
    void close();            // idempotent; receivers drain the queue and then see the end

    // Internal, called with mu held.
    std::int64_t expected() const;
    void silence(std::int64_t count);
    bool send(Chunk chunk);
    // Smooths the lead after a chunk of n frames; drops or repeats one frame of it when the lead
    // has stayed outside the band.
    void follow(Chunk& chunk, std::int64_t leadNow, Clock::time_point at);
};

// The consumer's view of a feed.
class SoundFeed {
public:
    virtual ~SoundFeed() = default;
    // Stops the producer and returns once it has finished (the producer closes the stream).
    virtual void Close() = 0;
    virtual std::shared_ptr<ChunkQueue> Data() const = 0;
    virtual std::string Desc() const = 0;  // a text key naming the source
    virtual SoundFormat Format() const = 0;
    virtual Clock::time_point Start() const = 0;
    // Whether the source has something to record now (the game's sound may have no stream yet).
    virtual bool SourceFound() const { return true; }
};

// The shared core of every feed.
struct soundStream {
    std::shared_ptr<stream> s;
    std::string desc;

    std::shared_ptr<ChunkQueue> Data() const { return s->ch; }
    std::string Desc() const { return desc; }
    SoundFormat Format() const { return s->fmt; }
    Clock::time_point Start() const { return s->start; }
};

// A generated feed: a quiet tone with a short loud beep every period ("Test beeps").
struct BeepOptions {
    Clock::time_point origin{};  // beeps begin at origin + k × period (k any integer)
    std::chrono::milliseconds period{2000};
    std::chrono::milliseconds beepLength{100};
    double toneHz = 440, toneLevel = 0.05;
    double beepHz = 1000, beepLevel = 0.5;
    std::chrono::milliseconds pace{30};  // how often the producer delivers
};

class BeepSound : public SoundFeed {
public:
    explicit BeepSound(const BeepOptions& opts);
    ~BeepSound() override;
    BeepSound(const BeepSound&) = delete;
    BeepSound& operator=(const BeepSound&) = delete;

    void Close() override;
    std::shared_ptr<ChunkQueue> Data() const override { return a_.Data(); }
    std::string Desc() const override { return a_.Desc(); }
    SoundFormat Format() const override { return a_.Format(); }
    Clock::time_point Start() const override { return a_.Start(); }

    // The sample value of channel 0 at `seconds` after the origin.
    static float sampleAt(const BeepOptions& opts, double seconds);

private:
    void produce(std::stop_token stop);

    BeepOptions opts_;
    soundStream a_;
    std::jthread producer_;
};

}  // namespace pelorin::capture
