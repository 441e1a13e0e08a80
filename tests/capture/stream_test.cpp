#include "capture/sound_feed.hpp"

#include "capture/game_sound.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

namespace pelorin::capture {
namespace {

using namespace std::chrono_literals;

// A stream on a clock the test moves by hand.
struct pacedFixture {
    Clock::time_point t = Clock::time_point(std::chrono::hours(100));
    std::shared_ptr<stream> s = stream::create(feedFormat, [this] { return t; });

    void at(std::chrono::nanoseconds d) { t = s->start + d; }
    std::vector<Chunk> drain() {
        std::vector<Chunk> out;
        while (auto c = s->ch->tryReceive()) out.push_back(*c);
        return out;
    }
};

// A chunk of n frames whose first float in frame k holds k.
Chunk framesChunk(std::int64_t n) {
    std::vector<std::uint8_t> b(static_cast<std::size_t>(n) * 8);
    for (std::int64_t k = 0; k < n; ++k) {
        float v = static_cast<float>(k);
        std::memcpy(b.data() + k * 8, &v, 4);
    }
    return makeChunk(std::move(b));
}

std::int64_t frames(const std::vector<Chunk>& cs) {
    std::int64_t n = 0;
    for (const auto& c : cs) n += static_cast<std::int64_t>(c.size()) / 8;
    return n;
}

TEST(SoundFormat, FeedFormat) {
    EXPECT_EQ(feedFormat.Rate, 48000);
    EXPECT_EQ(feedFormat.Channels, 2);
    EXPECT_TRUE(feedFormat.Float);
    EXPECT_EQ(feedFormat.FrameBytes(), 8);
    EXPECT_EQ(feedFormat.FFmpegFormat(), "f32le");
    SoundFormat s16{44100, 2, false};
    EXPECT_EQ(s16.FrameBytes(), 4);
    EXPECT_EQ(s16.FFmpegFormat(), "s16le");
}

TEST(PacedStream, CreatedEmpty) {
    pacedFixture f;
    EXPECT_EQ(f.s->zeros->size(), 38400u);
    EXPECT_EQ(f.s->sent, 0);
    EXPECT_EQ(f.s->dropped, 0);
    EXPECT_FALSE(f.s->closed);
    EXPECT_EQ(f.s->start, f.t);
}

TEST(PacedStream, PushLessThanAFrameDoesNothing) {
    pacedFixture f;
    f.s->push(makeChunk(std::vector<std::uint8_t>(7)));
    EXPECT_EQ(f.s->sent, 0);
    EXPECT_TRUE(f.drain().empty());
}

TEST(PacedStream, PushKeepsWholeFramesOnly) {
    pacedFixture f;
    f.s->push(makeChunk(std::vector<std::uint8_t>(13, 1)));
    auto got = f.drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), 8u);
    EXPECT_EQ(f.s->sent, 1);
}

TEST(PacedStream, TickLeavesSmallDeficitAlone) {
    pacedFixture f;
    f.at(80ms);  // exactly 3840 behind: not more than 80 ms
    f.s->tick();
    EXPECT_EQ(f.s->sent, 0);
}

TEST(PacedStream, TickFillsToTwentyMillisecondsBehind) {
    pacedFixture f;
    f.at(100ms);
    f.s->tick();
    EXPECT_EQ(f.s->sent, 4800 - 960);
    f.at(1s);
    f.s->tick();
    EXPECT_EQ(f.s->sent, 48000 - 960);
    auto got = f.drain();
    for (const auto& c : got) {
        EXPECT_LE(c.size(), 4800u * 8);
        EXPECT_EQ(c.buf, f.s->zeros);  // silence is the one shared buffer
    }
    EXPECT_EQ(frames(got), 48000 - 960);
}

// tickDue is the first instant at which a tick adds silence: just before it a tick does nothing.
TEST(PacedStream, TickDueIsWhenATickFirstActs) {
    for (std::int64_t pushed : {0, 480, 4800, 48000}) {
        SCOPED_TRACE(pushed);
        pacedFixture f;
        if (pushed) {
            f.at(std::chrono::microseconds(pushed * 1'000'000 / 48000));
            f.s->push(framesChunk(pushed));
            ASSERT_EQ(f.s->sent, pushed);
        }
        const Clock::time_point due = f.s->tickDue();
        f.t = due - 21us;  // one sample frame earlier
        f.s->tick();
        EXPECT_EQ(f.s->sent, pushed);
        f.t = due;
        f.s->tick();
        EXPECT_GT(f.s->sent, pushed);
    }
}

TEST(PacedStream, PushAfterSilentSecondPadsInFront) {
    pacedFixture f;
    f.at(1s);
    f.s->push(framesChunk(480));
    auto got = f.drain();
    ASSERT_GE(got.size(), 2u);
    const std::int64_t pad = 48000 - 480 - 960;
    for (std::size_t i = 0; i + 1 < got.size(); ++i) {
        EXPECT_LE(got[i].size(), 4800u * 8);
        EXPECT_EQ(got[i].buf, f.s->zeros);
    }
    EXPECT_EQ(frames(got) - 480, pad);
    EXPECT_EQ(got.back().size(), 480u * 8);
    EXPECT_EQ(f.s->sent, 48000 - 960);
}

TEST(PacedStream, PushWithinFortyMillisecondsIsNotPadded) {
    pacedFixture f;
    f.at(40ms);
    f.s->push(framesChunk(1));  // 1919 behind with the chunk: no silence
    EXPECT_EQ(f.s->sent, 1);
}

TEST(PacedStream, PushAheadCutsTheFront) {
    pacedFixture f;
    f.s->push(framesChunk(4800));  // would be 100 ms ahead
    auto got = f.drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), 1440u * 8);
    float first = 0;
    std::memcpy(&first, got[0].data(), 4);
    EXPECT_EQ(first, 3360.0f);
    EXPECT_EQ(f.s->sent, 1440);
}

TEST(PacedStream, ChunkBeyondTheLimitIsDroppedWhole) {
    pacedFixture f;
    f.s->push(framesChunk(3600));  // 75 ms ahead: kept
    EXPECT_EQ(f.s->sent, 3600);
    f.s->push(framesChunk(480));  // d = 4080 - 1440 >= 480
    EXPECT_EQ(f.s->sent, 3600);
    EXPECT_EQ(f.s->dropped, 0);
    EXPECT_EQ(f.drain().size(), 1u);
}

TEST(PacedStream, FullQueueStopsSilenceAtTheFirstRefusal) {
    pacedFixture f;
    for (std::size_t i = 0; i < kChunkQueueSize; ++i) ASSERT_TRUE(f.s->ch->trySend(framesChunk(1)));
    {
        std::lock_guard lock(f.s->mu);
        f.s->silence(10000);
    }
    EXPECT_EQ(f.s->dropped, 1);
    EXPECT_EQ(f.s->sent, 0);
}

TEST(PacedStream, FullQueueDropsAPushAndTheDeficitIsMadeUpLater) {
    pacedFixture f;
    for (std::size_t i = 0; i < kChunkQueueSize; ++i) ASSERT_TRUE(f.s->ch->trySend(framesChunk(1)));
    f.s->push(framesChunk(480));
    EXPECT_EQ(f.s->dropped, 1);
    EXPECT_EQ(f.s->sent, 0);
    f.drain();
    f.at(200ms);
    f.s->tick();
    EXPECT_EQ(f.s->sent, 9600 - 960);
}

TEST(PacedStream, ClosedStreamDeliversNothing) {
    pacedFixture f;
    f.s->push(framesChunk(10));
    f.s->close();
    f.s->close();
    f.at(1s);
    f.s->push(framesChunk(480));
    f.s->tick();
    EXPECT_EQ(f.s->sent, 10);
    EXPECT_EQ(f.s->dropped, 0);
    auto first = f.s->ch->receive();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 80u);
    EXPECT_FALSE(f.s->ch->receive());
}

// A source whose clock runs 300 ppm fast or slow, delivering every 20 ms (a little early or late),
// for three hours: after the first seconds the stream stays within 10 ms of the clock, and it is
// changed by one sample frame at a time, never by silence or a cut.
TEST(PacedStream, FollowsASourceClockThatRunsFastOrSlow) {
    for (const double ppm : {300.0, -300.0}) {
        pacedFixture f;
        const std::int64_t R = 48000;
        const auto step = 20ms;
        const std::int64_t pushes = 3 * 3600 * 1000 / 20;
        double owed = 0;           // the source's frames not yet delivered
        std::uint32_t made = 0;    // the source's frames so far: each frame carries its number
        std::uint32_t last = 0;    // the last frame number seen in the stream
        bool seen = false;
        double worst = 0;
        std::int64_t jumps = 0, silent = 0;
        for (std::int64_t i = 1; i <= pushes; ++i) {
            // Delivered up to 3 ms early or late, in a fixed pattern.
            const auto jitter = std::chrono::milliseconds((i * 5) % 7 - 3);
            f.at(step * i + jitter);
            owed += static_cast<double>(R) * 0.020 * (1 + ppm * 1e-6);
            const auto n = static_cast<std::int64_t>(owed);
            owed -= static_cast<double>(n);
            std::vector<std::uint8_t> b(static_cast<std::size_t>(n) * 8);
            for (std::int64_t k = 0; k < n; ++k, ++made) std::memcpy(b.data() + k * 8, &made, 4);
            f.s->push(makeChunk(std::move(b)));
            if (f.t - f.s->start > 5s) {
                std::lock_guard lock(f.s->mu);
                const double off = static_cast<double>(f.s->sent - f.s->expected()) * 1000 / R;
                worst = std::max(worst, std::abs(off));
            }
            for (auto c = f.s->ch->tryReceive(); c; c = f.s->ch->tryReceive()) {
                if (c->buf == f.s->zeros) {
                    ++silent;
                    continue;
                }
                for (std::size_t at = 0; at < c->size(); at += 8) {
                    std::uint32_t v = 0;
                    std::memcpy(&v, c->data() + at, 4);
                    // Repeated (0), next (1) or one dropped (2).
                    if (seen && (v < last || v - last > 2)) ++jumps;
                    last = v;
                    seen = true;
                }
            }
        }
        EXPECT_LE(worst, 10.0) << ppm;
        EXPECT_EQ(jumps, 0) << ppm;
        EXPECT_EQ(silent, 0) << ppm;
        EXPECT_EQ(f.s->dropped, 0) << ppm;
        // About 300 ppm of the frames were stepped: 3.24 s of them over three hours.
        EXPECT_NEAR(static_cast<double>(f.s->stepped), -ppm * 1e-6 * R * 3 * 3600, R * 0.05) << ppm;
    }
}

TEST(PacedStream, ExpectedTruncates) {
    pacedFixture f;
    f.at(std::chrono::nanoseconds(20'833));  // 0.99998 frames
    std::lock_guard lock(f.s->mu);
    EXPECT_EQ(f.s->expected(), 0);
    f.at(std::chrono::seconds(3600) + std::chrono::nanoseconds(20'834));
    EXPECT_EQ(f.s->expected(), 3600LL * 48000 + 1);
}

TEST(BeepSound, Waveform) {
    BeepOptions o;
    EXPECT_NEAR(BeepSound::sampleAt(o, 0.0), 0.0, 1e-6);
    // Inside a beep the level reaches the beep's, outside only the tone's.
    float peakIn = 0, peakOut = 0;
    for (int i = 0; i < 4800; ++i) {
        peakIn = std::max(peakIn, std::abs(BeepSound::sampleAt(o, 4.0 + i / 48000.0)));
        peakOut = std::max(peakOut, std::abs(BeepSound::sampleAt(o, 4.5 + i / 48000.0)));
    }
    EXPECT_GT(peakIn, 0.5f);
    EXPECT_LT(peakOut, 0.051f);
    EXPECT_GT(std::abs(BeepSound::sampleAt(o, -2.0 + 0.00025)), 0.2f);  // before the origin too
}

TEST(BeepSound, DeliversPacedPcmUntilClosed) {
    BeepSound a(BeepOptions{});
    EXPECT_EQ(a.Desc(), "audio.beep");
    EXPECT_EQ(a.Format().Rate, 48000);
    EXPECT_EQ(a.Format().FrameBytes(), 8);
    auto data = a.Data();
    std::this_thread::sleep_for(300ms);
    auto elapsed = Clock::now() - a.Start();
    std::int64_t n = 0;
    bool beep = false;
    while (auto c = data->tryReceive()) {
        for (std::size_t i = 0; i + 4 <= c->size(); i += 8) {
            float v = 0;
            std::memcpy(&v, c->data() + i, 4);
            if (std::abs(v) > 0.3f) beep = true;
        }
        n += static_cast<std::int64_t>(c->size()) / 8;
    }
    double expected = std::chrono::duration<double>(elapsed).count() * 48000;
    EXPECT_GT(n, expected - 48000 * 0.1);
    EXPECT_LT(n, expected + 48000 * 0.1);
    EXPECT_TRUE(beep);  // the first 100 ms are a beep
    a.Close();
    // Closing ends the feed: the queue drains and then reports its end (not the guard's time-out).
    std::stop_source guard;
    std::jthread timer([&](std::stop_token st) {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        cv.wait_for(lock, st, 10s, [] { return false; });
        if (!st.stop_requested()) guard.request_stop();
    });
    while (data->receive(guard.get_token())) {
    }
    EXPECT_FALSE(guard.stop_requested());
}

// The game's sound through an opener the test plays: pieces of a value, lost after some reads.
struct fakeSession : platform::ProcessSound {
    float value = 0;
    int lostAfter = 1 << 30;
    bool found = true;
    int reads = 0;
    bool Read(const std::function<void(std::vector<std::uint8_t>)>& sink) override {
        std::this_thread::sleep_for(10ms);
        if (++reads > lostAfter) return false;
        if (!found) return true;
        std::vector<std::uint8_t> pcm(480 * 8);
        for (std::size_t i = 0; i < pcm.size(); i += 4) std::memcpy(pcm.data() + i, &value, 4);
        sink(std::move(pcm));
        return true;
    }
    bool Found() const override { return found; }
};

// A capture that is lost is opened again every second, with silence meanwhile and the timing kept;
// whether the game's stream is found follows the session in use.
TEST(GameSound, ALostCaptureIsOpenedAgain) {
    std::atomic<int> opens{0};
    std::atomic<std::uint32_t> askedFor{0};
    auto open = [&](std::uint32_t pid) {
        askedFor = pid;
        platform::OpenedSound o;
        auto s = std::make_unique<fakeSession>();
        switch (++opens) {
            case 1: s->value = 0.5f, s->lostAfter = 20; break;  // lost after about 0.2 s
            case 2: return o;                                    // cannot open now
            case 3: s->found = false, s->lostAfter = 30; break;  // open, but the game plays nothing
            default: s->value = 0.25f; break;
        }
        o.sound = std::move(s);
        return o;
    };
    auto feed = StartGameSoundWith(4242, open);
    ASSERT_TRUE(feed.ok()) << feed.error().message;
    EXPECT_EQ(askedFor, 4242u);
    EXPECT_EQ((*feed)->Desc(), "audio.game");
    auto data = (*feed)->Data();
    std::int64_t frames = 0;
    std::set<float> values;
    std::vector<bool> foundSeen;
    const auto limit = Clock::now() + 20s;
    while (Clock::now() < limit && (opens < 4 || !values.count(0.25f))) {
        foundSeen.push_back((*feed)->SourceFound());
        while (auto c = data->tryReceive()) {
            for (std::size_t i = 0; i + 4 <= c->size(); i += 8) {
                float v = 0;
                std::memcpy(&v, c->data() + i, 4);
                values.insert(v);
            }
            frames += static_cast<std::int64_t>(c->size()) / 8;
        }
        std::this_thread::sleep_for(20ms);
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - (*feed)->Start()).count();
    EXPECT_EQ(opens, 4);
    EXPECT_EQ(values, (std::set<float>{0.0f, 0.25f, 0.5f}));
    EXPECT_TRUE((*feed)->SourceFound());
    EXPECT_NE(std::find(foundSeen.begin(), foundSeen.end(), false), foundSeen.end());
    // Paced throughout: the gaps were filled with silence.
    EXPECT_NEAR(static_cast<double>(frames) / 48000, elapsed, 0.15);
    (*feed)->Close();
}

}  // namespace
}  // namespace pelorin::capture
