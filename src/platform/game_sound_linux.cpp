// Process sound on Linux: a monitor stream of the PulseAudio sink-input that the process, one of
// its descendants or a member of its process group plays (Proton runs the game under wine
// processes). The game may have no sink-input yet, and its stream may go away and come back: the
// capture keeps looking for it and reconnects. PipeWire answers through pipewire-pulse.
#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>

#include "base/read_file.hpp"
#include "platform/game_sound.hpp"
#include "platform/pulse.hpp"

namespace pelorin::platform {

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr pa_sample_spec kFeed{PA_SAMPLE_FLOAT32LE, 48000, 2};
constexpr auto kServerLimit = 5s;  // to connect, and again for the first look at the streams
constexpr auto kReadWait = 50ms;   // a read with nothing to deliver returns after this
constexpr auto kRescan = 1s;           // a fresh look at the streams at least this often
constexpr auto kEventScanGap = 100ms;  // and, on stream changes, at most this often
// 30 ms pieces: each costs this program, the stream's consumer and the sound process a wake-up,
// and a monitor asking for less would make the game's sink run at that latency too.
constexpr pa_usec_t kFragment = 30000;

// ppid and process group of a process, from /proc/PID/stat.
struct ProcStat {
    pid_t ppid = 0;
    pid_t pgrp = 0;
};

std::optional<ProcStat> procStat(pid_t pid) {
    auto read = base::readFile("/proc/" + std::to_string(pid) + "/stat");
    if (!read) return std::nullopt;
    const std::string& text = *read;
    // "pid (comm) state ppid pgrp ...": comm may hold blanks and parentheses.
    auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) return std::nullopt;
    return ProcStat{ppid, pgrp};
}

// How closely the process that plays a stream belongs to the game: 0 the game itself, 1 one of
// its descendants, 2 a member of its process group (unless that group is ours); empty: not at all.
// The closest streams win, so a launcher sharing the game's group is only a last resort.
std::optional<int> kinship(pid_t player, pid_t game) {
    if (player <= 0) return std::nullopt;
    if (player == game) return 0;
    auto first = procStat(player);
    if (!first) return std::nullopt;
    auto st = first;
    for (int depth = 0; depth < 64 && st; ++depth) {
        if (st->ppid == game) return 1;
        if (st->ppid <= 1) break;
        st = procStat(st->ppid);
    }
    auto g = procStat(game);
    if (g && g->pgrp > 1 && g->pgrp != getpgrp() && first->pgrp == g->pgrp) return 2;
    return std::nullopt;
}

// One connection to the sound server on a main loop of its own, run by the owner's thread.
class Connection {
public:
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { close(); }

    // Connects within the limit (never starting a server); false when none answered.
    bool connect(Steady::duration limit) {
        loop_ = pa_mainloop_new();
        if (!loop_) return false;
        pa_proplist* props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Pelorin");
        ctx_ = pa_context_new_with_proplist(pa_mainloop_get_api(loop_), "Pelorin", props);
        pa_proplist_free(props);
        if (!ctx_) return false;
        if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
        const auto deadline = Steady::now() + limit;
        for (;;) {
            pa_context_state_t st = pa_context_get_state(ctx_);
            if (st == PA_CONTEXT_READY) return true;
            if (!PA_CONTEXT_IS_GOOD(st)) return false;
            auto left = deadline - Steady::now();
            if (left <= Steady::duration::zero()) return false;
            iterate(std::min<Steady::duration>(left, 100ms));
        }
    }

    void close() {
        if (ctx_) {
            pa_context_set_subscribe_callback(ctx_, nullptr, nullptr);
            pa_context_disconnect(ctx_);
            pa_context_unref(ctx_);
            ctx_ = nullptr;
        }
        if (loop_) {
            pa_mainloop_free(loop_);
            loop_ = nullptr;
        }
    }

    pa_context* ctx() const { return ctx_; }
    bool alive() const { return ctx_ && pa_context_get_state(ctx_) == PA_CONTEXT_READY; }

    // Runs the loop once, waiting at most `wait` for something to happen.
    void iterate(Steady::duration wait) {
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(wait).count();
        us = std::clamp<decltype(us)>(us, 0, 1'000'000);
        if (pa_mainloop_prepare(loop_, static_cast<int>(us)) < 0) return;
        if (pa_mainloop_poll(loop_) < 0) return;
        pa_mainloop_dispatch(loop_);
    }

    // Runs the loop until the operation has ended; false when it failed, the connection was lost or
    // the deadline passed (the operation is then cancelled).
    bool finish(pa_operation* op, Steady::time_point deadline) {
        if (!op) return false;
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
            auto left = deadline - Steady::now();
            if (!alive() || left <= Steady::duration::zero()) {
                pa_operation_cancel(op);
                break;
            }
            iterate(std::min<Steady::duration>(left, 100ms));
        }
        bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
        pa_operation_unref(op);
        return done;
    }

private:
    pa_mainloop* loop_ = nullptr;
    pa_context* ctx_ = nullptr;
};

class PulseSound final : public ProcessSound {
public:
    explicit PulseSound(pid_t pid) : pid_(pid) {}
    ~PulseSound() override {
        dropStream();
        cancelScan();
        conn_.close();
    }

    // Connects, subscribes to stream changes and takes a first look for the game's stream.
    SoundStatus open() {
        if (!conn_.connect(kServerLimit)) return SoundError{SoundFailure::NoServer};
        const auto deadline = Steady::now() + kServerLimit;
        pa_context_set_subscribe_callback(conn_.ctx(), &PulseSound::onEvent, this);
        pa_operation* op = pa_context_subscribe(conn_.ctx(), PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr);
        if (!op) return SoundError{SoundFailure::OpenGame};
        if (!conn_.finish(op, deadline))
            return SoundError{Steady::now() >= deadline ? SoundFailure::OpenTimeout : SoundFailure::OpenGame};
        if (!startScan()) return SoundError{SoundFailure::OpenGame};
        while (scanPending_ > 0) {
            auto left = deadline - Steady::now();
            if (!conn_.alive()) return SoundError{SoundFailure::OpenGame};
            if (left <= Steady::duration::zero()) return SoundError{SoundFailure::OpenTimeout};
            conn_.iterate(std::min<Steady::duration>(left, 100ms));
        }
        scanDone_ = false;
        if (scanFailed_) return SoundError{SoundFailure::OpenGame};
        if (!applyScan()) return SoundError{SoundFailure::Start};
        return {};
    }

    bool Found() const override { return rec_ != nullptr; }

    bool Read(const std::function<void(std::vector<std::uint8_t>)>& sink) override {
        const auto deadline = Steady::now() + kReadWait;
        for (;;) {
            if (!conn_.alive()) return false;
            maintain();
            std::vector<std::uint8_t> pcm = drain();
            if (!pcm.empty()) {
                sink(std::move(pcm));
                return true;
            }
            auto left = deadline - Steady::now();
            if (left <= Steady::duration::zero()) return true;
            conn_.iterate(left);
        }
    }

private:
    struct Candidate {
        std::uint32_t index = PA_INVALID_INDEX;
        std::uint32_t sink = PA_INVALID_INDEX;
        bool corked = false;
        int kin = 0;  // see kinship()

        // Closer to the game first, then playing before paused.
        bool better(const Candidate& o) const { return kin != o.kin ? kin < o.kin : corked < o.corked; }
        bool same(const Candidate& o) const { return kin == o.kin && corked == o.corked; }
    };

    // Keeps the record stream healthy and the look-out for the game's stream going.
    void maintain() {
        if (rec_) {
            pa_stream_state_t st = pa_stream_get_state(rec_);
            if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) {
                dropStream();
                rescan_ = true;
            }
        }
        if (scanPending_ > 0) return;
        if (scanDone_) {
            scanDone_ = false;
            if (!scanFailed_) applyScan();
        }
        auto now = Steady::now();
        const bool wanted = rescan_ && !rec_ && now - lastScan_ >= kEventScanGap;
        if (wanted || now - lastScan_ >= kRescan) startScan();
    }

    // Lists the sink-inputs and the sinks (for their monitor sources) in one round.
    bool startScan() {
        rescan_ = false;
        lastScan_ = Steady::now();
        scanFailed_ = false;
        scanDone_ = false;
        found_.clear();
        monitors_.clear();
        ops_[0] = pa_context_get_sink_input_info_list(conn_.ctx(), &PulseSound::onInput, this);
        ops_[1] = pa_context_get_sink_info_list(conn_.ctx(), &PulseSound::onSink, this);
        if (!ops_[0] || !ops_[1]) {
            cancelScan();
            return false;
        }
        scanPending_ = 2;
        return true;
    }

    void cancelScan() {
        for (auto*& op : ops_) {
            if (!op) continue;
            pa_operation_cancel(op);
            pa_operation_unref(op);
            op = nullptr;
        }
        scanPending_ = 0;
    }

    void scanPartDone(int part, bool failed) {
        if (ops_[part]) {
            pa_operation_unref(ops_[part]);
            ops_[part] = nullptr;
        }
        if (failed) scanFailed_ = true;
        if (--scanPending_ == 0) scanDone_ = true;
    }

    static void onInput(pa_context*, const pa_sink_input_info* info, int eol, void* self) {
        auto* me = static_cast<PulseSound*>(self);
        if (eol != 0) {
            me->scanPartDone(0, eol < 0);
            return;
        }
        const char* owner = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
        if (!owner) return;
        char* end = nullptr;
        long player = std::strtol(owner, &end, 10);
        if (end == owner || *end != '\0' || player <= 0) return;
        auto kin = kinship(static_cast<pid_t>(player), me->pid_);
        if (!kin) return;
        me->found_.push_back({info->index, info->sink, info->corked != 0, *kin});
    }

    static void onSink(pa_context*, const pa_sink_info* info, int eol, void* self) {
        auto* me = static_cast<PulseSound*>(self);
        if (eol != 0) {
            me->scanPartDone(1, eol < 0);
            return;
        }
        if (info->monitor_source_name) me->monitors_[info->index] = info->monitor_source_name;
    }

    static void onEvent(pa_context*, pa_subscription_event_type_t type, std::uint32_t, void* self) {
        auto* me = static_cast<PulseSound*>(self);
        if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
        // A new stream may be the game's; the recorded one going away ends its record stream on the
        // server's side as well, which maintain() notices.
        me->rescan_ = true;
    }

    // Records the best of the game's streams that the last scan found (the closest to the game,
    // playing rather than paused, the oldest); the one recorded now stays while none is better.
    // False when a record stream could not be made.
    bool applyScan() {
        if (found_.empty()) return true;
        const Candidate* pick = &found_.front();
        for (const auto& c : found_) if (c.better(*pick)) pick = &c;
        auto current =
            std::find_if(found_.begin(), found_.end(), [&](const Candidate& c) { return c.index == recInput_; });
        if (rec_ && current != found_.end() && current->same(*pick)) return true;
        auto monitor = monitors_.find(pick->sink);
        if (monitor == monitors_.end()) return true;  // the sink is new: the next scan sees it
        dropStream();
        return connectStream(pick->index, monitor->second);
    }

    bool connectStream(std::uint32_t input, const std::string& monitor) {
        pa_channel_map map;
        pa_channel_map_init_stereo(&map);
        pa_stream* s = pa_stream_new(conn_.ctx(), "TEKKEN 8 sound", &kFeed, &map);
        if (!s) return false;
        pa_buffer_attr attr;
        std::memset(&attr, 0xff, sizeof attr);  // every field "server's choice"
        attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragment, &kFeed));
        auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        if (pa_stream_set_monitor_stream(s, input) < 0 ||
            pa_stream_connect_record(s, monitor.c_str(), &attr, flags) < 0) {
            pa_stream_unref(s);
            return false;
        }
        rec_ = s;
        recInput_ = input;
        return true;
    }

    void dropStream() {
        if (!rec_) return;
        pa_stream_disconnect(rec_);
        pa_stream_unref(rec_);
        rec_ = nullptr;
        recInput_ = PA_INVALID_INDEX;
    }

    // Everything the record stream holds, holes as zeros of their size.
    std::vector<std::uint8_t> drain() {
        std::vector<std::uint8_t> pcm;
        if (!rec_ || pa_stream_get_state(rec_) != PA_STREAM_READY) return pcm;
        for (;;) {
            const void* data = nullptr;
            std::size_t n = 0;
            if (pa_stream_peek(rec_, &data, &n) < 0) {
                dropStream();
                rescan_ = true;
                break;
            }
            if (n == 0) break;  // nothing more (data is null too)
            const auto* bytes = static_cast<const std::uint8_t*>(data);
            if (bytes) pcm.insert(pcm.end(), bytes, bytes + n);
            else pcm.resize(pcm.size() + n, 0);
            pa_stream_drop(rec_);
        }
        return pcm;
    }

    Connection conn_;
    pid_t pid_;
    pa_stream* rec_ = nullptr;
    std::uint32_t recInput_ = PA_INVALID_INDEX;
    bool rescan_ = true;
    Steady::time_point lastScan_{};
    pa_operation* ops_[2] = {nullptr, nullptr};
    int scanPending_ = 0;
    bool scanDone_ = false;
    bool scanFailed_ = false;
    std::vector<Candidate> found_;
    std::map<std::uint32_t, std::string> monitors_;
};

}  // namespace

struct SoundThread::State {};
SoundThread::SoundThread() = default;
SoundThread::~SoundThread() = default;
SoundStatus SoundThread::ready() const { return {}; }

OpenedSound openProcessSound(std::uint32_t pid) {
    if (pid == 0) return {nullptr, {SoundFailure::NoGame}};
    const auto game = static_cast<pid_t>(pid);
    if (game <= 0 || !procStat(game)) return {nullptr, {SoundFailure::OpenGame}};
    auto sound = std::make_unique<PulseSound>(game);
    if (SoundStatus failed = sound->open()) return {nullptr, *failed};
    return {std::move(sound), {}};
}

constexpr const char* kNoServer = "no sound server (PulseAudio or PipeWire) answered";

base::Result<std::vector<MediaDevice>> pulseSoundInputs() {
    Connection conn;
    if (!conn.connect(kServerLimit)) return base::fail(kNoServer);
    struct List {
        std::vector<MediaDevice> out;
    } list;
    pa_operation* op = pa_context_get_source_info_list(
        conn.ctx(),
        [](pa_context*, const pa_source_info* info, int eol, void* ud) {
            if (eol != 0 || !info || info->monitor_of_sink != PA_INVALID_INDEX) return;
            auto* l = static_cast<List*>(ud);
            const char* desc = info->description && *info->description ? info->description : info->name;
            l->out.push_back({desc, info->name});
        },
        &list);
    if (!conn.finish(op, Steady::now() + kServerLimit)) return base::fail(kNoServer);
    return std::move(list.out);
}

}  // namespace pelorin::platform
