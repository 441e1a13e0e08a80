// The game's own sound on Linux against a private PulseAudio server: only the game's stream is
// recorded, the game is found through its children and its process group, a stream that goes
// away and comes back keeps the feed's timing, the start errors, and the sound-input list.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#include "base/text.hpp"
#include "capture/card.hpp"
#include "capture/game_sound.hpp"
#include "i18n/i18n.hpp"
#include "capture/tools.hpp"
#include "platform/pulse.hpp"
#include "support/pulse.hpp"

namespace pelorin::capture {
namespace {

using namespace std::chrono_literals;
using test::Child;
using test::PulseServer;

constexpr double kGameHz = 440, kOtherHz = 1000;
constexpr double kRate = 48000;

// What was read from a feed: channel 0 of every frame, and how far the feed was from the clock
// (seconds behind; negative: ahead) each time its queue had been emptied.
struct Taken {
    std::vector<float> left;
    std::int64_t frames = 0;
    std::vector<double> lag;
};

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void keep(Taken& t, const Chunk& c) {
    const auto* f = reinterpret_cast<const float*>(c.data());
    for (std::size_t i = 0; i + 1 < c.size() / 4; i += 2) t.left.push_back(f[i]);
    t.frames += static_cast<std::int64_t>(c.size() / 8);
}

// Reads the feed until `until` seconds after its start.
void take(SoundFeed& feed, Taken& t, double until) {
    auto q = feed.Data();
    while (since(feed.Start()) < until) {
        auto c = q->receiveFor(50ms);
        if (!c) continue;
        do keep(t, *c);
        while ((c = q->tryReceive()));
        t.lag.push_back(since(feed.Start()) - static_cast<double>(t.frames) / kRate);
    }
}

// Reads what a closed feed still holds.
void takeRest(SoundFeed& feed, Taken& t) {
    while (auto c = feed.Data()->receiveFor(1s)) keep(t, *c);
}

// The amplitude of a tone in [from, to) seconds of the feed, through a Hann-windowed DFT.
double level(const std::vector<float>& x, double hz, double from, double to) {
    auto a = static_cast<std::size_t>(from * kRate);
    auto b = std::min(x.size(), static_cast<std::size_t>(to * kRate));
    if (b <= a + 1) return -1;
    const std::size_t n = b - a;
    std::complex<double> acc;
    double wsum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        double w = 0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(i) / static_cast<double>(n - 1));
        double ph = -2 * M_PI * hz * static_cast<double>(a + i) / kRate;
        acc += static_cast<double>(x[a + i]) * w * std::complex<double>(std::cos(ph), std::sin(ph));
        wsum += w;
    }
    return 2 * std::abs(acc) / wsum;
}

// The median level of a tone over 200 ms windows in [from, to): the pacing may drop or add a few
// samples, which turns the phase and clicks across the spectrum in the window around it.
double typical(const std::vector<float>& x, double hz, double from, double to) {
    std::vector<double> levels;
    for (double t = from; t + 0.2 <= to + 1e-9; t += 0.1) levels.push_back(level(x, hz, t, t + 0.2));
    if (levels.empty()) return -1;
    std::nth_element(levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(levels.size() / 2), levels.end());
    return levels[levels.size() / 2];
}

double peak(const std::vector<float>& x, double from, double to) {
    auto a = static_cast<std::size_t>(from * kRate);
    auto b = std::min(x.size(), static_cast<std::size_t>(to * kRate));
    float m = 0;
    for (std::size_t i = a; i < b; ++i) m = std::max(m, std::fabs(x[i]));
    return m;
}

std::string joined(const std::vector<std::string>& args) {
    std::string s;
    for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
    return s;
}

class Pulse : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new PulseServer;
        if (!server_->ok()) return;
        test::writeTone(server_->dir() / "game.raw", kGameHz, 0.3, 20);
        test::writeTone(server_->dir() / "other.raw", kOtherHz, 0.5, 20);
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(server_->ok()) << server_->error(); }

    static std::filesystem::path tone(const char* name) { return server_->dir() / name; }

    static inline PulseServer* server_ = nullptr;
};

// How the process that plays the game's sound relates to the process id the capture is given;
// SelfBesideGroup: the game is in the other app's process group, and the game's own stream wins.
enum class Relation { Self, Child, GroupMember, SelfBesideGroup };

class PulseGame : public Pulse, public ::testing::WithParamInterface<Relation> {};

TEST_P(PulseGame, RecordsTheGameAloneWhileAnotherAppPlays) {
    Child leader, game, other;
    pid_t pid = 0;
    switch (GetParam()) {
        case Relation::Self:
            game = Child(test::playerArgs(tone("game.raw")), {});
            pid = game.pid();
            break;
        case Relation::Child:
            leader = Child({"sh", "-c", joined(test::playerArgs(tone("game.raw"))) + "; true"}, {});
            pid = leader.pid();
            break;
        case Relation::GroupMember: {
            leader = Child({"sleep", "60"}, {});
            Child::Options o;
            o.group = leader.pid();
            game = Child(test::playerArgs(tone("game.raw")), o);
            pid = leader.pid();
            break;
        }
        case Relation::SelfBesideGroup: {
            // The other app leads the group and plays first, so its stream is the older one.
            other = Child(test::playerArgs(tone("other.raw")), {});
            ASSERT_TRUE(server_->waitForStreams(2));  // the silent one and this
            Child::Options o;
            o.group = other.pid();
            game = Child(test::playerArgs(tone("game.raw")), o);
            pid = game.pid();
            break;
        }
    }
    if (!other) other = Child(test::playerArgs(tone("other.raw")), {});
    ASSERT_TRUE(other && pid > 0);

    auto feed = StartGameSound(static_cast<std::uint32_t>(pid));
    ASSERT_TRUE(feed) << feed.error().message;
    Taken t;
    take(**feed, t, 3.0);
    (*feed)->Close();

    EXPECT_GT(typical(t.left, kGameHz, 1.5, 3.0), 0.2);
    EXPECT_LT(typical(t.left, kOtherHz, 1.5, 3.0), 1e-3);
}

INSTANTIATE_TEST_SUITE_P(, PulseGame,
                         ::testing::Values(Relation::Self, Relation::Child, Relation::GroupMember,
                                           Relation::SelfBesideGroup),
                         [](const auto& info) {
                             switch (info.param) {
                                 case Relation::Self: return "Self";
                                 case Relation::Child: return "Child";
                                 case Relation::GroupMember: return "GroupMember";
                                 default: return "SelfBesideGroup";
                             }
                         });

// The game starts its sound after the capture opened, stops it and starts it again: silence in
// between, its sound again afterwards, and the feed stays with the clock throughout.
TEST_F(Pulse, StreamThatGoesAndComesBackKeepsTheTiming) {
    const std::string play = joined(test::playerArgs(tone("game.raw")));
    Child parent({"sh", "-c", "sleep 1; while :; do " + play + "; sleep 1.5; done"}, {});
    ASSERT_TRUE(parent);

    auto feed = StartGameSound(static_cast<std::uint32_t>(parent.pid()));
    ASSERT_TRUE(feed) << feed.error().message;
    Taken t;
    take(**feed, t, 3.0);
    auto players = test::childrenNamed(parent.pid(), "pacat");
    ASSERT_EQ(players.size(), 1u);
    ::kill(players[0], SIGKILL);
    const double gone = since((*feed)->Start());
    take(**feed, t, 7.0);
    const auto closedAt = Clock::now();
    (*feed)->Close();
    const double total = std::chrono::duration<double>(closedAt - (*feed)->Start()).count();
    takeRest(**feed, t);
    t.lag.push_back(total - static_cast<double>(t.frames) / kRate);

    EXPECT_GT(typical(t.left, kGameHz, 2.0, 2.9), 0.2);
    EXPECT_LT(peak(t.left, gone + 0.3, gone + 1.3), 1e-4);
    EXPECT_GT(typical(t.left, kGameHz, 6.0, 6.9), 0.2);
    for (double lag : t.lag) EXPECT_LT(std::fabs(lag), 0.25);
    EXPECT_LT(std::fabs(t.lag.back()), 0.15) << "frames " << t.frames << " for " << total << " s";
}

// Until the game plays, no stream of it is found (the page and the log say so after a while); once
// it plays, its stream is.
TEST_F(Pulse, TheGamesStreamIsFoundOnceItPlays) {
    const std::string play = joined(test::playerArgs(tone("game.raw")));
    Child parent({"sh", "-c", "sleep 4; while :; do " + play + "; done"}, {});
    ASSERT_TRUE(parent);
    auto feed = StartGameSound(static_cast<std::uint32_t>(parent.pid()));
    ASSERT_TRUE(feed) << feed.error().message;
    EXPECT_FALSE((*feed)->SourceFound());
    const auto limit = Clock::now() + 30s;
    while (!(*feed)->SourceFound() && Clock::now() < limit) {
        while ((*feed)->Data()->tryReceive()) {
        }
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE((*feed)->SourceFound());
    (*feed)->Close();
}

// A unix socket that takes connections and never answers.
struct SilentServer {
    explicit SilentServer(const std::filesystem::path& path) {
        fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~SilentServer() {
        if (fd >= 0) ::close(fd);
    }
    int fd = -1;
};

TEST_F(Pulse, StartErrors) {
    SilentServer silent(server_->dir() / "silent");
    ASSERT_GE(silent.fd, 0);
    // A process id that no process has any more.
    Child ended({"true"}, {});
    const auto gone = static_cast<std::uint32_t>(ended.pid());
    while (!ended.ended()) std::this_thread::sleep_for(10ms);

    struct Case {
        const char* what;
        std::uint32_t pid;
        std::string server;  // empty: the private server
        const char* key;
    };
    const auto self = static_cast<std::uint32_t>(::getpid());
    const Case cases[] = {
        {"no game", 0, "", "audio.noGame"},
        {"the game has ended", gone, "", "audio.openGame"},
        {"no server", self, "unix:" + (server_->dir() / "missing").string(), "audio.noServer"},
        {"a server that never answers", self, "unix:" + (server_->dir() / "silent").string(), "audio.noServer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.server.empty()) ::setenv("PULSE_SERVER", c.server.c_str(), 1);
        const auto begin = Clock::now();
        auto feed = StartGameSound(c.pid);
        const double took = since(begin);
        std::optional<base::Result<std::vector<platform::MediaDevice>>> inputs;
        if (c.server.ends_with("missing")) inputs = platform::pulseSoundInputs();
        ::setenv("PULSE_SERVER", server_->server().c_str(), 1);
        if (inputs) {
            ASSERT_FALSE(*inputs);
            EXPECT_EQ(inputs->error().message, "no sound server (PulseAudio or PipeWire) answered");
        }
        ASSERT_FALSE(feed);
        EXPECT_EQ(feed.error().message, i18n::T(c.key));
        EXPECT_EQ(feed.error().is(base::ErrorKind::NotFound), c.pid == 0);
        EXPECT_LT(took, 10.0);
    }
}

TEST_F(Pulse, SoundInputsListSourcesButNotMonitors) {
    auto module = server_->pactl({"load-module", "module-null-source", "source_name=pl_mic",
                                  "description=PelorinMic"});
    ASSERT_TRUE(module);
    auto inputs = platform::pulseSoundInputs();
    server_->pactl({"unload-module", std::string(base::trim(*module))});
    ASSERT_TRUE(inputs) << inputs.error().message;
    bool mic = false;
    for (const auto& d : *inputs) {
        EXPECT_NE(d.id, std::string(PulseServer::kSink) + ".monitor");
        mic = mic || (d.id == "pl_mic" && d.name == "PelorinMic");
    }
    EXPECT_TRUE(mic);
}

// A card's sound is a PulseAudio source read by ffmpeg: here a source that carries what the sink
// plays, while a tone plays on it.
TEST_F(Pulse, CardSoundThroughFfmpeg) {
    PL_NEED_FFMPEG(ffmpeg, ffprobe);
    auto module = server_->pactl({"load-module", "module-remap-source", "source_name=pl_card",
                                  "master=" + std::string(PulseServer::kSink) + ".monitor"});
    ASSERT_TRUE(module);
    Child player(test::playerArgs(tone("game.raw")), {});
    auto feed = StartCardSound(ffmpeg, "pl_card");
    Taken t;
    if (feed) {
        take(**feed, t, 3.0);
        (*feed)->Close();
    }
    server_->pactl({"unload-module", std::string(base::trim(*module))});
    ASSERT_TRUE(feed) << feed.error().message;
    EXPECT_GT(typical(t.left, kGameHz, 1.5, 3.0), 0.2);
}

}  // namespace
}  // namespace pelorin::capture
