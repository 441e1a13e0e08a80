/*
 * Paces raw sound against a clock and queues it, so that a sample frame's place in the stream
 * gives its instant. A producer pushes chunks; under the stream's mutex, each push compares the
 * frames queued so far with the number the clock expects, then fills a gap with silence, trims a
 * burst, or nudges the stream by single frames. Ticks do the gap filling while nothing arrives.
 * The beep feed at the end is such a producer: its thread synthesizes whatever the clock has made
 * due, pushes it and sleeps.
 */
#include "capture/sound_feed.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <numbers>

#include "platform/thread_name.hpp"

namespace pelorin::capture {

Chunk makeChunk(std::vector<std::uint8_t> bytes) {
    auto buf = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    std::size_t n = buf->size();
    return Chunk{std::move(buf), 0, n};
}

std::shared_ptr<stream> stream::create(SoundFormat fmt, std::function<Clock::time_point()> now) {
    auto s = std::make_shared<stream>();
    s->fmt = fmt;
    s->now = std::move(now);
    s->start = s->now();
    s->ch = std::make_shared<ChunkQueue>(kChunkQueueSize);
    s->zeros = std::make_shared<const std::vector<std::uint8_t>>(
        static_cast<std::size_t>(fmt.FrameBytes() * (fmt.Rate / 10)), std::uint8_t{0});
    return s;
}

std::int64_t stream::expected() const {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now() - start).count();
    // Whole seconds and the remainder are converted apart, so the fraction keeps its precision
    // however long the stream runs.
    double secs = static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
    return static_cast<std::int64_t>(secs * static_cast<double>(fmt.Rate));
}

// `sent` advances just for chunks that were queued. A refused chunk therefore shows up as a
// deficit against the clock, which a later push or tick fills with silence, so later sound keeps
// its place in time.
bool stream::send(Chunk chunk) {
    if (closed) return false;
    std::int64_t frames = static_cast<std::int64_t>(chunk.size()) / fmt.FrameBytes();
    if (!ch->trySend(std::move(chunk))) {
        ++dropped;
        return false;
    }
    sent += frames;
    return true;
}

void stream::silence(std::int64_t count) {
    const std::int64_t F = fmt.FrameBytes();
    const std::int64_t most = static_cast<std::int64_t>(zeros->size()) / F;
    while (count > 0) {
        std::int64_t n = std::min(count, most);
        // Guards against an endless loop when the zero buffer is empty, as with a rate below 10.
        if (n <= 0) return;
        if (!send(Chunk{zeros, 0, static_cast<std::size_t>(n * F)})) return;
        count -= n;
    }
}

void stream::push(Chunk chunk) {
    const std::int64_t F = fmt.FrameBytes();
    std::int64_t n = static_cast<std::int64_t>(chunk.size()) / F;
    if (n <= 0) return;
    // A trailing partial frame is cut off, since it would shift the channels of everything after
    // it.
    chunk.len = static_cast<std::size_t>(n * F);
    std::lock_guard lock(mu);
    const std::int64_t R = fmt.Rate;
    const Clock::time_point at = now();
    std::int64_t e = expected();
    std::int64_t have = sent + n;
    // Measured with this chunk included. At 48000 Hz, with 2520 frames missing (over 1920), 1560
    // of silence go in before the chunk and the stream ends up 960 frames, or 20 ms, behind.
    if (e - have > R * 40 / 1000) {
        silence(e - have - R * 20 / 1000);
        leadKnown = false;  // a jump: the lead is watched afresh
    } else if (have - e > R * 80 / 1000) {
        // Trims down to a 30 ms lead, not to zero. A chunk no longer than the excess is discarded
        // whole and `sent` stays as it was.
        std::int64_t d = have - e - R * 30 / 1000;
        leadKnown = false;
        if (d >= n) return;
        chunk.off += static_cast<std::size_t>(d * F);
        chunk.len -= static_cast<std::size_t>(d * F);
    } else {
        follow(chunk, have - e, at);
    }
    send(std::move(chunk));
}

void stream::follow(Chunk& chunk, std::int64_t leadNow, Clock::time_point at) {
    if (!leadKnown) {
        lead = static_cast<double>(leadNow);
        leadAt = leadSince = at;
        leadKnown = true;
        return;
    }
    const double dt = std::chrono::duration<double>(at - leadAt).count();
    const double smoothing = std::chrono::duration<double>(kFollowTime).count();
    // The weight is the elapsed share of the smoothing time: a chunk 10 ms after the last moves
    // the lead by 1% of the difference, so delivery jitter hardly shows.
    lead += std::min(1.0, std::max(0.0, dt) / smoothing) * (static_cast<double>(leadNow) - lead);
    leadAt = at;
    if (at - leadSince < kFollowTime) return;
    const double band = static_cast<double>(fmt.Rate * kFollowBandMs) / 1000;
    const std::int64_t F = fmt.FrameBytes();
    if (lead > band && chunk.len > static_cast<std::size_t>(F)) {
        // Ahead: the chunk's last frame goes.
        chunk.len -= static_cast<std::size_t>(F);
        // The correction is booked at once; otherwise the slow average would go on asking for
        // steps already made.
        lead -= 1;
        --stepped;
    } else if (lead < -band) {
        // Behind: the chunk's last frame is said twice.
        std::vector<std::uint8_t> b(chunk.size() + static_cast<std::size_t>(F));
        std::memcpy(b.data(), chunk.data(), chunk.size());
        std::memcpy(b.data() + chunk.size(), chunk.data() + chunk.size() - F, static_cast<std::size_t>(F));
        chunk = makeChunk(std::move(b));
        lead += 1;
        ++stepped;
    }
}

void stream::tick() {
    std::lock_guard lock(mu);
    const std::int64_t R = fmt.Rate;
    std::int64_t deficit = expected() - sent;
    if (deficit > R * 80 / 1000) {
        silence(deficit - R * 20 / 1000);
        leadKnown = false;
    }
}

Clock::time_point stream::tickDue() {
    std::lock_guard lock(mu);
    const std::int64_t R = fmt.Rate;
    // With `sent` at 0 and 48000 Hz this is frame 3841, due 80020834 ns after the start.
    const std::int64_t frames = sent + R * 80 / 1000 + 1;  // expected() has to reach this
    // Whole seconds and the rest apart, so that nothing overflows; one nanosecond past the exact
    // instant, so that expected() there is not rounded below it.
    const std::int64_t ns = frames / R * 1'000'000'000 + frames % R * 1'000'000'000 / R + 1;
    return start + std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns));
}

// tickDue() takes the mutex itself, so the caller must not hold it.
Clock::time_point stream::nextTick() { return std::max(tickDue(), now() + kTickGap); }

void stream::close() {
    std::lock_guard lock(mu);
    if (closed) return;
    closed = true;
    ch->close();
}

BeepSound::BeepSound(const BeepOptions& opts) : opts_(opts) {
    a_.s = stream::create(feedFormat);
    a_.desc = "audio.beep";
    // An unset origin becomes the stream's start, which puts a beep at its first sample.
    if (opts_.origin == Clock::time_point{}) opts_.origin = a_.s->start;
    producer_ = std::jthread([this](std::stop_token stop) {
        platform::nameThisThread("test beeps");
        produce(stop);
    });
}

BeepSound::~BeepSound() { Close(); }

// The producer is joined before the stream is closed; closing again after produce() has done so
// does nothing.
void BeepSound::Close() {
    if (producer_.joinable()) {
        producer_.request_stop();
        producer_.join();
    }
    a_.s->close();
}

float BeepSound::sampleAt(const BeepOptions& o, double t) {
    const double period = static_cast<double>(o.period.count()) / 1000.0;
    const double beep = static_cast<double>(o.beepLength.count()) / 1000.0;
    double phase = std::fmod(t, period);
    // fmod keeps the sign of t, so instants before the origin need wrapping: with a 2 s period,
    // -1.95 becomes 0.05, inside a 100 ms beep.
    if (phase < 0) phase += period;
    double v = o.toneLevel * std::sin(2 * std::numbers::pi * o.toneHz * t);
    if (phase < beep) v += o.beepLevel * std::sin(2 * std::numbers::pi * o.beepHz * t);
    return static_cast<float>(v);
}

void BeepSound::produce(std::stop_token stop) {
    stream& s = *a_.s;
    const auto ch = static_cast<std::size_t>(s.fmt.Channels);
    const double rate = static_cast<double>(s.fmt.Rate);
    const double offset = std::chrono::duration<double>(s.start - opts_.origin).count();
    std::int64_t produced = 0;
    std::mutex mu;
    std::condition_variable_any cv;
    for (;;) {
        std::int64_t target;
        {
            // The lock ends with this block because push() locks the same mutex, which is not
            // recursive.
            std::lock_guard lock(s.mu);
            target = s.expected();
        }
        if (target > produced) {
            std::vector<std::uint8_t> bytes(static_cast<std::size_t>(target - produced) * ch * sizeof(float));
            std::uint8_t* out = bytes.data();
            for (std::int64_t k = produced; k < target; ++k) {
                float v = sampleAt(opts_, offset + static_cast<double>(k) / rate);
                for (std::size_t c = 0; c < ch; ++c, out += sizeof v) std::memcpy(out, &v, sizeof v);
            }
            // Counts frames generated, whether or not the queue took them, so the tone's phase
            // stays tied to the clock.
            produced = target;
            s.push(makeChunk(std::move(bytes)));
        }
        std::unique_lock lock(mu);
        // An interruptible sleep: the predicate is never true, so the wait ends when the pace has
        // passed or a stop is requested.
        cv.wait_for(lock, stop, opts_.pace, [] { return false; });
        if (stop.stop_requested()) break;
    }
    s.close();
}

}  // namespace pelorin::capture
