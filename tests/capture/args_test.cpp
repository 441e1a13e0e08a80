#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/paths.hpp"
#include "capture/segment_store.hpp"
#include "platform/tcp.hpp"

namespace pelorin::capture {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// The value that follows flag in args.
std::string after(const Args& args, const std::string& flag, int nth = 0) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == flag && nth-- == 0) return args[i + 1];
    }
    return "<none>";
}

bool contains(const Args& args, const Args& run) {
    return std::search(args.begin(), args.end(), run.begin(), run.end()) != args.end();
}

TEST(EncoderArgs, Table) {
    struct Case {
        std::string encoder;
        int height;
        Args expected;
    };
    const Case cases[] = {
        {"h264_nvenc", 720, {"-c:v", "h264_nvenc", "-preset", "p4", "-rc", "vbr", "-cq", "27", "-b:v", "0", "-maxrate", "6M", "-bufsize", "12M", "-forced-idr", "1"}},
        {"h264_nvenc", 1080, {"-c:v", "h264_nvenc", "-preset", "p4", "-rc", "vbr", "-cq", "26", "-b:v", "0", "-maxrate", "12M", "-bufsize", "24M", "-forced-idr", "1"}},
        {"h264_qsv", 360, {"-c:v", "h264_qsv", "-preset", "faster", "-global_quality", "28", "-maxrate", "2M", "-bufsize", "4M", "-forced_idr", "1"}},
        {"h264_amf", 1080, {"-c:v", "h264_amf", "-usage", "transcoding", "-quality", "balanced", "-rc", "qvbr", "-qvbr_quality_level", "25", "-maxrate", "12M", "-bufsize", "24M"}},
        {"libx264", 360, {"-c:v", "libx264", "-preset", "superfast", "-crf", "27", "-maxrate", "2M", "-bufsize", "4M", "-sc_threshold", "0"}},
        {"mpeg2video", 720, {"-c:v", "mpeg2video", "-q:v", "4"}},
        {"h264_other", 720, {"-c:v", "libx264", "-preset", "superfast", "-crf", "26", "-maxrate", "6M", "-bufsize", "12M", "-sc_threshold", "0"}},
        {"libx264", 1440, {"-c:v", "libx264", "-preset", "superfast", "-crf", "25", "-maxrate", "12M", "-bufsize", "24M", "-sc_threshold", "0"}},
    };
    for (const auto& c : cases) EXPECT_EQ(LiveEncoderArgs(c.encoder, c.height), c.expected) << c.encoder << c.height;
}

TEST(RunArgs, OutputSizeAndPixelFormat) {
    EXPECT_EQ(outputSize(1440), std::make_pair(1920, 1080));
    EXPECT_EQ(outputSize(1080), std::make_pair(1920, 1080));
    EXPECT_EQ(outputSize(1079), std::make_pair(1280, 720));
    EXPECT_EQ(outputSize(720), std::make_pair(1280, 720));
    EXPECT_EQ(outputSize(361), std::make_pair(1280, 720));
    EXPECT_EQ(outputSize(360), std::make_pair(640, 360));
    EXPECT_EQ(outputSize(1), std::make_pair(640, 360));
    EXPECT_EQ(outputSize(0), std::make_pair(1280, 720));
    EXPECT_EQ(outputSize(-4), std::make_pair(1280, 720));
    EXPECT_EQ(pixelFormat("libx264"), "yuv420p");
    EXPECT_EQ(pixelFormat("mpeg2video"), "yuv420p");
    EXPECT_EQ(pixelFormat("h264_nvenc"), "nv12");
    EXPECT_EQ(pixelFormat("h264_other"), "nv12");
}

TEST(RunArgs, TimeBases) {
    auto T0 = Clock::now();
    auto wall = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
    auto tb = timeBasesAt(T0, T0 + 12300ms, wall);
    EXPECT_NEAR(tb.now, 12.3, 1e-9);
    EXPECT_DOUBLE_EQ(tb.first, 12.0);
    EXPECT_DOUBLE_EQ(tb.shift, 12.0);
    EXPECT_NEAR(tb.t0Unix, 1'800'000'000 - 12.3, 1e-6);
    EXPECT_DOUBLE_EQ(timeBasesAt(T0, T0 + 12s, wall).first, 11.75);
    auto early = timeBasesAt(T0, T0 + 100ms, wall);
    EXPECT_DOUBLE_EQ(early.first, -0.25);
    EXPECT_DOUBLE_EQ(early.shift, 0.0);
    EXPECT_DOUBLE_EQ(timeBasesAt(T0, T0 + 3600s + 300ms, wall).shift, 3600.0);
}

TEST(RunArgs, FilterGraph) {
    timeBases tb{1'700'000'000.5, 3612.3, 3612.0, 3612.0};
    std::string g = filterGraph("[0:v]format=bgra", tb, 1280, 720, "nv12", false);
    EXPECT_EQ(g,
              "[0:v]format=bgra,setpts='st(1,time(0)-1700003612.500000-(PTS-STARTPTS)*TB);"
              "if(eq(N,0)+lt(ld(1),ld(0))*lt(N,300),st(0,ld(1)));(ld(0)+(PTS-STARTPTS)*TB)/TB',fps=60,split=2[r0][d0];"
              "[r0]scale=1280:720:out_color_matrix=bt709:out_range=tv,format=nv12[rec];"
              "[d0]fps=4:start_time=0.000:round=up,scale=1280:720,format=rgb24[det]");
    timeBases early{1'700'000'000, 0.1, -0.25, 0};
    EXPECT_NE(filterGraph("x", early, 640, 360, "yuv420p", false).find("fps=4:start_time=-0.250:round=up"), std::string::npos);
    std::string dbg = filterGraph("x", tb, 1280, 720, "nv12", true);
    auto at = dbg.find(");print(ld(1),16);if(");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(dbg.find(");print(", at + 1), std::string::npos);
    EXPECT_NE(dbg.find("(PTS-STARTPTS)*TB);print(ld(1),16);if(eq(N,0)"), std::string::npos);
}

TEST(RunArgs, PictureCommandLine) {
    SessionOpts o;
    o.Source.InputArgs = {"-f", "lavfi", "-i", "testsrc2"};
    o.Source.Graph = "[0:v]null";
    o.Encoder = "h264_nvenc";
    o.Height = 720;
    timeBases tb{1'700'000'000, 12.3, 12.0, 12.0};
    fs::path dir = fs::path("rec");
    Args a = pictureArgs("ffmpeg", dir, 1, o, tb, false);
    EXPECT_TRUE(contains(a, {"ffmpeg", "-hide_banner", "-loglevel", "warning", "-nostats", "-f", "lavfi", "-i", "testsrc2", "-filter_complex"}));
    EXPECT_NE(after(a, "-filter_complex").find("scale=1280:720:out_color_matrix=bt709:out_range=tv,format=nv12[rec]"), std::string::npos);
    EXPECT_TRUE(contains(a, {"-map", "[rec]", "-fps_mode", "passthrough", "-max_muxing_queue_size", "4096", "-c:v", "h264_nvenc"}));
    EXPECT_EQ(after(a, "-cq"), "27");
    EXPECT_TRUE(contains(a, {"-g", "30", "-bf", "0", "-force_key_frames", "expr:eq(mod(n,30),0)", "-colorspace", "bt709",
                             "-color_primaries", "bt709", "-color_trc", "bt709", "-f", "segment", "-segment_time", "2",
                             "-segment_format", "mpegts", "-segment_format_options", "output_ts_offset=12.000000",
                             "-segment_list", base::utf8(dir / "s001.csv"), "-segment_list_type", "csv",
                             "-reset_timestamps", "0", "-segment_time_delta", "0.01", base::utf8(dir / "s001_%06d.ts"),
                             "-map", "[det]", "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"}));
    EXPECT_EQ(a.back(), "pipe:1");

    o.Height = 360;
    o.Encoder = "libx264";
    a = pictureArgs("ffmpeg", dir, 12, o, tb, false);
    EXPECT_NE(after(a, "-filter_complex").find("scale=640:360:out_color_matrix=bt709:out_range=tv,format=yuv420p[rec]"), std::string::npos);
    EXPECT_EQ(after(a, "-crf"), "27");
    EXPECT_EQ(after(a, "-segment_list"), base::utf8(dir / "s012.csv"));
    o.Height = 0;
    o.Source.InputArgs.clear();
    a = pictureArgs("ffmpeg", dir, 1000, o, tb, false);
    EXPECT_EQ(a[5], "-filter_complex");
    EXPECT_NE(after(a, "-filter_complex").find("scale=1280:720"), std::string::npos);
    EXPECT_EQ(after(a, "-maxrate"), "6M");
    EXPECT_EQ(after(a, "-segment_list"), base::utf8(dir / "s1000.csv"));

    // An ffmpeg before 5.1 gets the older spelling of the same timing, for both outputs.
    o.FpsMode = false;
    a = pictureArgs("ffmpeg", dir, 1, o, tb, false);
    EXPECT_EQ(std::count(a.begin(), a.end(), "-fps_mode"), 0);
    EXPECT_TRUE(contains(a, {"-map", "[rec]", "-vsync", "passthrough"}));
    EXPECT_TRUE(contains(a, {"-map", "[det]", "-vsync", "passthrough", "-f", "rawvideo"}));
}

TEST(RunArgs, SoundCommandLine) {
    fs::path dir = fs::path("rec");
    Args a = soundArgs("ffmpeg", dir, 3, feedFormat, "127.0.0.1:5555", 734.4004, soundShift(734.4004));
    EXPECT_DOUBLE_EQ(soundShift(734.4004), 733.9);
    EXPECT_DOUBLE_EQ(soundShift(0.3), 0.0);
    EXPECT_DOUBLE_EQ(soundShift(-1), 0.0);
    Args want = {"ffmpeg", "-hide_banner", "-loglevel", "warning", "-nostats", "-thread_queue_size", "4096", "-f", "f32le",
                 "-ar", "48000", "-ac", "2", "-i", "tcp://127.0.0.1:5555", "-af", "asetpts=PTS+0.500400/TB", "-c:a", "aac",
                 "-b:a", "192k", "-f", "segment", "-segment_time", "2", "-segment_format", "mpegts",
                 "-segment_format_options", "output_ts_offset=733.900000", "-segment_list", base::utf8(dir / "a003.csv"),
                 "-segment_list_type", "csv", "-reset_timestamps", "0", "-segment_time_delta", "0.01",
                 base::utf8(dir / "a003_%06d.ts")};
    EXPECT_EQ(a, want);
    a = soundArgs("ffmpeg", dir, 3, SoundFormat{44100, 1, false}, "127.0.0.1:1", 0, 0);
    EXPECT_EQ(after(a, "-f"), "s16le");
    EXPECT_EQ(after(a, "-ar"), "44100");
    EXPECT_EQ(after(a, "-ac"), "1");
}

TEST(TailBuffer, KeepsTheEnd) {
    tailBuffer t;
    EXPECT_EQ(t.Tail(), "");
    EXPECT_EQ(t.Write("  \n"), 3u);
    EXPECT_EQ(t.Tail(), "");
    std::string big(10000, 'a');
    big += "END";
    EXPECT_EQ(t.Write(big), big.size());
    std::string tail = t.Tail();
    EXPECT_EQ(tail.size(), 600u);
    EXPECT_EQ(tail.substr(597), "END");
    t.Write("\n  last words \r\n");
    EXPECT_EQ(t.Tail().substr(600 - 10), "last words");
    tailBuffer s;
    s.Write("\t error: x \n");
    EXPECT_EQ(s.Tail(), "error: x");
}

TEST(TcpListener, AcceptTimesOutAndCloses) {
    auto l = platform::TcpListener::listen(0);
    ASSERT_TRUE(l.ok()) << l.error().message;
    EXPECT_GT((*l)->port(), 0);
    EXPECT_EQ((*l)->address(), "127.0.0.1:" + std::to_string((*l)->port()));
    auto t = Clock::now();
    EXPECT_FALSE((*l)->accept(100ms).ok());
    EXPECT_GE(Clock::now() - t, 90ms);
    std::thread closer([&] {
        std::this_thread::sleep_for(100ms);
        (*l)->close();
    });
    t = Clock::now();
    auto c = (*l)->accept(10s);
    closer.join();
    EXPECT_FALSE(c.ok());
    EXPECT_LT(Clock::now() - t, 5s);
}

}  // namespace
}  // namespace pelorin::capture
