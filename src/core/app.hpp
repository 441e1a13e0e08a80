#pragma once
// The one application object: settings, folders, shared state, the application log and the loops.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/channel.hpp"
#include "base/context.hpp"
#include "base/format.hpp"
#include "base/result.hpp"
#include "capture/card.hpp"
#include "capture/game_sound.hpp"
#include "capture/segment_store.hpp"
#include "capture/sources.hpp"
#include "capture/test_video.hpp"
#include "core/admin.hpp"
#include "core/config.hpp"
#include "core/frames.hpp"
#include "core/jobs.hpp"
#include "core/notices.hpp"
#include "core/recording_loop.hpp"
#include "core/uploads.hpp"
#include "detect/teach.hpp"
#include "platform/admin.hpp"
#include "media/ffmpeg.hpp"
#include "media/tools.hpp"

namespace pelorin::core {

struct Listener;

// The tools' and encoder's part of the application state, guarded by the application's mutex:
// written in app.cpp (finding and downloading the tools, the encoder rule); the recording loop and
// the device answer change it through the calls below.
struct ToolsState {
    std::shared_ptr<const media::Tools> current;  // the tools in use, with their encoder chosen
    std::string err;                              // why the last download failed
    bool downloading = false;
    std::int64_t done = 0, total = 0;             // download progress, bytes
    std::optional<std::vector<capture::Device>> devices;  // the last device list read
    std::string enc;       // the recording's encoder
    std::string encFor;    // the encoder choice it was picked for
    EncoderFallback fallback = EncoderFallback::None;  // why it is not what the choice asks for

    // The recording's encoder for a choice, picked as the choice leads from picked when the choice
    // changed; the flag: newly picked and the CPU for want of a GPU encoder.
    std::pair<std::string, bool> useEncoder(const std::string& choice, const std::string& picked);
    // Sessions kept failing with a GPU encoder: the CPU encoder from now on.
    void cpuFallback();
    // A new encoder choice: whether the recording's encoder stays (it then serves the new choice).
    bool keepsEncoder(const std::string& choice);
    void keepDevices(std::vector<capture::Device> list, std::chrono::steady_clock::time_point at) {
        devices = std::move(list);
        devicesListed = at;
    }
    std::optional<std::chrono::steady_clock::time_point> devicesListed;  // when devices was read
};

class App {
public:
    struct Wake {};

    // Builds the object: settings, language, log ring, clock origin.
    static std::shared_ptr<App> New(base::Context ctx, core::Dirs dirs, std::string siteURL, std::string clientID);
    ~App();

    // Starts the loops and returns when the application context is cancelled.
    void Run();

    // Writes one line to the application log: the time of day, then the formatted text.
    template <class... A>
    void logf(std::string_view format, A&&... args) {
        const base::Arg list[] = {base::Arg(std::forward<A>(args))..., base::Arg(std::string())};
        vlogf(format, std::span<const base::Arg>(list, sizeof...(A)));
    }
    void vlogf(std::string_view format, std::span<const base::Arg> args);

    core::Config Config() const;
    base::Status SetConfig(core::Config next);
    void wake();

    // The state document of /api/state.
    nlohmann::ordered_json Snapshot() const;

    // Reference images (references.cpp): the pack in the data folder's "references" is read at start;
    // going back to the built-in set moves it aside to "references.off".
    void LoadReferences();
    base::Status UseBuiltInReferences();
    // Teaches from frames with the set in use as the starting point; with save, a lesson that passes its
    // checks is added to the pack (written whole, then read again). Errors: Refused (a frame or a
    // name that does not fit; then refusal, when given, says why in parts), WriteFailed (the pack
    // could not be written, the one in use stays).
    base::Result<detect::Lesson> TeachReferences(std::span<const detect::Shot> shots, bool save = true,
                                                 detect::TeachRefusal* refusal = nullptr);
    // Frames to teach from (teach_frames.cpp): about one a second over the last `seconds` of the
    // rolling recording, cut with ffmpeg into the data folder's "frames" (replacing those cut
    // before): {"frames": [{"id": "t123", "t": app-clock seconds}, ...]}, oldest first.
    base::Result<nlohmann::ordered_json> CutTeachFrames(double seconds);
    // The full-size JPEG of an offered frame by its id, and the small one the page shows. Fail
    // (Refused) for an id not offered.
    base::Result<std::string> OfferedFrame(std::string_view id) const;
    base::Result<std::string> OfferedFrameSmall(std::string_view id) const;
    std::vector<std::string> Logs() const;

    // Starts the ffmpeg download in the background unless one runs or the tools are known.
    void DownloadFFmpeg();

    // The desktop's notifications; set before Run (without it, nothing is notified).
    void SetDesktop(Desktop d);

    // Serves the web interface on the listener until ctx is cancelled.
    base::Status Serve(base::Context ctx, Listener listener, std::function<void()> cancel);

    // The preview JPEG of the latest kept frame, made once per kept frame (empty when there is none).
    std::vector<std::uint8_t> Preview();
    // Whether the tools are known (found or downloaded, with their encoder chosen).
    bool ToolsReady() const;
    // Puts a failed or waiting job whose clip was cut back into the upload queue; anything else
    // is ignored.
    void Retry(const std::string& id);
    // The thumbnail JPEG of a job by its id; empty when there is none.
    std::vector<std::uint8_t> Thumbnail(const std::string& id) const;
    // Opens the clips folder in the system's file manager.
    void ShowClipsFolder() const;
    // Whether the system starts this program when the user signs in (its own entry, read each time),
    // and writing or removing that entry.
    bool StartsAtSignIn() const;
    base::Status SetStartAtSignIn(bool on);

    // Google sign-in (uploads.cpp): the OAuth client id, asked from the website once when not
    // known; the address that starts a sign-in; its end from the redirect's values (the waiting
    // uploads then go at once); sign-out, after which the jobs wait for the next sign-in.
    base::Status EnsureClientID();
    base::Result<std::string> SignInURL();
    base::Status FinishSignIn(const std::string& code, const std::string& state);
    void SignOut();

    // The device answer of /api/devices: listed once and kept; refresh lists again (a failed
    // listing keeps the earlier list).
    base::Result<nlohmann::ordered_json> Devices(bool refresh);

    // Administrator rights (admin.cpp): starts an elevated copy that takes over; the error's
    // kind is Cancelled when the user declined.
    base::Status RestartAsAdmin();
    // The recording loop's check of a found game window: each game process once.
    void checkGameAdmin(const capture::Window& w, AdminCheck& st);
    void setGameAdmin(bool elevated);
    // The game is gone (or no longer recorded): the flag is cleared and the next game found is checked.
    void clearGameAdmin(AdminCheck& st);

    // Set once by New, never changed.
    core::Dirs Dirs;

    // What the application reaches outside, replaced by tests before Run, then fixed.
    struct Seams {
        // Frame handling's wall clock.
        std::function<std::chrono::steady_clock::time_point()> frameClock = [] { return std::chrono::steady_clock::now(); };
        // Where DownloadFFmpeg gets the tools from; the device listing; the elevated start (empty:
        // platform::runElevated).
        std::vector<media::Source> ffSources = media::defaultSources();
        // How the tools are looked for, and how often again where nothing can be downloaded (the
        // system's package manager provides them).
        std::function<media::Found(const base::Context&, const std::filesystem::path&)> findTools = media::Find;
        std::chrono::milliseconds toolsLookEvery{5000};
        std::function<base::Result<std::vector<capture::Device>>(const base::Context&, const std::filesystem::path&)>
            listDevices = capture::ListDevices;
        std::function<base::Status(const std::filesystem::path&, const std::string&)> runAsAdmin;
        // The recording loop's surroundings. Empty runSession and pickEncoder mean the recorder's Run
        // and the tools' PickEncoder.
        std::function<base::Result<capture::Window>()> findGame = capture::FindGame;
        std::function<bool(capture::Window&)> refreshWindow = [](capture::Window& w) { return w.Refresh(); };
        std::function<base::Status(const base::Context&, const capture::Signal&, const capture::SessionOpts&)> runSession;
        std::function<base::Result<std::shared_ptr<capture::SoundFeed>>(std::uint32_t pid)> startGameAudio = capture::StartGameSound;
        std::function<base::Result<std::shared_ptr<capture::SoundFeed>>(const std::filesystem::path&, std::string_view)>
            startDeviceAudio = capture::StartCardSound;
        std::function<base::Result<std::shared_ptr<capture::SoundFeed>>(const std::filesystem::path&,
                                                                   const std::filesystem::path&)>
            startFileAudio = capture::StartFileSound;
        std::function<std::string(const media::Tools&)> pickEncoder;
        // The loop's and the watchdogs' clock (the app clock is its time since t0); how long a wait of
        // d really lasts (tests shorten waits and note them); the watchdogs' look interval.
        std::function<std::chrono::steady_clock::time_point()> recClock = [] { return std::chrono::steady_clock::now(); };
        std::function<std::chrono::milliseconds(std::chrono::milliseconds)> waitLength;
        std::chrono::milliseconds watchTick{2000};
        // The video recorded instead of the game; empty: PL_TEST_VIDEO, read when the loop starts.
        std::optional<std::filesystem::path> testVideo;
        // Whether a match job is being saved or encoded; called with mu held. New sets it to the jobs'.
        std::function<bool()> jobsBusy = [] { return false; };
        // Whether the game's process runs with rights this program lacks, and why (the system's answer).
        std::function<std::pair<bool, std::string>(std::uint32_t)> gameAsAdmin = platform::gameAsAdmin;
        // Bytes free for the user on the disk that holds path; -1 when unknown.
        std::function<std::int64_t(const std::filesystem::path&)> freeSpace = [](const std::filesystem::path& p) {
            std::error_code ec;
            const auto s = std::filesystem::space(p, ec);
            return ec ? std::int64_t(-1) : static_cast<std::int64_t>(s.available);
        };
        // How often the upload worker offers the waiting jobs again.
        std::chrono::milliseconds rescanEvery{30000};
    };

    // Tests reach the private state through this seam only (tests/support/app_access.hpp).
    struct TestAccess;

private:
    App() = default;
    // Parts of Snapshot, called with mu held: the "rec" object, and the encoder in use (or about
    // to be), its fallback reason and whether the recording still uses an earlier choice's encoder.
    nlohmann::json recSnapshot() const;
    struct EncoderState {
        std::string using_;
        EncoderFallback fallback = EncoderFallback::None;
        bool pending = false;
    };
    EncoderState encoderState() const;
    // Tells the player through the desktop, at most once a minute for the same reason.
    void notice(Notice n, const std::string& title, const std::string& text);
    void toolsLoop(std::stop_token stop);
    void recLoop(std::stop_token stop);
    void worker(std::stop_token stop);
    void checkSelfAdmin();

    // Frame handling (frames.cpp): the frame callback of every recording run, called on one
    // thread in time order with a 1280×720 RGB frame and its app-clock time.
    void handleFrame(std::span<const std::uint8_t> rgb, double t);
    // Its steps: the frame's features (and the names' reading of them), the phase outside a
    // match, and a match frame's names, thumbnail and live score.
    detect::Features analyzeFrame(const detect::Frame& frame, double t);
    void showOutsideMatch(const detect::Features& f);
    void readNames(const detect::Frame& frame, std::chrono::steady_clock::time_point wall);
    void matchFrame(std::span<const std::uint8_t> rgb, double t, const detect::Features& f);
    void setPhase(std::string text);
    // The diagnostic screenshot rule: a versus screen not followed by a recognised screen.
    void diagFrame(std::chrono::steady_clock::time_point wall, const detect::Features& f,
                   std::span<const std::uint8_t> rgb);

    // Recording loop (recording_loop.cpp) and watchdogs (watch.cpp).
    bool recordGame(const media::Tools& t, recLoopState& st, const core::Config& c);
    bool recordCard(const media::Tools& t, recLoopState& st, const core::Config& c);
    bool recordTest(const media::Tools& t, recLoopState& st, const core::Config& c, const std::filesystem::path& file);
    bool session(const media::Tools& t, recLoopState& st, const core::Config& c, sessionPlan plan);
    // Its steps: the recording's part set for the new session, the recording run's options, the
    // run itself, and what a failed run changes (the method, the encoder) and logs.
    std::shared_ptr<capture::Recorder> sessionStarts(const sessionPlan& plan, const core::Config& c);
    capture::SessionOpts sessionOptions(const sessionPlan& plan, const std::string& encoder, const core::Config& c);
    base::Status runSession(const std::shared_ptr<capture::Recorder>& r, const capture::Signal& stop,
                            const capture::SessionOpts& o);
    void sessionFailed(recLoopState& st, const sessionPlan& plan, const std::string& encoder, const base::Error& err,
                       std::chrono::steady_clock::duration ran);
    std::pair<std::string, bool> recEncoder(const media::Tools& t, const core::Config& c);
    std::string cardDeviceId(const media::Tools& t, const std::string& name, bool video);
    void setRec(RecState state, std::string err);
    bool waitWake(std::chrono::milliseconds d);
    bool diskFull(recLoopState& st, const std::shared_ptr<capture::Recorder>& r);
    void leaveGame(recLoopState& st);
    double appSeconds(std::chrono::steady_clock::time_point at) const;
    void watchGame(capture::Window w, capture::Signal stop, base::Channel<std::string>& msg);
    void watchCard(capture::Signal stop, base::Channel<std::string>& msg);
    void watch(const capture::Signal& stop, base::Channel<std::string>& msg,
               const std::function<std::optional<std::string>(bool restartPending)>& look);
    std::optional<std::string> lookGame(gameWatch& g, bool restartPending);
    void lookSound(std::chrono::steady_clock::duration age);
    std::optional<std::string> lookCard(bool restartPending);
    bool busy() const;

    // Match jobs (jobs.cpp). Job fields change only through setJob, under mu.
    void onMatch(detect::Match m);
    void setJob(const std::shared_ptr<Job>& job, const std::function<void(Job&)>& change);
    // Cuts a job's clip on a task of its own; the hold keeps its footage meanwhile.
    void startCut(const std::shared_ptr<capture::Recorder>& r, const std::shared_ptr<Job>& job, std::int64_t hold);
    void cutClip(std::stop_token stop, const std::shared_ptr<capture::Recorder>& r, const std::shared_ptr<Job>& job,
                 std::int64_t hold);
    // Footage of an earlier start that jobs wait to have cut, and those cuts once the recorder has it.
    capture::Carried carriedFootage();
    void cutCarried(const std::shared_ptr<capture::Recorder>& r);
    // Clips of the clips folder that no job names become jobs waiting to upload (r probes them).
    void adoptClips(capture::Recorder& r);
    // Done matches older than this were trimmed from the list (none when fewer were kept); mu held.
    WallTime trimmedDoneBefore() const;
    // Deletes the oldest uploaded clips beyond the player's limit and counts what stays (kept_clips.cpp).
    void keepClipsWithin();
    void saveJobs();
    void loadJobs();
    // One log line for a file of the pack that was not taken (references.cpp).
    void logRefusal(const detect::Refusal& r);
    // Removes the teaching frames of an earlier start, whose times belong to another clock (teach_frames.cpp).
    void dropTeachFrames();
    // Upload worker (uploads.cpp): waiting jobs offered again, one upload attempt, the "google"
    // part of the state (called with mu held).
    void requeueWaiting(bool all = false);
    // Notes a failed upload of job id: when the periodic offer takes it again. Whether this failure
    // is news to log (not the same as the last one logged for the job).
    bool backOff(const std::string& id, const std::string& why);
    void process(const std::shared_ptr<Job>& job);
    // The clip of a job being uploaded: sent (in its kept session), its Drive id written down; false
    // when it has to wait.
    bool uploadClip(const std::shared_ptr<Job>& job, const Job& now, const DriveMeta& meta);
    // The thumbnail of a job whose clip is on Drive, unless one is there already.
    void sendThumb(const std::shared_ptr<Job>& job, const Job& now, const DriveMeta& meta);
    nlohmann::json googleState() const;

    // Set once by New, never changed.
    base::Context ctx;
    std::chrono::steady_clock::time_point t0;
    base::Channel<Wake> recWake{1};
    base::Channel<Wake> toolsWake{1};  // the tools are looked for again at once (the page's "check again")
    Seams seams;

    mutable std::mutex mu;
    // Guarded by mu, each part written by the file named.
    core::Config cfg;               // app.cpp, and the client id in uploads.cpp
    std::deque<std::string> logs;   // app.cpp
    ToolsState tools;               // app.cpp
    AdminState admin;               // admin.cpp
    FrameState frames;              // frames.cpp
    RecordingState recording;       // recording_loop.cpp, watch.cpp

    FrameReader reader;             // frames.cpp, on the analysis-frame thread only
    SignInState signIn;             // uploads.cpp
    JobsState jobs;                 // jobs.cpp, uploads.cpp; its cut tasks are joined before the fields above go

    std::mutex saveMu;  // orders whole settings changes, so the file always holds the settings in force
    std::mutex noticeMu;       // guards desktop, noticeGate and noticeFailSaid (notices.cpp)
    Desktop desktop;
    NoticeGate noticeGate;
    bool noticeFailSaid = false;
    std::mutex refsMu;  // one change of the pack, or one cut of teaching frames, at a time
    std::vector<std::jthread> loops;
    std::mutex dlMu;       // guards dlTask
    std::jthread dlTask;   // the running or last download; declared last, so joined first
};

}  // namespace pelorin::core
