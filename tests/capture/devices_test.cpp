// Capture cards: parsing ffmpeg's DirectShow list, listing the devices, and a card's sound as a
// paced feed, against a stand-in ffmpeg (this program under the name ffmpeg) whose device id
// chooses what it does.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "capture/card.hpp"
#include "capture/tools.hpp"
#include "media/ffmpeg.hpp"
#include "platform/files.hpp"
#include "support/temp_dir.hpp"

using namespace pelorin;
using namespace std::chrono_literals;
using capture::Device;
using Clock = std::chrono::steady_clock;

namespace {

// The stand-in ffmpeg. "-list_devices": the newer DirectShow list. Otherwise a sound device named
// by its input: "tone" plays 0.5 until killed, "brief" plays 0.3 s and ends, "silent" delivers
// nothing, "broken" cannot be opened. Arguments that are not the card-sound form end it at once.
int standIn(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    auto has = [&](std::vector<std::string> run) {
        return std::search(args.begin(), args.end(), run.begin(), run.end()) != args.end();
    };
    if (has({"-list_devices", "true", "-f", "dshow", "-i", "dummy"})) {
        std::fprintf(stderr,
                     "[dshow @ 000002a1] \"HD Capture\" (video)\n"
                     "[dshow @ 000002a1]   Alternative name \"@device_pnp_\\\\?\\usb#vid\"\n"
                     "[dshow @ 000002a1] \"Line In (HD Capture)\" (audio)\n"
                     "dummy: Immediate exit requested\n");
        return 1;
    }
    auto in = std::find(args.begin(), args.end(), "-i");
    if (in == args.end() || in + 1 == args.end()) return 2;
    std::string id = *(in + 1);
#ifdef _WIN32
    if (!has({"-f", "dshow", "-audio_buffer_size", "50", "-i"}) || !id.starts_with("audio=")) return 2;
    id = id.substr(6);
#else
    if (!has({"-f", "pulse"})) return 2;
#endif
    if (!has({"-vn", "-f", "f32le", "-ar", "48000", "-ac", "2", "pipe:1"})) return 2;
    if (id == "broken") {
        std::fprintf(stderr, "Could not open audio device %s\n", id.c_str());
        return 1;
    }
    if (id == "silent") {
        std::this_thread::sleep_for(120s);
        return 0;
    }
    // 10 ms of 0.5 (bytes 00 00 00 3f: no line ends to translate).
    std::vector<float> chunk(480 * 2, 0.5f);
    auto next = Clock::now();
    for (int i = 0; id != "brief" || i < 30; ++i) {
        if (std::fwrite(chunk.data(), sizeof(float), chunk.size(), stdout) != chunk.size() || std::fflush(stdout) != 0)
            return 1;
        next += 10ms;
        std::this_thread::sleep_until(next);
    }
    return 0;
}

const std::filesystem::path& standInPath() {
    static test::TempDir dir;
    static std::filesystem::path p = [] {
        auto to = dir / std::string(media::kFFmpegName);
        std::filesystem::copy_file(*platform::executablePath(), to, std::filesystem::copy_options::overwrite_existing);
        return to;
    }();
    return p;
}

// What a feed delivered, read for a while.
struct Heard {
    double tone = 0;     // seconds of 0.5
    double silence = 0;  // seconds of zeros
    double silenceAfterTone = 0;
};

// Reads until until() holds or the time is over.
template <class F>
Heard listen(capture::SoundFeed& a, std::chrono::seconds limit, F until) {
    Heard h;
    auto end = Clock::now() + limit;
    auto q = a.Data();
    while (Clock::now() < end && !until(h)) {
        auto c = q->receiveFor(100ms);
        if (!c) continue;
        if (c->size() == 0) continue;
        for (std::size_t off = 0; off + 8 <= c->size(); off += 8) {
            float v;
            std::memcpy(&v, c->data() + off, sizeof v);
            if (v == 0.5f) {
                h.tone += 1.0 / 48000;
            } else if (v == 0.0f) {
                h.silence += 1.0 / 48000;
                if (h.tone > 0) h.silenceAfterTone += 1.0 / 48000;
            }
        }
    }
    return h;
}

}  // namespace

TEST(Devices, ParseOlderForm) {
    const char* listing =
        "ffmpeg version 4.4\r\n"
        "[dshow @ 000001d2] DirectShow video devices (some may be both video and audio devices)\r\n"
        "[dshow @ 000001d2]  \"HD Capture\"\r\n"
        "[dshow @ 000001d2]     Alternative name \"@device_pnp_usb\"\r\n"
        "[dshow @ 000001d2] DirectShow audio devices\r\n"
        "[dshow @ 000001d2]  \"Line In (HD Capture)\"\r\n"
        "[dshow @ 000001d2]  \"HD Capture\"\r\n"
        "dummy: Immediate exit requested\r\n";
    std::vector<Device> got = capture::ParseDevices(listing);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].Name, "HD Capture");
    EXPECT_TRUE(got[0].Video);
    EXPECT_TRUE(got[0].Audio);  // listed in both sections
    EXPECT_EQ(got[1].Name, "Line In (HD Capture)");
    EXPECT_FALSE(got[1].Video);
    EXPECT_TRUE(got[1].Audio);
    EXPECT_EQ(got[1].VideoId, "Line In (HD Capture)");
    EXPECT_EQ(got[1].AudioId, "Line In (HD Capture)");
}

TEST(Devices, ParseNewerFormAndEdges) {
    struct Case {
        const char* name;
        const char* listing;
        std::vector<std::tuple<std::string, bool, bool>> want;
    } cases[] = {
        {"kind per line, merged by name",
         "[dshow @ 0a] \"HD Capture\" (video)\n[dshow @ 0a]   Alternative name \"@device\"\n"
         "[dshow @ 0a] \"Mic\" (audio)\n[dshow @ 0a] \"HD Capture\" (audio)\n",
         {{"HD Capture", true, true}, {"Mic", false, true}}},
        {"none is no device", "[dshow @ 0a] \"Virtual\" (none)\n[dshow @ 0a] \"Cam\" (video)\n", {{"Cam", true, false}}},
        {"no section yet, no kind", "[dshow @ 0a] \"Early\"\n[dshow @ 0a] DirectShow video devices\n[dshow @ 0a] \"Late\"\n",
         {{"Late", true, false}}},
        {"kind wins over the section", "[dshow @ 0a] DirectShow video devices\n[dshow @ 0a] \"Both\" (audio, video)\n",
         {{"Both", true, true}}},
        {"prefix without a blank, bare lines",
         "[dshow @ 0a]\"A\" (video)\n\"B\" (audio)\n  \"C\" (video)  \n[x] \"D\" (video) trailing\n",
         {{"A", true, false}, {"B", false, true}, {"C", true, false}}},
        {"nothing recognisable", "ffmpeg: unknown input format 'dshow'\n", {}},
        {"empty", "", {}},
    };
    for (const Case& c : cases) {
        std::vector<Device> got = capture::ParseDevices(c.listing);
        std::vector<std::tuple<std::string, bool, bool>> flat;
        for (const Device& d : got) flat.emplace_back(d.Name, d.Video, d.Audio);
        EXPECT_EQ(flat, c.want) << c.name;
    }
    // The "both" case: merged flags stay set.
    auto merged = capture::ParseDevices("\"X\" (video)\n\"X\" (audio)\n\"X\" (video)\n");
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_TRUE(merged[0].Video && merged[0].Audio);
}

#ifdef _WIN32
// The real ffmpeg's DirectShow list. Wine has no capture devices: the list is empty, not an error.
TEST(Devices, RealFfmpegList) {
    PL_NEED_FFMPEG(ffmpeg, ffprobe);
    base::Context ctx;
    auto start = Clock::now();
    auto got = capture::ListDevices(ctx, ffmpeg);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_LT(Clock::now() - start, 20s);
    if (std::getenv("WINEPREFIX")) {
        EXPECT_TRUE(got->empty()) << got->size() << " devices, the first " << (*got)[0].Name;
    }
}
#endif

TEST(Devices, ListingWithACancelledContextIsCancelled) {
    base::Context ctx;
    ctx.cancel();
    auto got = capture::ListDevices(ctx, standInPath());
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(base::ErrorKind::Cancelled)) << got.error().message;
}

TEST(Devices, List) {
    base::Context ctx;
    auto got = capture::ListDevices(ctx, standInPath());
    ASSERT_TRUE(got) << got.error().message;
#ifdef _WIN32
    // ffmpeg's list, whose exit status is not an error.
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0].Name, "HD Capture");
    EXPECT_TRUE((*got)[0].Video);
    EXPECT_EQ((*got)[0].VideoId, "HD Capture");
    EXPECT_EQ((*got)[1].Name, "Line In (HD Capture)");
    EXPECT_TRUE((*got)[1].Audio);
    EXPECT_EQ((*got)[1].AudioId, "Line In (HD Capture)");
    // A program that cannot be run is an error.
    EXPECT_FALSE(capture::ListDevices(ctx, standInPath().parent_path() / "missing.exe"));
#else
    // Whatever this machine has: video devices are opened by their path.
    for (const Device& d : *got) {
        if (d.Video) {
            EXPECT_TRUE(d.VideoId.starts_with("/dev/video")) << d.Name;
        }
        if (d.Audio) {
            EXPECT_FALSE(d.AudioId.empty()) << d.Name;
        }
    }
#endif
}

TEST(DeviceAudio, FirstChunkIsDelivered) {
    auto feed = capture::StartCardSound(standInPath(), "tone");
    ASSERT_TRUE(feed) << feed.error().message;
    auto& a = **feed;
    EXPECT_EQ(a.Desc(), "audio.card");
    EXPECT_EQ(a.Format().Rate, 48000);
    EXPECT_EQ(a.Format().Channels, 2);
    EXPECT_TRUE(a.Format().Float);
    Heard h = listen(a, 20s, [](const Heard& h) { return h.tone >= 0.3; });
    EXPECT_GE(h.tone, 0.3);
    a.Close();
}

TEST(DeviceAudio, SilentDeviceGivesAFeedAfterTheWait) {
    auto started = Clock::now();
    auto feed = capture::StartCardSound(standInPath(), "silent");
    ASSERT_TRUE(feed) << feed.error().message;
    EXPECT_GE(Clock::now() - started, 2900ms);
    Heard h = listen(**feed, 20s, [](const Heard& h) { return h.silence >= 0.5; });
    EXPECT_GE(h.silence, 0.5);
    EXPECT_EQ(h.tone, 0);
    (*feed)->Close();
}

TEST(DeviceAudio, DeviceThatEndsLeavesSilenceUntilClose) {
    auto feed = capture::StartCardSound(standInPath(), "brief");
    ASSERT_TRUE(feed) << feed.error().message;
    auto& a = **feed;
    Heard h = listen(a, 30s, [](const Heard& h) { return h.silenceAfterTone >= 1.5; });
    EXPECT_GT(h.tone, 0.1);
    EXPECT_GE(h.silenceAfterTone, 1.5);
    EXPECT_TRUE(a.Data()->trySend({}));  // still open: the feed goes on until closed
    a.Close();
    EXPECT_FALSE(a.Data()->trySend({}));
}

TEST(DeviceAudio, DeviceThatCannotOpenIsAnError) {
    auto feed = capture::StartCardSound(standInPath(), "broken");
    ASSERT_FALSE(feed);
    EXPECT_TRUE(feed.error().message.starts_with("ffmpeg: exit status 1 ")) << feed.error().message;
    EXPECT_NE(feed.error().message.find("Could not open audio device broken"), std::string::npos)
        << feed.error().message;

    auto missing = capture::StartCardSound(standInPath().parent_path() / "no-such-ffmpeg", "tone");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message.starts_with("ffmpeg: ")) << missing.error().message;
}

TEST(DeviceAudio, CloseTwiceAndFromTwoThreads) {
    auto feed = capture::StartCardSound(standInPath(), "tone");
    ASSERT_TRUE(feed) << feed.error().message;
    std::thread other([&] { (*feed)->Close(); });
    (*feed)->Close();
    other.join();
    (*feed)->Close();
    EXPECT_FALSE((*feed)->Data()->trySend({}));  // the stream is closed
}

int main(int argc, char** argv) {
    if (auto exe = platform::executablePath(); exe && exe->stem() == "ffmpeg") return standIn(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
