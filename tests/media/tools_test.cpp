// Finding the tools, the capability caches and the encoder choice, with stand-in tools and with
// the real ffmpeg where there is one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "fake.hpp"
#include "i18n/i18n.hpp"
#include "media/ffmpeg.hpp"
#include "platform/files.hpp"
#include "platform/which.hpp"
#include "support/temp_dir.hpp"

using namespace pelorin;
using namespace std::chrono_literals;
using test::TempDir;

namespace {

std::filesystem::path ffmpegIn(const std::filesystem::path& dir) { return dir / std::string(media::kFFmpegName); }

}  // namespace

TEST(Parse, FiltersSkipTheHeaderAndLegend) {
    const char* out =
        "Filters:\n"
        "  T.. = Timeline support\n"
        "  .S. = Slice threading\n"
        "  ..C = Command support\n"
        "  A = Audio input/output\n"
        "  V = Video input/output\n"
        "  N = Dynamic number and/or type of input/output\n"
        "  | = Source or sink filter\n"
        " ... abench            A->A       Benchmark part of a filtergraph.\r\n"
        " TSC scale             V->V       Scale the input video size and/or convert the image format.\n"
        " ... gfxcapture        |->V       Capture a window or monitor.\n"
        " ... buffersink        V->|       Buffer video frames.";
    EXPECT_EQ(media::parseFilters(out), (std::vector<std::string>{"abench", "scale", "gfxcapture", "buffersink"}));
    EXPECT_TRUE(media::parseFilters("").empty());
}

TEST(Parse, InputDevicesOnlyDemuxers) {
    const char* out =
        "Devices:\n"
        " D. = Demuxing supported\n"
        " .E = Muxing supported\n"
        " --\n"
        " DE alsa            ALSA audio output\n"
        "  E caca            caca (color ASCII art) output device\n"
        " D  libcdio          \n"
        "  E sdl,sdl2        SDL2 output device\n"
        " DE video4linux2,v4l2 Video4Linux2 output device\n"
        " D  x11grab         X11 screen capture, using XCB\n";
    EXPECT_EQ(media::parseInputDevices(out),
              (std::vector<std::string>{"alsa", "libcdio", "video4linux2", "v4l2", "x11grab"}));
}

TEST(Parse, OptionsStartTheirLines) {
    const char* out =
        "Hybrid options:\n"
        "-vsync              set video sync method globally; deprecated, use -fps_mode\n"
        "-fps_mode           set framerate mode for matching video streams; overrides vsync\r\n"
        "    -fps_mode in the text of a description\n"
        "Advanced Video options:\n"
        "-\n";
    EXPECT_EQ(media::parseOptions(out), (std::vector<std::string>{"-vsync", "-fps_mode"}));
}

TEST(Find, FileExists) {
    TempDir dir;
    EXPECT_FALSE(platform::isProgramFile(dir / "missing"));
    std::filesystem::create_directories(ffmpegIn(dir.path()));
    EXPECT_FALSE(platform::isProgramFile(ffmpegIn(dir.path())));  // a folder named like the tool
    test::makeFakeTools(dir / "t", test::kCapable);
    EXPECT_TRUE(platform::isProgramFile(ffmpegIn(dir / "t")));
#ifndef _WIN32
    test::writeFile(dir / "plain", "x");
    EXPECT_FALSE(platform::isProgramFile(dir / "plain"));  // not executable
#endif
}

TEST(Find, NothingAnywhere) {
    TempDir dir;
    test::ScopedPath path({dir / "nowhere"});
    auto f = media::findFrom({}, dir / "data", std::nullopt);
    EXPECT_FALSE(f.tools);
    ASSERT_TRUE(f.error);
    EXPECT_EQ(f.error->message, i18n::T("ff.notFound"));
    EXPECT_FALSE(f.old);
}

TEST(Find, FoldersThatDoNotCount) {
    TempDir dir;
    auto data = dir / "data";
    test::ScopedPath path({dir / "nowhere"});
    // Only ffmpeg in the download folder; folders named like the tools in the data folder.
    test::makeFakeTools(data / "ffmpeg", test::kCapable);
    std::filesystem::remove(data / "ffmpeg" / std::string(media::kFFprobeName));
    std::filesystem::create_directories(ffmpegIn(data));
    std::filesystem::create_directories(data / std::string(media::kFFprobeName));
    auto f = media::findFrom({}, data, std::nullopt);
    EXPECT_FALSE(f.tools);
    EXPECT_TRUE(f.error);
    EXPECT_TRUE(test::fakeRuns(data / "ffmpeg").empty());
}

TEST(Find, OrderAndThePreferredBuild) {
    TempDir dir;
    auto data = dir / "data";
    test::ScopedPath path({dir / "nowhere"});
    test::makeFakeTools(data / "ffmpeg", test::kOld);
    test::makeFakeTools(dir / "program", test::kCapable);
    test::makeFakeTools(dir / "onpath", test::kCapable);

    // An old build in the download folder, a capable one beside the program: the program's.
    auto f = media::findFrom({}, data, dir / "program");
    ASSERT_TRUE(f.tools);
    EXPECT_FALSE(f.error);
    EXPECT_EQ(f.tools->FFmpeg, ffmpegIn(dir / "program"));
    EXPECT_EQ(f.tools->FFprobe, dir / "program" / std::string(media::kFFprobeName));

    // Only old builds: the first, with the "too old" error.
    f = media::findFrom({}, data, std::nullopt);
    ASSERT_TRUE(f.tools);
    EXPECT_TRUE(f.old);
    ASSERT_TRUE(f.error);
    EXPECT_EQ(f.error->message, i18n::T("ff.old"));
    EXPECT_EQ(f.tools->FFmpeg, ffmpegIn(data / "ffmpeg"));

    // PATH comes after every folder: with capable tools there too, the program's folder wins and
    // the tools on PATH are never asked; with only old builds everywhere, the first folder's.
    {
        test::ScopedPath onPath({dir / "onpath"});
        f = media::findFrom({}, data, dir / "program");
        ASSERT_TRUE(f.tools);
        EXPECT_EQ(f.tools->FFmpeg, ffmpegIn(dir / "program"));
        EXPECT_TRUE(test::fakeRuns(dir / "onpath").empty());
        test::makeFakeTools(dir / "oldonpath", test::kOld);
        test::ScopedPath oldOnPath({dir / "oldonpath"});
        f = media::findFrom({}, data, std::nullopt);
        ASSERT_TRUE(f.tools);
        EXPECT_TRUE(f.old);
        EXPECT_EQ(f.tools->FFmpeg, ffmpegIn(data / "ffmpeg"));
    }

    // PATH is the last candidate, looked up tool by tool.
    test::makeFakeTools(dir / "probeonly", test::kCapable);
    std::filesystem::remove(ffmpegIn(dir / "probeonly"));
    std::filesystem::remove(dir / "onpath" / std::string(media::kFFprobeName));
    test::ScopedPath path2({dir / "nowhere", dir / "onpath", dir / "probeonly"});
    f = media::findFrom({}, data, std::nullopt);
    ASSERT_TRUE(f.tools);
    EXPECT_FALSE(f.error);
    EXPECT_EQ(f.tools->FFmpeg, ffmpegIn(dir / "onpath"));
    EXPECT_EQ(f.tools->FFprobe, dir / "probeonly" / std::string(media::kFFprobeName));
}

TEST(Find, TheDownloadFolderComesFirst) {
    TempDir dir;
    auto data = dir / "data";
    test::ScopedPath path({dir / "nowhere"});
    test::makeFakeTools(data / "ffmpeg", test::kCapable);
    test::makeFakeTools(dir / "program", test::kCapable);
    auto f = media::findFrom({}, data, dir / "program");
    ASSERT_TRUE(f.tools);
    EXPECT_EQ(f.tools->FFmpeg, ffmpegIn(data / "ffmpeg"));
    EXPECT_TRUE(test::fakeRuns(dir / "program").empty());  // the first capable candidate ends the search
#ifdef _WIN32
    // The data folder itself comes next (on Linux the tool's name is taken by the download folder).
    std::filesystem::remove_all(data / "ffmpeg");
    test::makeFakeTools(data, test::kCapable);
    f = media::findFrom({}, data, dir / "program");
    ASSERT_TRUE(f.tools);
    EXPECT_EQ(f.tools->FFmpeg, ffmpegIn(data));
#endif
}

TEST(Tools, CapabilityListingsAreCached) {
    TempDir dir;
    test::makeFakeTools(dir.path(), test::kCapable);
    media::Tools t(ffmpegIn(dir.path()), "unused");
    EXPECT_TRUE(t.HasFilter("gfxcapture", {}));
    EXPECT_TRUE(t.HasFilter("ddagrab", {}));
    EXPECT_FALSE(t.HasFilter("Filters:", {}));
    EXPECT_FALSE(t.HasFilter("=", {}));
    EXPECT_TRUE(t.HasInputDevice("x11grab", {}));
    EXPECT_FALSE(t.HasInputDevice("sdl", {}));  // output only
    EXPECT_TRUE(t.CanCapture({}));
    EXPECT_EQ(test::fakeRuns(dir.path()), (std::vector<std::string>{"filters", "devices"}));

    // A copy keeps what its original learnt.
    media::Tools copy = t;
    EXPECT_TRUE(copy.HasFilter("scale", {}));
    EXPECT_EQ(test::fakeRuns(dir.path()).size(), 2u);
}

TEST(Tools, AFailedListingMeansNoCapability) {
    TempDir dir;
    test::makeFakeTools(dir.path(), std::string(test::kCapable) + "fail=1\n");
    media::Tools t(ffmpegIn(dir.path()), "unused");
    EXPECT_FALSE(t.HasFilter("gfxcapture", {}));
    EXPECT_FALSE(t.HasFilter("scale", {}));
    EXPECT_FALSE(t.CanCapture({}));
    auto runs = test::fakeRuns(dir.path());
#ifdef _WIN32
    EXPECT_EQ(runs, (std::vector<std::string>{"filters"}));
#else
    EXPECT_EQ(runs, (std::vector<std::string>{"filters", "devices"}));
#endif

    media::Tools missing(dir / "no-such-ffmpeg", "unused");
    EXPECT_FALSE(missing.HasFilter("scale", {}));
    EXPECT_FALSE(missing.CanCapture({}));
}

TEST(Tools, PickEncoderStopsAtTheFirstThatWorks) {
    TempDir dir;
    test::makeFakeTools(dir.path(), "encoders=h264_qsv,h264_amf,libx264\n");
    media::Tools t(ffmpegIn(dir.path()), "unused");
    base::Context ctx;
    EXPECT_EQ(t.PickEncoder(ctx), "h264_qsv");
    EXPECT_EQ(t.PickEncoder(ctx), "h264_qsv");
    EXPECT_EQ(t.encoder(), "h264_qsv");
    auto runs = test::fakeRuns(dir.path());
    const std::string rest = " -f null -";
    const std::string head = "enc -hide_banner -loglevel error -f lavfi -i color=c=black:s=320x180:r=30:d=0.5 -c:v ";
    EXPECT_EQ(runs, (std::vector<std::string>{head + "h264_nvenc" + rest, head + "h264_qsv" + rest}));
}

TEST(Tools, PickEncoderFallsBackToTheCpu) {
    TempDir dir;
    test::makeFakeTools(dir.path(), "encoders=\n");
    media::Tools t(ffmpegIn(dir.path()), "unused");
    EXPECT_EQ(t.PickEncoder({}), "libx264");
    EXPECT_EQ(test::fakeRuns(dir.path()).size(), 4u);
    EXPECT_EQ(t.PickEncoder({}), "libx264");
    EXPECT_EQ(test::fakeRuns(dir.path()).size(), 4u);

    // A chosen encoder is never tested again.
    media::Tools known(ffmpegIn(dir.path()), "unused", "h264_amf");
    EXPECT_EQ(known.PickEncoder({}), "h264_amf");
    EXPECT_EQ(test::fakeRuns(dir.path()).size(), 4u);

    // A cancelled test decides nothing.
    base::Context cancelled;
    cancelled.cancel();
    media::Tools later(ffmpegIn(dir.path()), "unused");
    EXPECT_EQ(later.PickEncoder(cancelled), "libx264");
    EXPECT_EQ(later.encoder(), "");
}

TEST(Tools, RunReportsTheExitStatusAndOutput) {
    TempDir dir;
    test::makeFakeTools(dir.path(), "encoders=libx264\n");
    auto ok = media::Tools::run({}, ffmpegIn(dir.path()), {"-c:v", "libx264"}, 20s);
    ASSERT_TRUE(ok) << ok.error().message;
    auto bad = media::Tools::run({}, ffmpegIn(dir.path()), {"-c:v", "h264_nvenc"}, 20s);
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message.find("Unknown encoder 'h264_nvenc'"), std::string::npos) << bad.error().message;
}

TEST(RealFFmpeg, FiltersDevicesAndEncoder) {
    auto ffmpeg = platform::findOnPath(media::kFFmpegName);
    auto ffprobe = platform::findOnPath(media::kFFprobeName);
    if (!ffmpeg || !ffprobe) GTEST_SKIP() << "no ffmpeg on PATH";
    media::Tools t(*ffmpeg, *ffprobe);
    EXPECT_TRUE(t.HasFilter("scale", {}));
    EXPECT_TRUE(t.HasFilter("setpts", {}));
    EXPECT_FALSE(t.HasFilter("Filters:", {}));
    EXPECT_FALSE(t.HasFilter("no_such_filter", {}));
    EXPECT_TRUE(t.HasInputDevice("lavfi", {}));
    EXPECT_TRUE(t.HasOption("-vsync", {}));
    EXPECT_FALSE(t.HasOption("-no_such_option", {}));
#ifndef _WIN32
    EXPECT_TRUE(t.CanCapture({}));  // Debian's ffmpeg has x11grab
    EXPECT_TRUE(t.HasOption("-fps_mode", {}));  // ffmpeg 5.1
#else
    EXPECT_FALSE(t.HasOption("-fps_mode", {}));  // the tests' Windows ffmpeg is 4.1
#endif
    // The choice is the first encoder in the order that this ffmpeg really encodes with: the chosen
    // one encodes, and every one before it fails.
    std::string chosen = t.PickEncoder({});
    auto encodes = [&](std::string_view enc) {
        return static_cast<bool>(media::Tools::run({}, *ffmpeg,
                                                   {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                                    "color=c=black:s=320x180:r=30:d=0.5", "-c:v", std::string(enc),
                                                    "-f", "null", "-"},
                                                   20s));
    };
    auto at = std::find(std::begin(media::kEncoders), std::end(media::kEncoders), chosen);
    ASSERT_NE(at, std::end(media::kEncoders)) << chosen;
    if (chosen != "libx264") {
        EXPECT_TRUE(encodes(chosen)) << chosen;  // libx264 is also the choice when nothing works
    }
    for (auto it = std::begin(media::kEncoders); it != at; ++it) EXPECT_FALSE(encodes(*it)) << *it;
    // Wine has no GPU: every GPU encoder fails, and libx264 is chosen because it encodes.
    if (std::getenv("WINEPREFIX")) {
        EXPECT_EQ(chosen, "libx264");
        EXPECT_TRUE(encodes("libx264"));
    }

    auto f = media::findFrom({}, std::filesystem::temp_directory_path() / "pelorin-no-such-data", std::nullopt);
    ASSERT_TRUE(f.tools);
    EXPECT_EQ(f.tools->FFmpeg, *ffmpeg);
}
