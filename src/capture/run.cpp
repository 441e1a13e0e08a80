// One recording run: the picture process with its analysis frames, and the sound process fed over
// loopback TCP.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/format.hpp"
#include "base/paths.hpp"
#include "capture/recorder.hpp"
#include "i18n/i18n.hpp"
#include "platform/process.hpp"
#include "platform/tcp.hpp"

namespace pelorin::capture {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kRecordFps = 60;
constexpr int kAnalysisFps = 4;
// At 60 frames a second a key frame comes every 30 frames, or half a second, so the 2-second
// segment boundary at frame 120 falls on a key frame.
constexpr int kGop = 30;
constexpr int kSetptsFrames = 300;

// The format must take exactly one int, and output beyond 63 characters is cut. A doubled percent
// sign survives as a pattern for ffmpeg: "s%03d_%%06d.ts" with 7 gives "s007_%06d.ts".
std::string printf1(const char* fmt, int n) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, n);
    return buf;
}

// Buffers of one analysis frame, reused.
class framePool {
public:
    // Allocates when nothing is free, so the caller does not wait for a buffer. A reused buffer
    // still holds its old picture and has to be overwritten completely.
    std::vector<std::uint8_t> get() {
        std::lock_guard lock(mu_);
        if (free_.empty()) return std::vector<std::uint8_t>(kFrameBytes);
        auto b = std::move(free_.back());
        free_.pop_back();
        return b;
    }
    void put(std::vector<std::uint8_t> b) {
        std::lock_guard lock(mu_);
        free_.push_back(std::move(b));
    }

private:
    std::mutex mu_;
    std::vector<std::vector<std::uint8_t>> free_;
};

// t is in seconds on the app clock, counted from the session's T0.
struct frameMsg {
    double t = 0;
    std::vector<std::uint8_t> rgb;
};

// Reads ffmpeg's standard output through a 1 MiB buffer.
class pipeReader {
public:
    explicit pipeReader(platform::Process& p) : p_(p), buf_(1 << 20) {}

    // Fills dst completely; false at the end of the output or on an error.
    bool readFull(std::uint8_t* dst, std::size_t n) {
        while (n > 0) {
            // Buffered bytes go out before any new read, which keeps the stream in order.
            if (r_ < w_) {
                std::size_t k = std::min(n, w_ - r_);
                std::copy_n(buf_.data() + r_, k, dst);
                r_ += k;
                dst += k;
                n -= k;
                continue;
            }
            // The buffer is empty at this point, so a large request can be read straight into dst
            // without a second copy.
            if (n >= buf_.size()) {
                std::int64_t k = p_.readStdout(dst, n);
                if (k <= 0) return false;
                dst += k;
                n -= static_cast<std::size_t>(k);
                continue;
            }
            std::int64_t k = p_.readStdout(buf_.data(), buf_.size());
            if (k <= 0) return false;
            r_ = 0;
            w_ = static_cast<std::size_t>(k);
        }
        return true;
    }

private:
    platform::Process& p_;
    std::vector<std::uint8_t> buf_;
    std::size_t r_ = 0, w_ = 0;
};

// Drains a child's error output into tail, then waits for its exit.
int drainAndWait(platform::Process& p, tailBuffer* tail) {
    // tail is null when the error output goes to a file. Otherwise the pipe is emptied before the
    // wait, because a child blocked on a full pipe would not exit.
    if (tail) {
        char buf[4096];
        for (std::int64_t n; (n = p.readStderr(buf, sizeof buf)) > 0;)
            tail->Write(std::string_view(buf, static_cast<std::size_t>(n)));
    }
    for (;;) {
        // An empty result means the hour ran out with the child still running, so the wait starts
        // again.
        if (auto code = p.wait(std::chrono::hours(1))) return *code;
    }
}

}  // namespace

// Ties the steady clock to the wall clock: t0Unix is what the wall clock would have read at T0.
// Both readings should be taken together, since a gap between them shifts the picture's times.
timeBases timeBasesAt(Clock::time_point T0, Clock::time_point steadyNow, std::chrono::system_clock::time_point wallNow) {
    timeBases tb;
    tb.now = std::chrono::duration<double>(steadyNow - T0).count();
    double unixNow =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(wallNow.time_since_epoch()).count()) / 1e9;
    tb.t0Unix = unixNow - tb.now;
    // Rounds down to a quarter second and goes one step further back. With now = 10.3 this gives
    // 10.25 - 0.25 = 10.0; with now = 0.1 it gives -0.25, and shift then stays at 0.
    tb.first = std::floor(4 * tb.now) / 4 - 0.25;
    // ffmpeg's segment muxer counts its 2-second boundaries from timestamp 0: the outputs run from
    // zero at the run's start and the files get the app clock back through an output offset.
    tb.shift = std::max(0.0, tb.first);
    return tb;
}

// Half a second of margin keeps the encoder's priming packet from going below zero, where the muxer
// would move the whole sound later.
double soundShift(double offset) { return std::max(0.0, std::floor((offset - 0.5) * 1000) / 1000); }

std::pair<int, int> outputSize(int height) {
    if (height >= 1080) return {1920, 1080};
    // The lower bound of 1 sends a zero or negative height to the 720-line default instead of the
    // smallest size.
    if (height >= 1 && height <= 360) return {640, 360};
    return {1280, 720};
}

std::string pixelFormat(const std::string& encoder) {
    return encoder == "libx264" || encoder == "mpeg2video" ? "yuv420p" : "nv12";
}

// pictureArgs passes the height chosen by outputSize, so the cases met there are 360, 720 and
// 1080. A name that matches none of the tests gets the libx264 settings.
std::vector<std::string> LiveEncoderArgs(const std::string& encoder, int height) {
    int q = 27;
    std::string maxrate = "6M", bufsize = "12M";
    if (height >= 1080) {
        q = 26;
        maxrate = "12M";
        bufsize = "24M";
    } else if (height <= 360) {
        q = 28;
        maxrate = "2M";
        bufsize = "4M";
    }
    auto n = [](int v) { return std::to_string(v); };
    // Forced key frames must be IDR frames here, so that a segment starting on one can be decoded
    // by itself.
    if (encoder == "h264_nvenc")
        return {"-c:v", "h264_nvenc", "-preset", "p4", "-rc", "vbr", "-cq", n(q), "-b:v", "0",
                "-maxrate", maxrate, "-bufsize", bufsize, "-forced-idr", "1"};
    if (encoder == "h264_qsv")
        return {"-c:v", "h264_qsv", "-preset", "faster", "-global_quality", n(q), "-maxrate", maxrate,
                "-bufsize", bufsize, "-forced_idr", "1"};
    if (encoder == "h264_amf")
        return {"-c:v", "h264_amf", "-usage", "transcoding", "-quality", "balanced", "-rc", "qvbr",
                "-qvbr_quality_level", n(q - 1), "-maxrate", maxrate, "-bufsize", bufsize};
    if (encoder == "mpeg2video") return {"-c:v", "mpeg2video", "-q:v", "4"};
    // Scene-cut key frames are turned off, which leaves key frames to the fixed spacing set in
    // pictureArgs.
    return {"-c:v", "libx264", "-preset", "superfast", "-crf", n(q - 1), "-maxrate", maxrate,
            "-bufsize", bufsize, "-sc_threshold", "0"};
}

std::string filterGraph(const std::string& head, const timeBases& tb, int width, int height, const std::string& pixFmt,
                        bool debugLatency) {
    // Variable 1 is the start time this frame suggests: its arrival on the wall clock less its
    // distance from the first frame. Variable 0 keeps the lowest value seen in the first 300
    // frames, because a late arrival can only push the estimate up. If frame 0 suggests 0.40 and a
    // later one 0.35, the start becomes 0.35, and a frame 2 seconds in is stamped 2.35.
    std::string expr = base::format(
        "setpts='st(1,time(0)-%.6f-(PTS-STARTPTS)*TB);if(eq(N,0)+lt(ld(1),ld(0))*lt(N,%d),st(0,ld(1)));"
        "(ld(0)+(PTS-STARTPTS)*TB)/TB'",
        tb.t0Unix + tb.shift, kSetptsFrames);
    // Prints variable 1 between its store and the test; the expression's result stays the same.
    if (debugLatency) {
        auto at = expr.find(");if(");
        if (at != std::string::npos) expr.replace(at, 5, ");print(ld(1),16);if(");
    }
    // The picture is split after timing, so both branches share one clock. The analysis branch
    // starts at first - shift, which puts its frame n at first + n/4 on the app clock; the reader
    // in Run counts on that.
    return base::format("%s,", head) + expr + base::format(",fps=%d,split=2[r0][d0];", kRecordFps) +
           base::format("[r0]scale=%d:%d:out_color_matrix=bt709:out_range=tv,format=%s[rec];", width, height, pixFmt) +
           base::format("[d0]fps=%d:start_time=%.3f:round=up,scale=%d:%d,format=rgb24[det]", kAnalysisFps,
                        tb.first - tb.shift, kFrameWidth, kFrameHeight);
}

std::vector<std::string> pictureArgs(const fs::path& ffmpeg, const fs::path& dir, int session, const SessionOpts& opts,
                                     const timeBases& tb, bool debugLatency) {
    auto [w, h] = outputSize(opts.Height);
    std::vector<std::string> a = {base::utf8(ffmpeg), "-hide_banner", "-loglevel", "warning", "-nostats"};
    a.insert(a.end(), opts.Source.InputArgs.begin(), opts.Source.InputArgs.end());
    // ffmpeg applies options to the output named after them, so everything for [rec] must stand
    // before the segment pattern and everything for [det] after it.
    a.insert(a.end(), {"-filter_complex", filterGraph(opts.Source.Graph, tb, w, h, pixelFormat(opts.Encoder), debugLatency),
                       "-map", "[rec]", "-fps_mode", "passthrough", "-max_muxing_queue_size", "4096"});
    auto enc = LiveEncoderArgs(opts.Encoder, h);
    a.insert(a.end(), enc.begin(), enc.end());
    // The segment muxer cuts at key frames, hence the forced spacing. The filter took tb.shift off
    // the timestamps and output_ts_offset puts it back, so the files carry app-clock times while
    // the list counts from the run's start.
    a.insert(a.end(), {"-g", std::to_string(kGop), "-bf", "0", "-force_key_frames", printf1("expr:eq(mod(n,%d),0)", kGop),
                       "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709",
                       "-f", "segment", "-segment_time", "2", "-segment_format", "mpegts",
                       "-segment_format_options", "output_ts_offset=" + base::format("%.6f", tb.shift),
                       "-segment_list", base::utf8(dir / printf1("s%03d.csv", session)),
                       "-segment_list_type", "csv", "-reset_timestamps", "0", "-segment_time_delta", "0.01",
                       base::utf8(dir / printf1("s%03d_%%06d.ts", session)),
                       "-map", "[det]", "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"});
    return a;
}

// The filter adds offset - shift and the muxer adds shift, so the sound lands at offset on the app
// clock. The raw format, rate and channels describe the input and must come before -i. ffmpeg
// connects as the client, so the address must already be listening.
std::vector<std::string> soundArgs(const fs::path& ffmpeg, const fs::path& dir, int session, const AudioFormat& fmt,
                                   const std::string& address, double offset, double shift) {
    return {base::utf8(ffmpeg), "-hide_banner", "-loglevel", "warning", "-nostats",
            "-thread_queue_size", "4096", "-f", fmt.FFmpegFormat(), "-ar", std::to_string(fmt.Rate),
            "-ac", std::to_string(fmt.Channels), "-i", "tcp://" + address,
            "-af", base::format("asetpts=PTS+%.6f/TB", offset - shift), "-c:a", "aac", "-b:a", "192k",
            "-f", "segment", "-segment_time", "2", "-segment_format", "mpegts",
            "-segment_format_options", "output_ts_offset=" + base::format("%.6f", shift),
            "-segment_list", base::utf8(dir / printf1("a%03d.csv", session)),
            "-segment_list_type", "csv", "-reset_timestamps", "0", "-segment_time_delta", "0.01",
            base::utf8(dir / printf1("a%03d_%%06d.ts", session))};
}

// Blocks until the context is cancelled, stop is raised or the picture process exits, then winds
// everything down. A failed listener or picture start is returned as an error, as is a picture
// process that ends by itself with a nonzero code. Later sound failures are just logged and the
// picture goes on.
base::Status Recorder::Run(const base::Context& ctx, const Signal& stop, const SessionOpts& opts) {
    int s = 0;
    {
        std::lock_guard lock(mu);
        s = ++session;
        live.insert(s);
        if (opts.Audio) liveA.insert(s);
    }
    // Clears the run's live marks on the early error returns too. It is declared before the
    // threads, so on the way out it is destroyed after they have joined.
    struct finish {
        Recorder& r;
        int s;
        ~finish() {
            std::lock_guard lock(r.mu);
            r.live.erase(s);
            r.liveA.erase(s);
            r.notify();
        }
    } finished{*this, s};
    auto log = [&](const std::string& line) {
        if (opts.Logf) opts.Logf(line);
    };

    const timeBases tb = timeBasesAt(opts.T0, Clock::now(), std::chrono::system_clock::now());
    const char* lat = std::getenv("PL_DEBUG_LAT");
    const bool debugLat = lat && *lat;

    // The sound process is prepared first: its listener must exist before anything starts.
    std::unique_ptr<platform::TcpListener> listener;
    double offset = 0, ashift = 0;
    std::vector<std::string> aargs;
    if (opts.Audio) {
        auto l = platform::TcpListener::listen(0);
        if (!l) return l.error();
        listener = std::move(*l);
        offset = std::chrono::duration<double>(opts.Audio->Start() - opts.T0).count();
        ashift = soundShift(offset);
        aargs = soundArgs(FFmpeg, Dir, s, opts.Audio->Format(), listener->address(), offset, ashift);
    }

    platform::SpawnOptions so;
    so.pipeStdin = true;
    so.pipeStdout = true;
    so.pipeStderr = true;
    if (debugLat) {
        fs::path debugFile = base::pathFromUtf8(lat);
        // Opening the file first proves it can be written; if it cannot, the error output stays on
        // the pipe and reaches picTail.
        if (std::ofstream(debugFile, std::ios::binary | std::ios::trunc)) {
            so.pipeStderr = false;
            so.outputFile = debugFile;
        }
    }
    auto started = platform::Process::start(pictureArgs(FFmpeg, Dir, s, opts, tb, debugLat), so);
    if (!started) return started.error();
    platform::Process pic = std::move(*started);

    // The threads below hold references to these, so they must be declared before them and outlive
    // them.
    Signal wake, picExited, recEnded, soundEnded;
    tailBuffer picTail, sndTail;
    int picCode = 0;
    // picCode is written before picExited is raised, so it may be read once that signal is seen.
    std::jthread picWaiter([&] {
        picCode = drainAndWait(pic, so.pipeStderr ? &picTail : nullptr);
        picExited.raise();
        wake.raise();
    });

    std::optional<platform::Process> snd;
    if (opts.Audio) {
        platform::SpawnOptions ao;
        ao.pipeStderr = true;
        auto p = platform::Process::start(aargs, ao);
        if (p) {
            snd.emplace(std::move(*p));
        } else {
            log(i18n::T("log.audioNetFailed", p.error().message));
            soundEnded.raise();
        }
    }
    std::jthread sndWaiter, feeder;
    if (snd) {
        sndWaiter = std::jthread([&] {
            int code = drainAndWait(*snd, &sndTail);
            // After recEnded a nonzero exit can come from the shutdown itself and is not logged.
            if (code != 0 && !recEnded.raised())
                log(i18n::T("log.audioNetFailed", base::format("ffmpeg: %v %s", exitError(code), sndTail.Tail())));
            listener->close();
            soundEnded.raise();
        });
        feeder = std::jthread([&] {
            auto conn = listener->accept(opts.SoundConnectWait);
            if (!conn) {
                if (!recEnded.raised() && !soundEnded.raised()) log(i18n::T("log.audioNetFailed", conn.error().message));
                return;
            }
            auto data = opts.Audio->Data();
            // Ends when the data ends, when recEnded is raised or when a write fails. Closing the
            // connection then gives ffmpeg its end of input, so it can finish the last segment.
            while (auto chunk = data->receive(recEnded.token())) {
                std::string_view bytes(reinterpret_cast<const char*>(chunk->data()), chunk->size());
                if (!conn->write(bytes, opts.SoundWriteWait)) break;
            }
            conn->close();
        });
    }

    framePool pool;
    // Six frames at four a second allow the consumer to lag by 1.5 seconds.
    base::Channel<frameMsg> frames(6);
    std::jthread reader([&] {
        pipeReader in(pic);
        // n also counts frames dropped on a full queue, so later times stay right: frame 8 is at
        // tb.first + 2 whatever was lost. Dropping instead of waiting keeps the pipe moving; a
        // blocked pipe would stall the recording, which comes from the same process.
        for (std::int64_t n = 0;; ++n) {
            auto buf = pool.get();
            if (!in.readFull(buf.data(), buf.size())) {
                pool.put(std::move(buf));
                break;
            }
            // The reader is the only sender, so a queue with room takes the frame.
            if (frames.size() < 6) frames.trySend(frameMsg{tb.first + 0.25 * static_cast<double>(n), std::move(buf)});
            else pool.put(std::move(buf));
        }
        frames.close();
    });
    std::jthread consumer([&] {
        while (auto f = frames.receive()) {
            // The span is valid during the call alone, as the buffer goes back to the pool
            // afterwards.
            if (opts.OnFrame) opts.OnFrame(f->t, std::span<const std::uint8_t>(f->rgb));
            pool.put(std::move(f->rgb));
        }
    });
    std::jthread videoFollower(
        [&] { watchList(Dir / printf1("s%03d.csv", s), s, false, recEnded, 0, tb.shift); });
    const bool withSound = snd.has_value();
    // Follows soundEnded and not recEnded, because the sound process can still list segments after
    // the picture has ended. liveA is cleared here even without sound, once no more sound segments
    // will come.
    std::jthread soundFollower([&] {
        if (withSound) watchList(Dir / printf1("a%03d.csv", s), s, true, soundEnded, offset, ashift);
        std::lock_guard lock(mu);
        liveA.erase(s);
        notify();
    });

    {
        // The callbacks are scoped to this block, so they are gone before shutdown begins.
        base::OnCancel onCancel(ctx.token(), [&] { wake.raise(); });
        std::stop_callback onStop(stop.token(), [&] { wake.raise(); });
        wake.wait();
    }

    base::Status result;
    if (!picExited.raised()) {
        // "q" lets ffmpeg close its last segment and list. The reader is still emptying the pipe
        // meanwhile; the kill is for a process that overstays StopWait.
        pic.writeStdin("q");
        if (!picExited.waitFor(opts.StopWait)) {
            pic.kill();
            picExited.wait();
        }
    } else if (picCode != 0) {
        result = base::fail(base::format("ffmpeg: %v %s", exitError(picCode), picTail.Tail()));
    }

    pic.closeStdin();
    // Order matters from here: recEnded releases the feeder, and the feeder's closed connection
    // lets the sound process finish before its own wait begins. The followers are joined after
    // both processes have ended, so their final scans see complete lists.
    recEnded.raise();
    if (listener) listener->close();
    if (feeder.joinable()) feeder.join();
    reader.join();
    consumer.join();
    if (snd && !soundEnded.waitFor(opts.StopWait)) {
        snd->kill();
        soundEnded.wait();
    }
    videoFollower.join();
    soundFollower.join();
    picWaiter.join();
    if (sndWaiter.joinable()) sndWaiter.join();
    return result;
}

}  // namespace pelorin::capture
