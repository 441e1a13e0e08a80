// The recording loop: waits for the tools, then records the game, a capture card or a test video,
// session after session, walking through the capture methods and falling back to the CPU encoder
// when sessions keep failing.
#include "core/recording_loop.hpp"

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <thread>

#include "base/paths.hpp"
#include "core/app.hpp"
#include "i18n/i18n.hpp"
#include "platform/log.hpp"
#include "platform/thread_name.hpp"

namespace pelorin::core {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr double kKeepSeconds = 480;
constexpr auto kQuickFail = 15s;
constexpr auto kRelistEvery = 60s;  // a missing card device is looked for in a new list this often
// The waits after sessions that found the disk full: the first, doubled up to the longest.
constexpr std::chrono::milliseconds kDiskWaitFirst = 5s, kDiskWaitLongest = 2min;
constexpr std::size_t kShortErr = 300;

using capture::Method;
// The window itself by gfxcapture is left out when the game fills its monitor; GDI's grab, which needs
// neither gfxcapture nor desktop duplication, comes last.
constexpr Method kWindowedModes[] = {Method::Monitor, Method::Dda, Method::Window, Method::Gdi};
constexpr Method kFullModes[] = {Method::Monitor, Method::Dda, Method::Gdi};

// Object addresses in ffmpeg's messages ("[dshow @ 000001a2b3c4]").
const std::regex& addressPattern() {
    static const std::regex re("@ (0x)?[0-9a-fA-F]+");
    return re;
}

fs::path testVideoFromEnv() {
    const char* v = std::getenv("PL_TEST_VIDEO");
    return v && *v ? base::pathFromUtf8(v) : fs::path();
}

}  // namespace

std::span<const capture::Method> gameModes(bool full) {
    if (full) return kFullModes;
    return kWindowedModes;
}

int nextCapture(int pos, bool full) {
    const int n = static_cast<int>(gameModes(full).size());
    return ((pos + 1) % n + n) % n;
}

std::string_view recStateText(RecState s) {
    constexpr std::string_view texts[] = {"", "tools", "error", "game", "card", "recording"};
    return texts[static_cast<std::size_t>(s)];
}

bool inputFailed(const base::Error& e) { return e.is(base::ErrorKind::InputFailed); }

std::string shortErr(const base::Error& e) {
    std::string s = e.message;
    if (auto nl = s.find('\n', 1); nl != std::string::npos) s.resize(nl);
    if (s.size() > kShortErr) {
        std::size_t n = kShortErr;
        // Never half a character.
        while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
        s = s.substr(0, n) + "…";
    }
    return s;
}

std::string normErr(std::string_view shortText) {
    return std::regex_replace(std::string(shortText), addressPattern(), "@");
}

void App::setRec(RecState state, std::string err) {
    std::lock_guard lock(mu);
    recording.state = state;
    recording.err = std::move(err);
}

bool App::waitWake(std::chrono::milliseconds d) {
    if (seams.waitLength) d = seams.waitLength(d);
    recWake.receiveFor(d, ctx.token());
    return !ctx.cancelled();
}

double App::appSeconds(std::chrono::steady_clock::time_point at) const {
    return std::chrono::duration<double>(at - t0).count();
}

void App::recLoop(std::stop_token) {
    recLoopState st;
    const fs::path video = seams.testVideo ? *seams.testVideo : testVideoFromEnv();
    while (!ctx.cancelled()) {
        const core::Config c = Config();
        std::shared_ptr<const media::Tools> t;
        std::shared_ptr<capture::Recorder> r;
        {
            std::lock_guard lock(mu);
            t = tools.current;
            r = recording.rec;
        }
        if (!t) {
            setRec(RecState::Tools, "");
            setPhase(i18n::T("phase.preparing"));
            if (!waitWake(2s)) return;
            continue;
        }
        if (!r) {
            // Footage an earlier start kept for its matches is found again and cut.
            auto made = capture::NewRecorder(Dirs.Data / "rec", t->FFmpeg, t->FFprobe, kKeepSeconds, carriedFootage());
            if (!made) {
                setRec(RecState::Error, made.error().message);
                if (!waitWake(10s)) return;
                continue;
            }
            r = std::move(*made);
            r->Logf = [this](const std::string& line) { logf("%s", line); };
            {
                std::lock_guard lock(mu);
                recording.rec = r;
            }
            cutCarried(r);
            adoptClips(*r);
        }
        bool goOn = !video.empty()      ? recordTest(*t, st, c, video)
                    : c.Source == SourceKind::Card ? recordCard(*t, st, c)
                                         : recordGame(*t, st, c);
        if (!goOn) return;
    }
}

// Another source than the game window: what its picture proved is not the game's, the game's
// capture starts afresh when the loop comes back to it, and its process is checked again.
void App::leaveGame(recLoopState& st) {
    clearGameAdmin(st.admin);
    st.lastWindow = {};
    std::lock_guard lock(mu);
    frames.captureRestarted();
}

bool App::recordGame(const media::Tools& t, recLoopState& st, const core::Config& c) {
    auto found = seams.findGame();
    if (!found) {
        clearGameAdmin(st.admin);
        setRec(RecState::Game, "");
        setPhase(i18n::T("phase.waitGame"));
        if (!st.waitLogged) {
            logf("%s", i18n::T("log.waitGame"));
            st.waitLogged = true;
        }
        return waitWake(2s);
    }
    capture::Window w = std::move(*found);
    st.waitLogged = false;
    checkGameAdmin(w, st.admin);

    const bool full = w.FillsMonitor();
    const auto modes = gameModes(full);
    capture::Method method = capture::Method::Monitor;
    {
        std::lock_guard lock(mu);
        if (w.HWND != st.lastWindow || full != st.lastFull) {
            st.lastWindow = w.HWND;
            st.lastFull = full;
            st.quickFails = 0;  // failures of the window as it was walk nothing for this one
            recording.capIdx = 0;
            recording.capSwitches = 0;
            recording.capHinted = false;
            frames.captureRestarted();
        }
        if (recording.capIdx < 0 || recording.capIdx >= static_cast<int>(modes.size())) recording.capIdx = 0;
        method = modes[static_cast<std::size_t>(recording.capIdx)];
    }

    sessionPlan plan;
    plan.source = capture::GameSource(w, method, t.CanCapture(ctx), c.Resolution);
    if (auto a = seams.startGameAudio(w.PID)) {
        plan.audio = std::move(*a);
        plan.audioDesc = plan.audio->Desc();
    } else {
        if (!st.noAudioLogged) {
            logf("%s", i18n::T("log.noGameAudio", a.error()));
            st.noAudioLogged = true;
        }
        plan.audioDesc = "audio.noneNoApp";
    }
    plan.methods = static_cast<int>(modes.size());
    plan.win = w;
    plan.watchWindow = true;
    plan.startMsg = [desc = plan.source.Desc, w, res = c.Resolution, audio = plan.audioDesc](const std::string& enc) {
        return i18n::T("log.recStart", i18n::T(desc), w.W, w.H, res, i18n::T(audio), enc);
    };
    return session(t, st, c, std::move(plan));
}

// What ffmpeg opens for a device the settings name: the device list's id, listed again when the
// name is not in the kept list; the name itself when no list knows it.
std::string App::cardDeviceId(const media::Tools& t, const std::string& name, bool video) {
    auto find = [&](const std::vector<capture::Device>& list) -> std::optional<std::string> {
        for (const capture::Device& d : list) {
            if (d.Name == name && (video ? d.Video : d.Audio)) return video ? d.VideoId : d.AudioId;
        }
        return std::nullopt;
    };
    {
        std::lock_guard lock(mu);
        if (tools.devices) {
            if (auto id = find(*tools.devices)) return *id;
        }
        // A device that is missing is looked for in a new list at most once a minute: a listing
        // takes seconds, and the card's retries come every few.
        if (tools.devicesListed && seams.recClock() - *tools.devicesListed < kRelistEvery) return name;
    }
    if (auto listed = seams.listDevices(ctx, t.FFmpeg)) {
        auto id = find(*listed);
        std::lock_guard lock(mu);
        tools.keepDevices(std::move(*listed), seams.recClock());
        if (id) return *id;
    }
    return name;
}

bool App::recordCard(const media::Tools& t, recLoopState& st, const core::Config& c) {
    leaveGame(st);
    if (c.CardVideo.empty()) {
        setRec(RecState::Card, "");
        setPhase(i18n::T("phase.waitCard"));
        return waitWake(2s);
    }
    int attempt = 0;
    {
        std::lock_guard lock(mu);
        if (c.CardVideo != st.lastCard) {
            st.lastCard = c.CardVideo;
            st.quickFails = 0;
            recording.capIdx = 0;
        }
        attempt = std::clamp(recording.capIdx, 0, 2);
    }

    sessionPlan plan;
    plan.source = capture::CardSource(cardDeviceId(t, c.CardVideo, true), c.Resolution, attempt);
    plan.audioDesc = "audio.none";
    if (!c.CardAudio.empty()) {
        if (auto a = seams.startDeviceAudio(t.FFmpeg, cardDeviceId(t, c.CardAudio, false))) {
            plan.audio = std::move(*a);
            plan.audioDesc = plan.audio->Desc();
            st.cardAudioFailed.clear();
        } else if (c.CardAudio != st.cardAudioFailed) {
            logf("%s", i18n::T("log.cardAudioFailed", a.error()));
            st.cardAudioFailed = c.CardAudio;
        }
    }
    plan.methods = 3;
    plan.win.Title = c.CardVideo;
    plan.startMsg = [name = c.CardVideo, res = c.Resolution, audio = plan.audioDesc](const std::string& enc) {
        return i18n::T("log.cardStart", name, res, i18n::T(audio), enc);
    };
    return session(t, st, c, std::move(plan));
}

// A video file instead of the game: one way of recording it, watched like a card.
bool App::recordTest(const media::Tools& t, recLoopState& st, const core::Config& c, const fs::path& file) {
    leaveGame(st);
    {
        std::lock_guard lock(mu);
        recording.capIdx = 0;
    }
    sessionPlan plan;
    plan.source = capture::TestSource(file, c.Resolution);
    if (auto a = seams.startFileAudio(t.FFmpeg, file)) {
        plan.audio = std::move(*a);
        plan.audioDesc = plan.audio->Desc();
    } else {
        // A video without sound is recorded as it is.
        plan.audioDesc = "audio.testNone";
        platform::stdlog("test video sound: " + a.error().message);
    }
    plan.methods = 1;
    plan.win.Title = base::utf8(file.filename());
    const std::pair<int, int> size = capture::CaptureSize(c.Resolution);
    plan.startMsg = [size, res = c.Resolution, audio = plan.audioDesc](const std::string& enc) {
        return i18n::T("log.recStart", i18n::T("src.test"), size.first, size.second, res, i18n::T(audio), enc);
    };
    return session(t, st, c, std::move(plan));
}

std::pair<std::string, bool> App::recEncoder(const media::Tools& t, const core::Config& c) {
    const std::string picked = seams.pickEncoder ? seams.pickEncoder(t) : t.PickEncoder(ctx);
    std::lock_guard lock(mu);
    return tools.useEncoder(c.Encoder, picked);
}

bool App::session(const media::Tools& t, recLoopState& st, const core::Config& c, sessionPlan plan) {
    auto [encoder, noGpu] = recEncoder(t, c);
    std::shared_ptr<capture::Recorder> r = sessionStarts(plan, c);
    if (noGpu) logf("%s", i18n::T("log.noGpu"));
    if (!st.quiet()) logf("%s", plan.startMsg(encoder));

    capture::Signal stop;
    base::Channel<std::string> msg(1);
    std::jthread dog([this, watchWindow = plan.watchWindow, w = plan.win, stop, &msg] {
        platform::nameThisThread("source watcher");
        if (watchWindow) watchGame(w, stop, msg);
        else watchCard(stop, msg);
    });

    const auto started = seams.recClock();
    auto opts = sessionOptions(plan, encoder, c);
    opts.FpsMode = t.HasOption("-fps_mode", ctx);
    base::Status res = runSession(r, stop, opts);
    const auto ran = seams.recClock() - started;

    stop.raise();
    dog.join();
    {
        std::lock_guard lock(mu);
        recording.sound.reset();
        recording.soundMissing = false;
    }
    if (plan.audio) plan.audio->Close();
    const std::optional<std::string> message = msg.tryReceive();

    if (!res && res.error().is(base::ErrorKind::WriteFailed)) return diskFull(st, r);
    if (!res) {
        sessionFailed(st, plan, encoder, res.error(), ran);
        return waitWake(st.quiet() ? 20s : 5s);
    }
    st.diskWait = 0ms;
    st.diskFullSaid = false;
    st.quickFails = 0;
    st.lastErr.clear();
    st.errRepeat = 0;
    if (message) logf("%s", *message);
    return !ctx.cancelled();
}

std::shared_ptr<capture::Recorder> App::sessionStarts(const sessionPlan& plan, const core::Config& c) {
    std::shared_ptr<capture::Recorder> r;
    {
        std::lock_guard lock(mu);
        r = recording.rec;
        const auto n = seams.recClock();
        recording.win = plan.win;
        recording.src = plan.source.Desc;
        recording.audio = plan.audioDesc;
        recording.sound = plan.audio;
        recording.soundMissing = false;
        recording.since = n;
        recording.height = c.Resolution;
        frames.sessionStarted(n, appSeconds(n));
        recording.staleWarned = false;
    }
    setRec(RecState::Recording, "");
    setPhase(i18n::T("phase.idle"));
    return r;
}

capture::SessionOpts App::sessionOptions(const sessionPlan& plan, const std::string& encoder, const core::Config& c) {
    capture::SessionOpts o;
    o.Source = plan.source;
    o.Encoder = encoder;
    o.Height = c.Resolution;
    o.Audio = plan.audio;
    o.T0 = t0;
    o.OnFrame = [this](double at, std::span<const std::uint8_t> rgb) { handleFrame(rgb, at); };
    o.Logf = [this](const std::string& line) { logf("%s", line); };
    return o;
}

base::Status App::runSession(const std::shared_ptr<capture::Recorder>& r, const capture::Signal& stop, const capture::SessionOpts& o) {
    base::Status res = seams.runSession ? seams.runSession(ctx, stop, o) : r->Run(ctx, stop, o);
    // A capture that ends by itself (x11grab when the window closes) is a failure, not a stop.
    if (res && !stop.raised() && !ctx.cancelled()) res = base::fail("ffmpeg: exit status 0 (the capture ended by itself)");
    return res;
}

// The recording could not write: no other capture method or encoder would help. The rolling
// recording gives up what no match being saved needs, and the loop tries again after a wait that
// grows; the page says how much room is left, the log says it once.
bool App::diskFull(recLoopState& st, const std::shared_ptr<capture::Recorder>& r) {
    if (r) r->DropUnheld();
    const std::int64_t mb = seams.freeSpace(Dirs.Data) / (1024 * 1024);
    const fs::path drive = Dirs.Data.root_name().empty() ? Dirs.Data : Dirs.Data.root_name();
    const std::string where = base::utf8(drive);
    setRec(RecState::Error, i18n::T("rec.diskFull", mb, where));
    setPhase(i18n::T("rec.pvStopped"));
    if (!st.diskFullSaid) logf("%s", i18n::T("log.diskFull", mb, where));
    st.diskFullSaid = true;
    st.diskWait = std::clamp(st.diskWait * 2, kDiskWaitFirst, kDiskWaitLongest);
    return waitWake(st.diskWait);
}

void App::sessionFailed(recLoopState& st, const sessionPlan& plan, const std::string& encoder, const base::Error& err,
                        std::chrono::steady_clock::duration ran) {
    const std::string brief = shortErr(err);
    const std::string norm = normErr(brief);
    if (norm == st.lastErr) {
        ++st.errRepeat;
    } else {
        st.lastErr = norm;
        st.errRepeat = 1;
    }
    if (st.errRepeat <= 3) logf("%s", i18n::T("log.recStopped", err));
    setRec(RecState::Error, brief);
    setPhase(i18n::T("rec.pvStopped"));
    if (ran < kQuickFail) ++st.quickFails;
    if (st.quickFails <= 1) return;
    // Quick failures twice in a row: the next capture method, or else the CPU encoder (unless the
    // input itself would not open, which another encoder cannot mend).
    st.quickFails = 0;
    bool nextMethod = false, toCpu = false;
    {
        std::lock_guard lock(mu);
        if (recording.capIdx + 1 < plan.methods) {
            ++recording.capIdx;
            frames.captureRestarted();
            nextMethod = true;
        } else if (encoder != "libx264" && !inputFailed(err)) {
            tools.cpuFallback();
            recording.capIdx = 0;
            frames.captureRestarted();
            toCpu = true;
        }
    }
    if (nextMethod && !st.quiet()) logf("%s", i18n::T("log.methodFailed"));
    if (toCpu) logf("%s", i18n::T("log.cpuFallback"));
}

}  // namespace pelorin::core
