// Recording runs and cuts with the real ffmpeg (skipped where there is none).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <thread>

#include "base/format.hpp"
#include "base/paths.hpp"
#include "capture/segment_store.hpp"
#include "capture/tools.hpp"
#include "i18n/i18n.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "support/temp_dir.hpp"

namespace pelorin::capture {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;

std::string runOut(const std::vector<std::string>& argv, bool err = false) {
    auto r = platform::run(argv, 120s);
    if (!r) return "";
    return err ? r->err : r->out;
}

// Onsets of the white flashes in a clip's picture: the times of frames that turn bright.
// With ownTimes, the times are the file's own timestamps, not counted from its start.
std::vector<double> flashOnsets(const fs::path& ffmpeg, const fs::path& clip, bool ownTimes = false) {
    std::vector<std::string> argv = {base::utf8(ffmpeg), "-hide_banner", "-nostats"};
    if (ownTimes) argv.push_back("-copyts");
    argv.insert(argv.end(), {"-i", base::utf8(clip), "-map", "0:v:0", "-vf", "scale=16:16,format=gray,showinfo", "-f",
                             "null", "-"});
    std::string log = runOut(argv, true);
    std::vector<double> onsets;
    bool bright = false;
    std::size_t at = 0;
    while ((at = log.find("pts_time:", at)) != std::string::npos) {
        double t = std::atof(log.c_str() + at + 9);
        auto m = log.find("mean:[", at);
        if (m == std::string::npos) break;
        double mean = std::atof(log.c_str() + m + 6);
        if (mean > 128 && !bright) onsets.push_back(t);
        bright = mean > 128;
        at = m;
    }
    return onsets;
}

// Onsets of the loud beeps in a clip's sound, in clip seconds.
std::vector<double> beepOnsets(const fs::path& ffmpeg, const fs::path& ffprobe, const fs::path& clip) {
    double start = std::atof(runOut({base::utf8(ffprobe), "-v", "error", "-select_streams", "a:0", "-show_entries",
                                     "stream=start_time", "-of", "default=nw=1:nk=1", base::utf8(clip)})
                                 .c_str());
    std::string pcm = runOut({base::utf8(ffmpeg), "-v", "error", "-i", base::utf8(clip), "-map", "0:a:0", "-ac", "1",
                              "-ar", "48000", "-f", "f32le", "-"});
    std::vector<double> onsets;
    std::int64_t lastLoud = -1'000'000;
    for (std::size_t i = 0; i + 4 <= pcm.size(); i += 4) {
        float v = 0;
        std::memcpy(&v, pcm.data() + i, 4);
        auto k = static_cast<std::int64_t>(i / 4);
        if (std::abs(v) > 0.3f) {
            if (k - lastLoud > 24000) onsets.push_back(start + static_cast<double>(k) / 48000.0);
            lastLoud = k;
        }
    }
    return onsets;
}

std::optional<double> nearest(const std::vector<double>& xs, double x) {
    std::optional<double> best;
    for (double v : xs) {
        if (!best || std::abs(v - x) < std::abs(*best - x)) best = v;
    }
    return best;
}

std::vector<Segment> ofSession(Recorder& r, int session, bool audio) {
    std::lock_guard lock(r.mu);
    std::vector<Segment> out;
    for (const auto& s : r.segs) {
        if (s.Session == session && s.Audio == audio) out.push_back(s);
    }
    return out;
}

// One run of about 12 s an hour after program start, with a picture that flashes white and a sound
// that beeps at every even second of the app clock, and a corner that is white in the first half of
// every second; then a cut of its middle.
TEST(RecordingRun, HourLaterRunWithSoundCutsAnAlignedClip) {
    PL_NEED_FFMPEG(ffmpeg, ffprobe);
    PL_NEED_TIMING_FFMPEG(ffmpeg);
    i18n::Set("en");
    TempDir tmp;
    auto store = NewRecorder(tmp / "rec", ffmpeg, ffprobe, 480);
    ASSERT_TRUE(store.ok());
    Recorder& r = **store;
    r.ListPoll = 100ms;

    const auto T0 = Clock::now() - 3600300ms;
    const double t0Unix = timeBasesAt(T0, Clock::now(), std::chrono::system_clock::now()).t0Unix;
    SessionOpts o;
    o.Source.Graph = base::format(
        "color=c=black:s=320x180:r=60,realtime,"
        "drawbox=x=0:y=0:w=iw:h=ih:color=white:t=fill:enable='lt(mod(time(0)-%.6f,2),0.1)',"
        "drawbox=x=0:y=0:w=40:h=40:color=white:t=fill:enable='lt(mod(time(0)-%.6f,1),0.5)'",
        t0Unix, t0Unix);
    o.Source.Desc = "test picture";
    o.Encoder = "libx264";
    o.Height = 360;
    o.FpsMode = capture::testing::takesFpsMode(ffmpeg);
    o.T0 = T0;
    BeepOptions beeps;
    beeps.origin = T0;
    o.Audio = std::make_shared<BeepSound>(beeps);
    std::mutex mu;
    std::vector<double> frameTimes;
    std::vector<int> corner;
    std::size_t badFrames = 0;
    std::vector<std::string> logs;
    o.OnFrame = [&](double t, std::span<const std::uint8_t> rgb) {
        std::lock_guard lock(mu);
        frameTimes.push_back(t);
        if (rgb.size() != kFrameBytes) ++badFrames;
        else corner.push_back(rgb[(40 * base::kFrameW + 40) * 3]);
    };
    o.Logf = [&](const std::string& line) {
        std::lock_guard lock(mu);
        logs.push_back(line);
    };

    base::Context ctx;
    Signal stop;
    base::Status result;
    const auto started = Clock::now();
    std::thread runner([&] { result = r.Run(ctx, stop, o); });
    std::this_thread::sleep_for(12s);
    const double buffered = r.Buffered();
    stop.raise();
    runner.join();
    const double stopSecs = std::chrono::duration<double>(Clock::now() - started).count() - 12;
    o.Audio->Close();

    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_LT(stopSecs, 4.0);  // "q" and the sound's end, not the 8 s kills
    EXPECT_TRUE(logs.empty()) << logs.front();
    {
        std::lock_guard lock(r.mu);
        EXPECT_TRUE(r.live.empty());
        EXPECT_TRUE(r.liveA.empty());
        EXPECT_EQ(r.session, 1);
    }
    EXPECT_TRUE(fs::exists(r.Dir / "s001.csv"));
    EXPECT_TRUE(fs::exists(r.Dir / "s001_000000.ts"));
    EXPECT_TRUE(fs::exists(r.Dir / "a001.csv"));
    EXPECT_TRUE(fs::exists(r.Dir / "a001_000000.ts"));

    // Analysis frames: about four a second, on the quarter-second grid from the first frame time.
    ASSERT_GE(frameTimes.size(), 40u);
    EXPECT_EQ(badFrames, 0u);
    EXPECT_GE(frameTimes[0], 3600.0);
    EXPECT_LE(frameTimes[0], 3600.5);
    EXPECT_DOUBLE_EQ(std::fmod(frameTimes[0] * 4, 1.0), 0.0);
    for (std::size_t i = 1; i < frameTimes.size(); ++i) {
        double steps = (frameTimes[i] - frameTimes[0]) / 0.25;
        EXPECT_DOUBLE_EQ(steps, std::round(steps));
        EXPECT_GT(frameTimes[i], frameTimes[i - 1]);
    }
    // Each frame shows the picture of its time: the corner is white a quarter second into a second
    // and black three quarters in. The test picture is drawn when ffmpeg gets to it, so the start-up
    // (and a starved machine) can draw a frame late: a few misses are allowed.
    int checkedFrames = 0, misses = 0;
    for (std::size_t i = 0; i < frameTimes.size(); ++i) {
        if (frameTimes[i] < frameTimes[0] + 3) continue;
        double phase = frameTimes[i] - std::floor(frameTimes[i]);
        if (phase != 0.25 && phase != 0.75) continue;
        ++checkedFrames;
        bool lit = corner[i] > 200, dark = corner[i] < 60;
        if (phase == 0.25 ? !lit : !dark) ++misses;
    }
    EXPECT_GE(checkedFrames, 10);
    EXPECT_LE(misses, 2);

    // Segments of about 2 s on the app clock, picture and sound alike, however late the run starts.
    auto pics = ofSession(r, 1, false);
    auto snds = ofSession(r, 1, true);
    ASSERT_GE(pics.size(), 5u);
    ASSERT_GE(snds.size(), 5u);
    EXPECT_LE(pics.size(), 8u);
    EXPECT_LE(snds.size(), 8u);
    for (const auto* list : {&pics, &snds}) {
        for (std::size_t i = 0; i < list->size(); ++i) {
            const auto& s = (*list)[i];
            double d = s.End - s.Start;
            if (i > 0 && i + 1 < list->size()) {
                EXPECT_NEAR(d, 2.0, 0.1) << s.Path;
                EXPECT_NEAR(s.Start, (*list)[i - 1].End, 1e-6);
            }
            EXPECT_LE(d, 2.1) << s.Path;
            EXPECT_GT(d, 0) << s.Path;
            EXPECT_GE(s.Start, 3600.0);
            EXPECT_LE(s.End, 3600.3 + 12 + stopSecs + 1);
        }
    }
    // The first picture segment starts at its first frame: after the run's start, never before.
    EXPECT_GE(pics[0].Start, 3600.3 - 0.05);
    EXPECT_LE(pics[0].Start, 3600.3 + 3);
    EXPECT_NEAR(snds[0].Start, 3600.3, 0.8);
    // The files carry the same clock (the transport stream adds its fixed mux delay).
    auto fileT = r.fileStart(ctx, pics[1].Path);
    ASSERT_TRUE(fileT.ok());
    EXPECT_GE(*fileT - pics[1].Start, -0.01);
    EXPECT_LE(*fileT - pics[1].Start, 1.5);
    auto soundT = r.fileStart(ctx, snds[1].Path);
    ASSERT_TRUE(soundT.ok());
    EXPECT_NEAR((*soundT - snds[1].Start) - (*fileT - pics[1].Start), 0, 0.05);

    double sum = 0;
    for (const auto& s : pics) sum += s.End - s.Start;
    EXPECT_DOUBLE_EQ(r.Buffered(), sum);
    EXPECT_GT(buffered, 7.0);
    EXPECT_LE(buffered, sum);

    // A cut of the middle: picture and sound line up, at the places `base` predicts.
    const std::size_t n = pics.size();
    const double from = pics[1].Start + 0.3, to = pics[n - 2].End - 0.3;
    auto cut = r.Cut(ctx, tmp / "clips" / "m.mp4", from, to);
    ASSERT_TRUE(cut.ok()) << cut.error().message;
    EXPECT_TRUE(fs::exists(tmp / "clips" / "m.mp4"));
    EXPECT_FALSE(fs::exists(tmp / "clips" / "m.mp4.txt"));
    EXPECT_FALSE(fs::exists(tmp / "clips" / "m.mp4.full.mp4"));
    EXPECT_NEAR(cut->length, pics[n - 2].End - pics[1].Start, 0.1);
    EXPECT_NEAR(cut->base, pics[1].Start, 0.1);

    auto flashes = flashOnsets(ffmpeg, tmp / "clips" / "m.mp4");
    auto beepsAt = beepOnsets(ffmpeg, ffprobe, tmp / "clips" / "m.mp4");
    int checked = 0;
    double worstSkew = 0, worstPlace = 0;
    for (double app = std::ceil((cut->base + 0.05) / 2) * 2; app - cut->base < cut->length - 0.15; app += 2) {
        double want = app - cut->base;
        auto f = nearest(flashes, want);
        auto b = nearest(beepsAt, want);
        ASSERT_TRUE(f && b) << app;
        EXPECT_NEAR(*f, want, 0.02) << "flash at app time " << app;
        EXPECT_NEAR(*b, want, 0.02) << "beep at app time " << app;
        EXPECT_NEAR(*f, *b, 0.02) << "at app time " << app;
        worstSkew = std::max(worstSkew, std::abs(*f - *b));
        worstPlace = std::max({worstPlace, std::abs(*f - want), std::abs(*b - want)});
        ++checked;
    }
    EXPECT_GE(checked, 3);
    std::printf("[   INFO   ] %d flashes and beeps: picture to sound at most %.1f ms, to the predicted place %.1f ms\n",
                checked, worstSkew * 1000, worstPlace * 1000);
    // Nothing else flashes or beeps (a clip may begin or end inside one).
    auto onGrid = [&](double clipTime) {
        if (clipTime < 0.05 || clipTime > cut->length - 0.15) return true;
        double app = clipTime + cut->base;
        return std::abs(app - 2 * std::round(app / 2)) < 0.02;
    };
    for (double f : flashes) EXPECT_TRUE(onGrid(f)) << "flash at " << f;
    for (double b : beepsAt) EXPECT_TRUE(onGrid(b)) << "beep at " << b;

    // A later start, whose clock began 100 s after this one's, finds the run through its clock file:
    // the same segments on its own clock, and the same clip.
    auto later = NewRecorder(tmp / "rec", ffmpeg, ffprobe, 480, Carried{t0Unix + 100, {{from - 100, to - 100}}});
    ASSERT_TRUE(later.ok());
    for (const auto* list : {&pics, &snds}) {
        auto again = ofSession(**later, 1, list == &snds);
        ASSERT_EQ(again.size(), list->size());
        for (std::size_t i = 0; i < again.size(); ++i) {
            EXPECT_EQ(again[i].Path, (*list)[i].Path);
            EXPECT_NEAR(again[i].Start, (*list)[i].Start - 100, 0.002) << again[i].Path;
            EXPECT_NEAR(again[i].End, (*list)[i].End - 100, 0.002) << again[i].Path;
        }
    }
    auto recut = (*later)->Cut(ctx, tmp / "clips" / "again.mp4", from - 100, to - 100);
    ASSERT_TRUE(recut.ok()) << recut.error().message;
    EXPECT_NEAR(recut->base, cut->base - 100, 0.01);
    EXPECT_NEAR(recut->length, cut->length, 0.01);
}

// Runs started at different fractions of a second: a cut that starts inside the first segment puts
// the picture's flashes (every 0.7 s of the app clock, so that a whole key-frame interval off shows)
// where base says.
TEST(RecordingRun, FirstSegmentIsIndexedAtItsFirstPicture) {
    PL_NEED_FFMPEG(ffmpeg, ffprobe);
    PL_NEED_TIMING_FFMPEG(ffmpeg);
    i18n::Set("en");
    for (int ms : {3600100, 3600450, 3600800}) {
        TempDir tmp;
        auto store = NewRecorder(tmp / "rec", ffmpeg, ffprobe, 480);
        ASSERT_TRUE(store.ok());
        Recorder& r = **store;
        r.ListPoll = 100ms;
        const auto T0 = Clock::now() - std::chrono::milliseconds(ms);
        const double t0Unix = timeBasesAt(T0, Clock::now(), std::chrono::system_clock::now()).t0Unix;
        SessionOpts o;
        o.Source.Graph = base::format(
            "color=c=black:s=320x180:r=60,realtime,"
            "drawbox=x=0:y=0:w=iw:h=ih:color=white:t=fill:enable='lt(mod(time(0)-%.6f,0.7),0.1)'",
            t0Unix);
        o.Encoder = "libx264";
        o.Height = 360;
        o.FpsMode = capture::testing::takesFpsMode(ffmpeg);
        o.T0 = T0;
        base::Context ctx;
        Signal stop;
        base::Status result;
        std::thread runner([&] { result = r.Run(ctx, stop, o); });
        std::this_thread::sleep_for(5s);
        stop.raise();
        runner.join();
        ASSERT_TRUE(result.ok()) << result.error().message;
        auto pics = ofSession(r, 1, false);
        ASSERT_GE(pics.size(), 2u) << ms;
        double sum = 0;
        for (const auto& g : pics) sum += g.End - g.Start;
        EXPECT_DOUBLE_EQ(r.Buffered(), sum);

        auto cut = r.Cut(ctx, tmp / "m.mp4", pics[0].Start + 0.1, pics[1].End);
        ASSERT_TRUE(cut.ok()) << cut.error().message;
        auto flashes = flashOnsets(ffmpeg, tmp / "m.mp4");
        // The test picture is drawn from the wall clock when ffmpeg gets to a frame, so on a busy
        // machine a frame handled late shows its flash late (or a flash is missed): the run is judged
        // by its typical flash, the median of their offsets. An early first segment puts every
        // flash 0.1 s or more off.
        std::vector<double> offsets;
        for (double app = std::ceil((cut->base + 0.05) / 0.7) * 0.7; app - cut->base < cut->length - 0.15; app += 0.7) {
            auto f = nearest(flashes, app - cut->base);
            ASSERT_TRUE(f) << ms;
            offsets.push_back(*f + cut->base - app);
            if (std::abs(offsets.back()) > 0.02)
                std::printf("[   INFO   ] run started at %d ms: flash at %.3f found at %.3f\n", ms, app, *f + cut->base);
        }
        ASSERT_GE(offsets.size(), 3u) << ms;
        std::sort(offsets.begin(), offsets.end());
        EXPECT_LE(std::abs(offsets[offsets.size() / 2]), 0.02) << ms;
    }
}

// Writes n 2-second picture segments of a test pattern and indexes them from start on.
void recordFake(Recorder& r, const fs::path& ffmpeg, int session, double start, int n) {
    std::string pattern = base::utf8(r.Dir / base::format("f%d_%%06d.ts", session));
    auto out = platform::run({base::utf8(ffmpeg), "-v", "error", "-f", "lavfi", "-i", "testsrc2=s=320x180:r=30", "-t",
                              std::to_string(2 * n), "-c:v", "libx264", "-preset", "ultrafast", "-g", "30",
                              "-force_key_frames", "expr:eq(mod(n,60),0)", "-f", "segment", "-segment_time", "2",
                              "-segment_format", "mpegts", pattern},
                             60s);
    ASSERT_TRUE(out.ok() && out->exitCode == 0);
    for (int i = 0; i < n; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "f%d_%06d.ts", session, i);
        r.addSegment(r.Dir / name, session, false, start + 2 * i, start + 2 * i + 2);
    }
}

// The kinds of a clip's streams, a line each (line ends as on Linux: ffprobe on Windows ends them
// with CR LF).
std::string streamsOf(const fs::path& ffprobe, const fs::path& clip) {
    std::string out = runOut({base::utf8(ffprobe), "-v", "error", "-show_entries", "stream=codec_type", "-of",
                              "default=nw=1:nk=1", base::utf8(clip)});
    std::erase(out, '\r');
    return out;
}

TEST(CutClip, SpanAcrossARestartUsesTheLaterRun) {
    PL_NEED_FFMPEG(ffmpeg, ffprobe);
    TempDir tmp;
    auto store = NewRecorder(tmp / "rec", ffmpeg, ffprobe, 480);
    ASSERT_TRUE(store.ok());
    Recorder& r = **store;
    r.CutWait = 300s;  // a cut that waited would take this long; its own runs take seconds
    recordFake(r, ffmpeg, 1, 10, 2);
    recordFake(r, ffmpeg, 2, 20, 2);
    base::Context ctx;
    auto t = Clock::now();
    auto cut = r.Cut(ctx, tmp / "out" / "x.mp4", 11, 23);
    ASSERT_TRUE(cut.ok()) << cut.error().message;
    EXPECT_LT(Clock::now() - t, 60s);
    EXPECT_NEAR(cut->length, 4.0, 0.1);
    EXPECT_NEAR(cut->base, 20.0, 0.1);
    auto p = r.probe(ctx, tmp / "out" / "x.mp4");
    ASSERT_TRUE(p.ok());
    EXPECT_NEAR(p->second, 4.0, 0.1);
    // Picture only: the join copies the video stream alone.
    EXPECT_EQ(streamsOf(ffprobe, tmp / "out" / "x.mp4"), "video\n");
}

TEST(CutClip, ProbeAndFileStartReadFfprobe) {
    PL_NEED_FFMPEG(ffmpeg, ffprobe);
    TempDir tmp;
    auto store = NewRecorder(tmp / "rec", ffmpeg, ffprobe, 480);
    ASSERT_TRUE(store.ok());
    Recorder& r = **store;
    recordFake(r, ffmpeg, 1, 10, 1);
    base::Context ctx;
    auto st = r.fileStart(ctx, r.segs[0].Path);
    ASSERT_TRUE(st.ok()) << st.error().message;
    EXPECT_NEAR(*st, 1.4, 0.2);
    EXPECT_FALSE(r.fileStart(ctx, tmp / "missing.ts").ok());
    r.FFprobe.clear();
    EXPECT_EQ(r.fileStart(ctx, r.segs[0].Path).error().message, "no ffprobe");
    EXPECT_EQ(r.probe(ctx, r.segs[0].Path).error().message, "no ffprobe");
}

// One segment whose sound begins half a second before its picture; the clip is picture only, so it
// is not trimmed (ffmpeg's -ss would count from the picture's start and cut it); a white flash at
// 1.0 s of the picture lands at base plus its time in the file.
TEST(CutClip, LateStartKeepsThePictureInPlace) {
    PL_NEED_FFMPEG(ffmpeg, ffprobe);
    TempDir tmp;
    auto store = NewRecorder(tmp / "rec", ffmpeg, ffprobe, 480);
    ASSERT_TRUE(store.ok());
    Recorder& r = **store;
    fs::path seg = r.Dir / "late.ts";
    auto made = platform::run({base::utf8(ffmpeg), "-v", "error", "-f", "lavfi", "-i", "sine=f=440:r=48000:d=4.5", "-f",
                               "lavfi", "-i",
                               "color=c=black:s=160x90:r=30:d=4,drawbox=x=0:y=0:w=iw:h=ih:color=white:t=fill:"
                               "enable='between(t,1.0,1.05)'",
                               "-filter_complex", "[1:v]setpts=PTS+0.5/TB[v]", "-map", "[v]", "-map", "0:a", "-c:v",
                               "libx264", "-preset", "ultrafast", "-g", "15", "-c:a", "aac", "-f", "mpegts",
                               base::utf8(seg)},
                              60s);
    ASSERT_TRUE(made.ok() && made->exitCode == 0);
    r.addSegment(seg, 1, false, 10, 14);  // the picture's first frame is at app time 10
    base::Context ctx;
    auto cut = r.Cut(ctx, tmp / "x.mp4", 10, 14);
    ASSERT_TRUE(cut.ok()) << cut.error().message;
    EXPECT_FALSE(fs::exists(tmp / "x.mp4.full.mp4"));
    EXPECT_FALSE(fs::exists(tmp / "x.mp4.txt"));
    EXPECT_GE(cut->length, 3.9);
    auto flashes = flashOnsets(ffmpeg, tmp / "x.mp4", true);
    ASSERT_EQ(flashes.size(), 1u);
    EXPECT_NEAR(cut->base + flashes[0], 11.0, 0.02);
}

// Sound segments of n 2-second parts (a tone), indexed from start on.
void recordFakeSound(Recorder& r, const fs::path& ffmpeg, int session, double start, int n) {
    std::string pattern = base::utf8(r.Dir / base::format("g%d_%%06d.ts", session));
    auto out = platform::run({base::utf8(ffmpeg), "-v", "error", "-f", "lavfi", "-i", "sine=f=440:r=48000", "-t",
                              std::to_string(2 * n), "-c:a", "aac", "-f", "segment", "-segment_time", "2",
                              "-segment_format", "mpegts", pattern},
                             60s);
    ASSERT_TRUE(out.ok() && out->exitCode == 0);
    for (int i = 0; i < n; ++i) {
        r.addSegment(r.Dir / base::format("g%d_%06d.ts", session, i), session, true, start + 2 * i, start + 2 * i + 2);
    }
}

TEST(CutClip, MissingPictureSegmentFailsTheCut) {
    PL_NEED_FFMPEG(ffmpeg, ffprobe);
    i18n::Set("en");
    TempDir tmp;
    auto store = NewRecorder(tmp / "rec", ffmpeg, ffprobe, 480);
    ASSERT_TRUE(store.ok());
    Recorder& r = **store;
    recordFake(r, ffmpeg, 1, 10, 3);
    fs::remove(r.Dir / "f1_000001.ts");
    base::Context ctx;
    auto cut = r.Cut(ctx, tmp / "x.mp4", 10, 16);
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error().message.rfind("Could not join the video", 0), 0u) << cut.error().message;
    EXPECT_FALSE(fs::exists(tmp / "x.mp4"));
}

// A folder whose name holds the concat separator (where file names may hold it: not on Windows),
// and a sound part gone: the clip keeps its picture and the sound that is there.
TEST(CutClip, SoundPartsByBareNameAndMissingOnesLeftOut) {
    PL_NEED_FFMPEG(ffmpeg, ffprobe);
    TempDir tmp;
    auto store = NewRecorder(tmp / (platform::onWindows() ? "data x" : "data|x") / "rec", ffmpeg, ffprobe, 480);
    ASSERT_TRUE(store.ok());
    Recorder& r = **store;
    std::vector<std::string> logs;
    r.Logf = [&](const std::string& line) { logs.push_back(line); };
    recordFake(r, ffmpeg, 1, 10, 3);
    recordFakeSound(r, ffmpeg, 1, 10, 3);
    base::Context ctx;
    auto cut = r.Cut(ctx, tmp / "x.mp4", 10, 16);
    ASSERT_TRUE(cut.ok()) << cut.error().message;
    EXPECT_EQ(streamsOf(ffprobe, tmp / "x.mp4"), "video\naudio\n");
    EXPECT_TRUE(logs.empty());

    fs::remove(r.Dir / "g1_000001.ts");
    cut = r.Cut(ctx, tmp / "y.mp4", 10, 16);
    ASSERT_TRUE(cut.ok()) << cut.error().message;
    EXPECT_NEAR(cut->length, 6.0, 0.1);
    EXPECT_EQ(streamsOf(ffprobe, tmp / "y.mp4"), "video\naudio\n");
    EXPECT_EQ(logs.size(), 1u);
}

#ifndef _WIN32
// A stand-in for ffprobe that prints the given text.
fs::path fakeTool(const TempDir& tmp, const std::string& name, const std::string& script) {
    fs::path p = tmp / name;
    test::writeFile(p, "#!/bin/sh\n" + script + "\n");
    fs::permissions(p, fs::perms::owner_all);
    return p;
}

TEST(CutClip, ProbeNeedsTwoTimes) {
    TempDir tmp;
    auto store = NewRecorder(tmp / "rec", "", fakeTool(tmp, "probe1", "printf 'duration=5.0\\nstart_time=N/A\\n'"), 480);
    ASSERT_TRUE(store.ok());
    base::Context ctx;
    auto p = (*store)->probe(ctx, "x.mp4");
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().message, "ffprobe: no times");
    (*store)->FFprobe = fakeTool(tmp, "probe2", "printf ' start_time = 0.5 \\n[x]\\nduration=12.25\\n'");
    p = (*store)->probe(ctx, "x.mp4");
    ASSERT_TRUE(p.ok()) << p.error().message;
    EXPECT_DOUBLE_EQ(p->first, 0.5);
    EXPECT_DOUBLE_EQ(p->second, 12.25);
    (*store)->FFprobe = fakeTool(tmp, "probe3", "echo broken >&2; exit 3");
    EXPECT_EQ((*store)->probe(ctx, "x.mp4").error().message, "exit status 3");
}

TEST(CutClip, UnusableProbeIsAFailedCut) {
    PL_NEED_FFMPEG(ffmpeg, ffprobe);
    i18n::Set("en");
    TempDir tmp;
    auto store = NewRecorder(tmp / "rec", ffmpeg, fakeTool(tmp, "probe", "echo duration=4"), 480);
    ASSERT_TRUE(store.ok());
    Recorder& r = **store;
    recordFake(r, ffmpeg, 1, 10, 2);
    base::Context ctx;
    auto cut = r.Cut(ctx, tmp / "x.mp4", 10, 14);
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error().message.rfind("Could not join the video", 0), 0u) << cut.error().message;
    EXPECT_FALSE(fs::exists(tmp / "x.mp4"));
}

// The join's files stay on disk while it runs, the sound that reaches past the caller's hold too.
TEST(CutClip, FilesTheJoinReadsAreHeld) {
    TempDir tmp;
    fs::path started = tmp / "started", go = tmp / "go";
    auto slowJoin = fakeTool(tmp, "ffmpeg", "touch '" + base::utf8(started) + "'; while [ ! -e '" + base::utf8(go) +
                                                "' ]; do sleep 0.05; done");
    auto store = NewRecorder(tmp / "rec", slowJoin, "", 480);
    ASSERT_TRUE(store.ok());
    Recorder& r = **store;
    auto add = [&](const std::string& name, double a, double b, bool audio) {
        test::writeFile(r.Dir / name, "x");
        r.addSegment(r.Dir / name, 1, audio, a, b);
    };
    add("s0.ts", 100, 102, false);
    add("s1.ts", 102, 104, false);
    add("a0.ts", 99.9, 101.4, true);
    add("a1.ts", 101.4, 103.4, true);
    add("a2.ts", 103.4, 105.4, true);
    auto id = r.Hold(101.5, 103);  // the match's span, as the caller holds it
    base::Context ctx;
    std::thread cutter([&] { (void)r.Cut(ctx, tmp / "x.mp4", 101.5, 103); });
    for (int i = 0; i < 1000 && !fs::exists(started); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(fs::exists(started));
    add("far.ts", 1000, 1002, false);  // prunes everything that is not held
    EXPECT_TRUE(fs::exists(r.Dir / "a0.ts"));
    EXPECT_TRUE(fs::exists(r.Dir / "s0.ts"));
    test::writeFile(go, "");
    cutter.join();
    r.Release(id);
    add("far2.ts", 1002, 1004, false);  // released: now they go
    EXPECT_FALSE(fs::exists(r.Dir / "a0.ts"));
}

#endif

}  // namespace
}  // namespace pelorin::capture
