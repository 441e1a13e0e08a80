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
#include "capture/devices.hpp"
#include "capture/game.hpp"
#include "capture/recorder.hpp"
#include "core/config.hpp"
#include "detect/features.hpp"
#include "detect/namehud.hpp"
#include "detect/tracker.hpp"
#include "media/ffmpeg.hpp"
#include "media/tools.hpp"

namespace pelorin::gdrive {
class Client;
}

namespace pelorin::core {

struct Listener;

// A recent in-match thumbnail: the frame's app-clock time and a 480×270 JPEG.
struct thumbShot {
    double t = 0;
    std::vector<std::uint8_t> jpg;
};

// The diagnostic screenshot rule's state.
struct diagState {
    bool waiting = false;  // a versus screen was seen and no match picture since
    std::chrono::steady_clock::time_point vsAt;
    double bestHUD = 0;  // best HUD caption score since the versus screen
    int saved = 0;       // screenshots saved in this run of the program
};
struct AdminCheck;
struct Job;
struct recLoopState;
struct sessionPlan;
struct gameWatch;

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
    std::vector<std::string> Logs() const;

    // Starts the ffmpeg download in the background unless one runs or the tools are known.
    void DownloadFFmpeg();

    // Serves the web interface on the listener until ctx is cancelled.
    base::Status Serve(base::Context ctx, Listener listener, std::function<void()> cancel);

    // The preview JPEG of the latest kept frame, made once per kept frame (empty when there is none).
    std::vector<std::uint8_t> Preview();
    // Whether the tools are known (found or downloaded, with their encoder chosen).
    bool ToolsReady() const;
    // Puts a failed or waiting job whose clip was cut back into the upload queue; anything else
    // is ignored.
    void Retry(const std::string& id);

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
    // message is platform::kCancelled when the user declined.
    base::Status RestartAsAdmin();
    // The recording loop's check of a found game window: each game process once.
    void checkGameAdmin(const capture::Window& w, AdminCheck& st);
    void setGameAdmin(bool elevated);

    // Set once by New, never changed.
    core::Dirs Dirs;

    // Tests reach the private state through this seam only (tests/support/app_access.hpp).
    struct TestAccess;

private:
    App() = default;
    // Parts of Snapshot, called with mu held: the "rec" object, and the encoder in use (or about
    // to be), its fallback reason and whether the recording still uses an earlier choice's encoder.
    nlohmann::json recSnapshot() const;
    struct EncoderState {
        std::string using_, fallback;
        bool pending = false;
    };
    EncoderState encoderState() const;
    void toolsLoop(std::stop_token stop);
    void recLoop(std::stop_token stop);
    void worker(std::stop_token stop);

    // Frame handling (frames.cpp): the frame callback of every recording run, called on one
    // thread in time order with a 1280×720 RGB frame and its app-clock time.
    void handleFrame(std::span<const std::uint8_t> rgb, double t);
    void setPhase(std::string text);
    // The diagnostic screenshot rule: a versus screen not followed by a recognised screen.
    void diagFrame(std::chrono::steady_clock::time_point wall, const detect::Features& f,
                   std::span<const std::uint8_t> rgb);
    // The wall clock of frame handling; tests replace it before the first frame.
    std::function<std::chrono::steady_clock::time_point()> frameClock = [] { return std::chrono::steady_clock::now(); };

    // Set once by New, never changed.
    base::Context ctx;
    std::chrono::steady_clock::time_point t0;
    base::Channel<Wake> recWake{1};
    // Where DownloadFFmpeg gets the tools from; may be replaced before Run (tests), then fixed.
    std::vector<media::Source> ffSources = media::defaultSources();
    // The device listing and the elevated start (empty: capture::RunAsAdmin), replaced by tests
    // before Run, then fixed.
    std::function<base::Result<std::vector<capture::Device>>(const base::Context&, const std::filesystem::path&)>
        listDevices = capture::ListDevices;
    std::function<base::Status(const std::filesystem::path&, const std::string&)> runAsAdmin;

    // Recording loop (record.cpp) and watchdogs (watch.cpp).
    bool recordGame(const media::Tools& t, recLoopState& st, const core::Config& c);
    bool recordCard(const media::Tools& t, recLoopState& st, const core::Config& c);
    bool recordTest(const media::Tools& t, recLoopState& st, const core::Config& c, const std::filesystem::path& file);
    bool session(const media::Tools& t, recLoopState& st, const core::Config& c, sessionPlan plan);
    std::pair<std::string, bool> recEncoder(const media::Tools& t, const core::Config& c);
    std::string cardDeviceId(const media::Tools& t, const std::string& name, bool video);
    void setRec(std::string state, std::string err);
    bool waitWake(std::chrono::milliseconds d);
    double appSeconds(std::chrono::steady_clock::time_point at) const;
    void watchGame(capture::Window w, capture::Signal stop, base::Channel<std::string>& msg);
    void watchCard(capture::Signal stop, base::Channel<std::string>& msg);
    void watch(const capture::Signal& stop, base::Channel<std::string>& msg,
               const std::function<std::optional<std::string>(bool restartPending)>& look);
    std::optional<std::string> lookGame(gameWatch& g, bool restartPending);
    std::optional<std::string> lookCard(bool restartPending);
    bool busy() const;

    // What the recording loop reaches outside, replaced by tests before Run, then fixed. Empty
    // runSession and pickEncoder mean the recorder's Run and the tools' PickEncoder.
    std::function<base::Result<capture::Window>()> findGame = capture::FindGame;
    std::function<bool(capture::Window&)> refreshWindow = [](capture::Window& w) { return w.Refresh(); };
    std::function<base::Status(const base::Context&, const capture::Signal&, const capture::SessionOpts&)> runSession;
    std::function<base::Result<std::shared_ptr<capture::Audio>>(std::uint32_t pid)> startGameAudio = capture::StartAudio;
    std::function<base::Result<std::shared_ptr<capture::Audio>>(const std::filesystem::path&, std::string_view)>
        startDeviceAudio = capture::StartDeviceAudio;
    std::function<base::Result<std::shared_ptr<capture::Audio>>(const std::filesystem::path&,
                                                               const std::filesystem::path&)>
        startFileAudio = capture::StartFileAudio;
    std::function<std::string(const media::Tools&)> pickEncoder;
    // The loop's and the watchdogs' clock (the app clock is its time since t0); how long a wait of
    // d really lasts (tests shorten waits and note them); the watchdogs' look interval.
    std::function<std::chrono::steady_clock::time_point()> recClock = [] { return std::chrono::steady_clock::now(); };
    std::function<std::chrono::milliseconds(std::chrono::milliseconds)> waitLength;
    std::chrono::milliseconds watchTick{2000};
    // The video recorded instead of the game; empty: PL_TEST_VIDEO, read when the loop starts.
    std::optional<std::filesystem::path> testVideo;
    // Whether a match job is being saved or encoded; called with mu held. The jobs fill it in.
    std::function<bool()> jobsBusy = [] { return false; };
    // How often the upload worker offers the waiting jobs again; tests shorten it before Run.
    std::chrono::milliseconds rescanEvery{30000};

    mutable std::mutex mu;
    // Guarded by mu.
    core::Config cfg;
    std::shared_ptr<const media::Tools> tools;
    std::vector<std::uint8_t> preview;
    std::string toolsErr;
    bool dlActive = false;
    std::int64_t dlDone = 0;
    std::int64_t dlTotal = 0;
    bool selfAdmin = false;
    bool gameAdmin = false;
    std::string phase;
    int liveMe = 0;
    int liveOpp = 0;
    std::string liveOppCh;
    std::deque<std::string> logs;
    std::string recState;
    std::string recErr;
    std::string recEnc;
    std::string recEncFor;
    std::string encFallback;
    std::optional<std::vector<capture::Device>> devs;  // the last device list read

    // Frame handling (frames.cpp). Wall-clock instants are steady-clock time points.
    detect::Features lastFeat;
    std::chrono::steady_clock::time_point frameAt;       // the latest frame was handled
    std::chrono::steady_clock::time_point resultSeen;    // a result screen was last handled
    std::chrono::steady_clock::time_point frameChanged;  // the signature last changed, or a dark frame came
    double lastBright = 0;                               // app clock: the latest frame that was not dark
    bool capProven = false;                              // the running capture has shown the match HUD
    std::uint64_t frameSig = 0;
    std::vector<std::uint8_t> lastFrame;                 // a copy of a recent frame, at most 1 s old
    double lastFrameT = 0;
    bool inMatch = false;
    std::vector<thumbShot> thumbs;                       // at most 100
    diagState diag;

    // Recording loop (record.cpp) and watchdogs (watch.cpp).
    std::shared_ptr<capture::Recorder> rec;
    capture::Window recWin;
    std::string recSrc;
    std::string recAudio;
    std::chrono::steady_clock::time_point recSince;
    int recHeight = 0;
    int capIdx = 0;
    int capSwitches = 0;
    bool capHinted = false;
    bool staleWarned = false;

    // Used on the analysis-frame thread only.
    detect::NameHUD names;
    bool namesLog = false;
    std::chrono::steady_clock::time_point lastNames;
    detect::Tracker tracker;

    // Match jobs (jobs.cpp). Job fields change only through setJob, under mu.
    void onMatch(detect::Match m);
    void setJob(const std::shared_ptr<Job>& job, const std::function<void(Job&)>& change);
    void cutClip(std::stop_token stop, const std::shared_ptr<capture::Recorder>& r, const std::shared_ptr<Job>& job,
                 std::int64_t hold);
    void saveJobs();
    void loadJobs();
    std::chrono::system_clock::time_point t0Wall;  // set once by New: the wall clock at t0
    std::vector<std::shared_ptr<Job>> jobs;        // guarded by mu; oldest first
    // The upload queue, made once: cut (and retried) jobs for the upload worker, which receives them.
    base::Channel<std::shared_ptr<Job>> queue{100};
    std::mutex jobsSaveMu;                         // orders whole saves, so the file holds the newest list
    std::mutex cutMu;                              // guards cuts and cutsDone
    std::set<std::thread::id> cutsDone;            // cut tasks that have finished and may be joined
    std::list<std::jthread> cuts;                  // the cut tasks; joined before the fields they use go

    // The Drive client (uploads.cpp): made by New from the settings; it has its own lock, taken
    // after mu when both are held.
    std::shared_ptr<gdrive::Client> drive;
    // Upload worker (uploads.cpp): waiting jobs offered again, one upload attempt, the "google"
    // part of the state (called with mu held). rescanDue asks the worker to offer them at once.
    void requeueWaiting();
    void process(const std::shared_ptr<Job>& job);
    nlohmann::json googleState() const;
    std::atomic<bool> rescanDue{false};

    std::mutex saveMu;  // orders whole settings changes, so the file always holds the settings in force
    std::vector<std::jthread> loops;
    std::mutex dlMu;       // guards dlTask
    std::jthread dlTask;   // the running or last download; declared last, so joined first
};

}  // namespace pelorin::core
