// One recording run: the picture process with its analysis frames, and the sound process fed over
// loopback TCP.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <thread>

#include "base/format.hpp"
#include "base/paths.hpp"
#include "capture/segment_store.hpp"
#include "i18n/i18n.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/tcp.hpp"
#include "platform/thread_name.hpp"

namespace pelorin::capture {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kRecordFps = 60;
constexpr int kAnalysisFps = 4;
constexpr int kGop = 30;
constexpr int kSetptsFrames = 300;

// Buffers of one analysis frame, reused.
class framePool {
public:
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
        bool short_ = false;  // the last read came back with less than was still needed
        while (n > 0) {
            if (r_ < w_) {
                std::size_t k = std::min(n, w_ - r_);
                std::copy_n(buf_.data() + r_, k, dst);
                r_ += k;
                dst += k;
                n -= k;
                continue;
            }
            // ffmpeg writes a frame in 32 KiB pieces and wakes the reader for each one that finds
            // the pipe empty. After a short read, a pause lets it fill the pipe: a frame then takes a
            // few reads instead of dozens, each fighting the writer for the pipe's lock.
            if (short_) std::this_thread::sleep_for(kRefill);
            if (n >= buf_.size()) {
                std::int64_t k = p_.readStdout(dst, n);
                if (k <= 0) return false;
                short_ = static_cast<std::size_t>(k) < n;
                dst += k;
                n -= static_cast<std::size_t>(k);
                continue;
            }
            std::int64_t k = p_.readStdout(buf_.data(), buf_.size());
            if (k <= 0) return false;
            short_ = static_cast<std::size_t>(k) < n;
            r_ = 0;
            w_ = static_cast<std::size_t>(k);
        }
        return true;
    }

    static constexpr auto kRefill = std::chrono::milliseconds(2);

private:
    platform::Process& p_;
    std::vector<std::uint8_t> buf_;
    std::size_t r_ = 0, w_ = 0;
};

// Drains a child's error output into tail, then waits for its exit.
int drainAndWait(platform::Process& p, tailBuffer* tail) {
    if (tail) {
        char buf[4096];
        for (std::int64_t n; (n = p.readStderrWhileAlive(buf, sizeof buf)) > 0;)
            tail->Write(std::string_view(buf, static_cast<std::size_t>(n)));
    }
    for (;;) {
        if (auto code = p.wait(std::chrono::hours(1))) return *code;
    }
}

}  // namespace

timeBases timeBasesAt(Clock::time_point T0, Clock::time_point steadyNow, std::chrono::system_clock::time_point wallNow) {
    timeBases tb;
    tb.now = std::chrono::duration<double>(steadyNow - T0).count();
    double unixNow =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(wallNow.time_since_epoch()).count()) / 1e9;
    tb.t0Unix = unixNow - tb.now;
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
    if (height >= 1 && height <= 360) return {640, 360};
    return {1280, 720};
}

std::string pixelFormat(const std::string& encoder) {
    return encoder == "libx264" || encoder == "mpeg2video" ? "yuv420p" : "nv12";
}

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
    return {"-c:v", "libx264", "-preset", "superfast", "-crf", n(q - 1), "-maxrate", maxrate,
            "-bufsize", bufsize, "-sc_threshold", "0"};
}

std::string filterGraph(const std::string& head, const timeBases& tb, int width, int height, const std::string& pixFmt,
                        bool debugLatency) {
    std::string expr = base::format(
        "setpts='st(1,time(0)-%.6f-(PTS-STARTPTS)*TB);if(eq(N,0)+lt(ld(1),ld(0))*lt(N,%d),st(0,ld(1)));"
        "(ld(0)+(PTS-STARTPTS)*TB)/TB'",
        tb.t0Unix + tb.shift, kSetptsFrames);
    if (debugLatency) {
        auto at = expr.find(");if(");
        if (at != std::string::npos) expr.replace(at, 5, ");print(ld(1),16);if(");
    }
    return base::format("%s,", head) + expr + base::format(",fps=%d,split=2[r0][d0];", kRecordFps) +
           base::format("[r0]scale=%d:%d:out_color_matrix=bt709:out_range=tv,format=%s[rec];", width, height, pixFmt) +
           base::format("[d0]fps=%d:start_time=%.3f:round=up,scale=%d:%d,format=rgb24[det]", kAnalysisFps,
                        tb.first - tb.shift, base::kFrameW, base::kFrameH);
}

std::vector<std::string> pictureArgs(const fs::path& ffmpeg, const fs::path& dir, int session, const SessionOpts& opts,
                                     const timeBases& tb, bool debugLatency) {
    auto [w, h] = outputSize(opts.Height);
    // Frames keep the timestamps the graph gave them, neither dropped nor doubled to a rate.
    const std::string sync = opts.FpsMode ? "-fps_mode" : "-vsync";
    std::vector<std::string> a = {base::utf8(ffmpeg), "-hide_banner", "-loglevel", "warning", "-nostats"};
    a.insert(a.end(), opts.Source.InputArgs.begin(), opts.Source.InputArgs.end());
    a.insert(a.end(), {"-filter_complex", filterGraph(opts.Source.Graph, tb, w, h, pixelFormat(opts.Encoder), debugLatency),
                       "-map", "[rec]", sync, "passthrough", "-max_muxing_queue_size", "4096"});
    auto enc = LiveEncoderArgs(opts.Encoder, h);
    a.insert(a.end(), enc.begin(), enc.end());
    a.insert(a.end(), {"-g", std::to_string(kGop), "-bf", "0", "-force_key_frames", base::format("expr:eq(mod(n,%d),0)", kGop),
                       "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709",
                       "-f", "segment", "-segment_time", "2", "-segment_format", "mpegts",
                       "-segment_format_options", "output_ts_offset=" + base::format("%.6f", tb.shift),
                       "-segment_list", base::utf8(dir / base::format("s%03d.csv", session)),
                       "-segment_list_type", "csv", "-reset_timestamps", "0", "-segment_time_delta", "0.01",
                       base::utf8(dir / base::format("s%03d_%%06d.ts", session)),
                       "-map", "[det]", sync, "passthrough", "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"});
    return a;
}

std::vector<std::string> soundArgs(const fs::path& ffmpeg, const fs::path& dir, int session, const SoundFormat& fmt,
                                   const std::string& address, double offset, double shift) {
    return {base::utf8(ffmpeg), "-hide_banner", "-loglevel", "warning", "-nostats",
            "-thread_queue_size", "4096", "-f", fmt.FFmpegFormat(), "-ar", std::to_string(fmt.Rate),
            "-ac", std::to_string(fmt.Channels), "-i", "tcp://" + address,
            "-af", base::format("asetpts=PTS+%.6f/TB", offset - shift), "-c:a", "aac", "-b:a", "192k",
            "-f", "segment", "-segment_time", "2", "-segment_format", "mpegts",
            "-segment_format_options", "output_ts_offset=" + base::format("%.6f", shift),
            "-segment_list", base::utf8(dir / base::format("a%03d.csv", session)),
            "-segment_list_type", "csv", "-reset_timestamps", "0", "-segment_time_delta", "0.01",
            base::utf8(dir / base::format("a%03d_%%06d.ts", session))};
}

base::ErrorKind failureKind(std::string_view tail) {
    if (tail.find("Error opening input") != std::string_view::npos) return base::ErrorKind::InputFailed;
    if (isWriteError(tail)) return base::ErrorKind::WriteFailed;
    return base::ErrorKind::Other;
}

namespace {

// The state of one recording run: its processes, signals and tasks, started in named steps and
// ended by one stop sequence that every way out goes through.
struct runState {
    Recorder& r;
    const SessionOpts& o;
    const int s;
    const timeBases tb;
    const bool debugLat;

    std::unique_ptr<platform::TcpListener> listener;
    double offset = 0, ashift = 0;
    std::vector<std::string> soundArgv;
    platform::SpawnOptions picOpts;
    std::optional<platform::Process> pic, snd;
    Signal wake, picExited, recEnded, soundEnded;
    tailBuffer picTail, sndTail;
    int picCode = 0;
    std::atomic<bool> soundGaveUp{false}, soundWriteFailed{false};
    framePool pool;
    base::Channel<frameMsg> frames{6};
    std::jthread picWaiter, sndWaiter, feeder, reader, consumer, videoFollower, soundFollower;
    bool ended = false;

    runState(Recorder& rec, const SessionOpts& opts, int session, const char* lat)
        : r(rec), o(opts), s(session), tb(timeBasesAt(opts.T0, Clock::now(), std::chrono::system_clock::now())),
          debugLat(lat && *lat) {}
    runState(const runState&) = delete;
    runState& operator=(const runState&) = delete;
    ~runState() { stopAll(false); }

    void log(const std::string& line) const {
        if (o.Logf) o.Logf(line);
    }
    void liveSoundEnded() {
        std::lock_guard lock(r.mu);
        r.liveA.erase(s);
        r.notify();
    }

    // Starts one task; a task that cannot start is the run's error.
    template <class F>
    base::Status task(std::jthread& t, std::string_view name, F fn) {
        if (r.failTask && r.failTask(name)) return base::fail(base::format("recorder: cannot start the %s task", name));
        try {
            t = std::jthread([n = std::string(name), fn = std::move(fn)]() mutable {
                platform::nameThisThread(n);
                fn();
            });
        } catch (const std::system_error& e) {
            return base::fail(base::format("recorder: cannot start the %s task: %s", name, e.what()));
        }
        return {};
    }

    // The sound's listener must exist before anything starts.
    base::Status prepareSound() {
        if (!o.Audio) return {};
        auto l = platform::TcpListener::listen(0);
        if (!l) return l.error();
        listener = std::move(*l);
        offset = std::chrono::duration<double>(o.Audio->Start() - o.T0).count();
        ashift = soundShift(offset);
        soundArgv = soundArgs(r.FFmpeg, r.Dir, s, o.Audio->Format(), listener->address(), offset, ashift);
        return {};
    }

    base::Status startPicture(const char* lat) {
        picOpts.pipeStdin = picOpts.pipeStdout = picOpts.pipeStderr = true;
        if (debugLat) {
            fs::path debugFile = base::pathFromUtf8(lat);
            if (std::ofstream(debugFile, std::ios::binary | std::ios::trunc)) {
                picOpts.pipeStderr = false;
                picOpts.outputFile = debugFile;
            }
        }
        auto started = platform::Process::start(pictureArgs(r.FFmpeg, r.Dir, s, o, tb, debugLat), picOpts);
        if (!started) return started.error();
        pic.emplace(std::move(*started));
        return task(picWaiter, "picture waiter", [this] {
            picCode = drainAndWait(*pic, picOpts.pipeStderr ? &picTail : nullptr);
            picExited.raise();
            wake.raise();
        });
    }

    // Sound problems never end the run: it goes on with picture only.
    base::Status startSound() {
        if (!o.Audio) return {};
        platform::SpawnOptions ao;
        ao.pipeStderr = true;
        auto p = platform::Process::start(soundArgv, ao);
        if (!p) {
            log(i18n::T("log.audioNetFailed", p.error().message));
            soundEnded.raise();
            return {};
        }
        snd.emplace(std::move(*p));
        if (auto st = task(sndWaiter, "sound waiter", [this] {
                int code = drainAndWait(*snd, &sndTail);
                if (code != 0 && isWriteError(sndTail.Tail())) soundWriteFailed = true;
                if (code != 0 && !recEnded.raised() && !soundGaveUp)
                    log(i18n::T("log.audioNetFailed",
                                base::format("ffmpeg: %v %s", platform::exitError(code), sndTail.Tail())));
                listener->close();
                soundEnded.raise();
            });
            !st.ok())
            return st;
        return task(feeder, "sound feeder", [this] { feedSound(); });
    }

    void feedSound() {
        auto conn = listener->accept(o.SoundConnectWait);
        if (!conn) {
            if (!recEnded.raised() && !soundEnded.raised()) {
                log(i18n::T("log.audioNetFailed", conn.error().message));
                // The sound gave up: the run records picture only from here, and cuts stop waiting for it.
                soundGaveUp = true;
                snd->kill();
                liveSoundEnded();
            }
            return;
        }
        auto data = o.Audio->Data();
        while (auto chunk = data->receive(recEnded.token())) {
            std::string_view bytes(reinterpret_cast<const char*>(chunk->data()), chunk->size());
            if (!conn->write(bytes, o.SoundWriteWait)) break;
        }
        conn->close();
    }

    base::Status startFrames() {
        if (auto st = task(reader, "frame reader", [this] { readFrames(); }); !st.ok()) return st;
        return task(consumer, "frame consumer", [this] {
            while (auto f = frames.receive()) {
                if (o.OnFrame) o.OnFrame(f->t, std::span<const std::uint8_t>(f->rgb));
                pool.put(std::move(f->rgb));
            }
        });
    }

    // Never waits for the consumer: a frame that finds the queue full is lost, its number still counts.
    void readFrames() {
        pipeReader in(*pic);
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
    }

    base::Status startFollowers() {
        if (auto st = task(videoFollower, "picture list follower",
                           [this] { r.watchList(r.Dir / base::format("s%03d.csv", s), s, false, recEnded, 0, tb.shift); });
            !st.ok())
            return st;
        return task(soundFollower, "sound list follower", [this, withSound = snd.has_value()] {
            if (withSound) r.watchList(r.Dir / base::format("a%03d.csv", s), s, true, soundEnded, offset, ashift);
            liveSoundEnded();
        });
    }

    // Until ctx, stop or the picture process ends the run.
    void waitForEnd(const base::Context& ctx, const Signal& stop) {
        base::OnCancel onCancel(ctx.token(), [this] { wake.raise(); });
        std::stop_callback onStop(stop.token(), [this] { wake.raise(); });
        wake.wait();
    }

    // The one stop sequence: the picture ends (asked with "q" when `gently`, else killed), then the
    // tasks that feed on it, then the sound, then the list followers' last scans.
    void stopAll(bool gently) {
        if (ended) return;
        ended = true;
        if (pic && !picExited.raised()) {
            if (gently) pic->writeStdin("q");
            if (!gently || !picExited.waitFor(o.StopWait)) pic->kill();
            if (picWaiter.joinable()) picExited.wait();
            else pic->wait(std::chrono::hours(1));
        }
        if (pic) pic->closeStdin();
        recEnded.raise();
        if (listener) listener->close();
        for (auto* t : {&feeder, &reader}) {
            if (t->joinable()) t->join();
        }
        frames.close();
        if (consumer.joinable()) consumer.join();
        if (snd) {
            if (!sndWaiter.joinable()) {
                snd->kill();
                snd->wait(std::chrono::hours(1));
            } else if (!soundEnded.waitFor(o.StopWait)) {
                snd->kill();
                soundEnded.wait();
            }
        }
        soundEnded.raise();
        for (auto* t : {&videoFollower, &soundFollower, &picWaiter, &sndWaiter}) {
            if (t->joinable()) t->join();
        }
        // A segment that ffmpeg was closing when a write failed is cut short: it is not kept.
        if (picCode != 0 && isWriteError(picTail.Tail())) r.dropLast(s, false);
        if (soundWriteFailed) r.dropLast(s, true);
    }
};

}  // namespace

base::Status Recorder::Run(const base::Context& ctx, const Signal& stop, const SessionOpts& opts) {
    int s = 0;
    {
        std::lock_guard lock(mu);
        s = ++session;
        live.insert(s);
        if (opts.Audio) liveA.insert(s);
    }
    // The very last step, whatever happens: the run is no longer live.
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

    const char* lat = std::getenv("PL_DEBUG_LAT");
    runState run(*this, opts, s, lat);
    if (auto st = run.prepareSound(); !st.ok()) return st;
    // The run's clock beside its lists, so that a later start can still cut what it recorded. Without
    // it (a full disk) the footage serves this start only.
    RunClock clock{run.tb.t0Unix + run.tb.shift, std::nullopt};
    if (opts.Audio) clock.sound = std::pair{run.tb.t0Unix + run.ashift, run.tb.t0Unix + run.offset};
    (void)platform::writeFileAtomic(Dir / base::format("s%03d.clock", s), clockText(clock));
    if (auto st = run.startPicture(lat); !st.ok()) return st;
    for (auto step : {&runState::startSound, &runState::startFrames, &runState::startFollowers}) {
        if (auto st = (run.*step)(); !st.ok()) return st;  // the run's destructor stops what has started
    }

    run.waitForEnd(ctx, stop);
    const bool exited = run.picExited.raised();
    run.stopAll(true);
    if (exited && run.picCode != 0) {
        const std::string tail = run.picTail.Tail();
        return base::fail(failureKind(tail), base::format("ffmpeg: %v %s", platform::exitError(run.picCode), tail));
    }
    return {};
}

}  // namespace pelorin::capture
