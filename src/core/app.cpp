#include "core/app.hpp"

#include <cmath>
#include <cstdio>

#include "core/jobs.hpp"
#include "core/version.hpp"
#include "gdrive/drive.hpp"
#include "i18n/i18n.hpp"
#include "platform/admin.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/start_at_sign_in.hpp"
#include "platform/thread_name.hpp"

namespace pelorin::core {
namespace {

constexpr std::size_t kLogRing = 200;

}  // namespace

std::shared_ptr<App> App::New(base::Context ctx, core::Dirs dirs, std::string siteURL, std::string clientID) {
    std::shared_ptr<App> app(new App());
    // A settings write cut short by a kill leaves its temporary file beside the settings.
    platform::removeWriteLeftovers(dirs.Config);
    app->cfg = LoadConfig(dirs.Config, siteURL, clientID);
    if (i18n::Valid(app->cfg.Lang)) i18n::Set(app->cfg.Lang);
    app->Dirs = std::move(dirs);
    app->ctx = std::move(ctx);
    app->frames.setPhase(i18n::T("phase.starting"));
    app->t0 = std::chrono::steady_clock::now();
    app->jobs.t0Wall = std::chrono::system_clock::now();
    // Each finished match becomes a job; the watchdogs wait while one is being saved or cut.
    app->reader.tracker.OnMatch = [a = app.get()](detect::Match m) { a->onMatch(std::move(m)); };
    app->seams.jobsBusy = [a = app.get()] { return jobsCutting(a->jobs.list); };
    app->loadJobs();
    app->LoadReferences();
    app->dropTeachFrames();
    gdrive::Options drive;
    drive.tokenFile = app->Dirs.Config / "google.json";
    drive.siteURL = app->cfg.SiteURL;
    drive.clientID = app->cfg.ClientID;
    app->signIn.drive = std::make_shared<gdrive::Client>(std::move(drive));
    app->checkSelfAdmin();
    return app;
}

// The program itself never destroys its App (the way out waits for no loop); tests do.
App::~App() {
    ctx.cancel();
    loops.clear();  // joins
}

void App::Run() {
    // The clips folder is counted once at start, before anything waits for the tools: the page knows
    // at once which clips are here. Clips taken back later are counted as waiting here already.
    keepClipsWithin();
    loops.emplace_back([this](std::stop_token st) {
        platform::nameThisThread("tools");
        toolsLoop(st);
    });
    loops.emplace_back([this](std::stop_token st) {
        platform::nameThisThread("recording loop");
        recLoop(st);
    });
    loops.emplace_back([this](std::stop_token st) {
        platform::nameThisThread("uploads");
        worker(st);
    });
    ctx.wait();
}

// Finds the tools at start; without a build that can capture the game it downloads one, or, where
// nothing can be downloaded, looks again every few seconds and whenever the page asks.
void App::toolsLoop(std::stop_token) {
    media::Found found;
    for (bool said = false;; said = true) {
        found = seams.findTools(ctx, Dirs.Data);
        // A search cut short by the end of the application decides nothing.
        if (ctx.cancelled()) return;
        if (found.tools && !found.old) break;
        if (found.old && !said) logf("%s", i18n::T("log.ffOld"));
        if (!seams.ffSources.empty()) {
            DownloadFFmpeg();
            return;
        }
        const std::string why = (found.error ? found.error->message : i18n::T("ff.notFound")) + ". " + i18n::T("ff.installHint");
        {
            std::lock_guard lock(mu);
            tools.err = why;
        }
        if (!said) logf("%s", why);
        toolsWake.receiveFor(seams.toolsLookEvery, ctx.token());
        if (ctx.cancelled()) return;
    }
    std::string encoder = found.tools->PickEncoder(ctx);
    if (ctx.cancelled()) return;
    {
        std::lock_guard lock(mu);
        if (!tools.current) tools.current = found.tools;
    }
    logf("%s", i18n::T("log.ffUse", encoder));
    wake();
}

void App::DownloadFFmpeg() {
    // Nothing to download on this system: the page's button looks for the installed tools again.
    if (seams.ffSources.empty()) {
        toolsWake.trySend(Wake{});
        return;
    }
    {
        std::lock_guard lock(mu);
        if (tools.downloading || tools.current) return;
        tools.downloading = true;
        tools.err.clear();
    }
    std::lock_guard order(dlMu);
    // A previous download has cleared tools.downloading and at most still writes its log line.
    if (dlTask.joinable()) dlTask.join();
    dlTask = std::jthread([this] {
        logf("%s", i18n::T("log.ffDownloading"));
        base::Result<std::shared_ptr<media::Tools>> got =
            media::Download(ctx, Dirs.Data, seams.ffSources, [this](std::int64_t done, std::int64_t total) {
                std::lock_guard lock(mu);
                tools.done = done;
                tools.total = total;
            });
        std::string encoder;
        if (got) encoder = (*got)->PickEncoder(ctx);
        // Tools are published only with their encoder chosen.
        if (got && ctx.cancelled()) got = base::withKind(i18n::Errorf("ff.dlFailed", "cancelled"), base::ErrorKind::Cancelled);
        {
            std::lock_guard lock(mu);
            tools.downloading = false;
            if (got) {
                if (!tools.current) tools.current = *got;
                tools.err.clear();
            } else {
                tools.err = got.error().message;
            }
        }
        if (got) {
            logf("%s", i18n::T("log.ffReady", encoder));
            wake();
        } else {
            logf("%v", got.error().message);
        }
    });
}

void App::vlogf(std::string_view format, std::span<const base::Arg> args) {
    auto t = platform::localTime(std::chrono::system_clock::now());
    char clock[16];
    std::snprintf(clock, sizeof clock, "%02d:%02d:%02d ", t.hour, t.minute, t.second);
    std::string text = base::vformat(format, args);
    platform::stdlog(text);  // the log file has its own date and time
    std::string line = clock + text;
    std::lock_guard lock(mu);
    logs.push_back(std::move(line));
    while (logs.size() > kLogRing) logs.pop_front();
}

std::vector<std::string> App::Logs() const {
    std::lock_guard lock(mu);
    return {logs.begin(), logs.end()};
}

bool App::ToolsReady() const {
    std::lock_guard lock(mu);
    return tools.current != nullptr;
}

core::Config App::Config() const {
    std::lock_guard lock(mu);
    return cfg;
}

base::Status App::SetConfig(core::Config next) {
    std::lock_guard order(saveMu);
    core::Config n;
    bool restart = false, limitChanged = false, langChanged = false;
    {
        std::lock_guard lock(mu);
        core::Config old = cfg;
        next.SiteURL = old.SiteURL;
        next.ClientID = old.ClientID;
        n = next.normalized();
        cfg = n;
        restart = n.Resolution != old.Resolution || n.Source != old.Source ||
                  (n.Source == SourceKind::Card && (n.CardVideo != old.CardVideo || n.CardAudio != old.CardAudio));
        if (n.Encoder != old.Encoder && !tools.keepsEncoder(n.Encoder)) restart = true;
        limitChanged = n.KeepGB != old.KeepGB || n.KeepLocal != old.KeepLocal;
        langChanged = n.Lang != old.Lang;
    }
    i18n::Set(n.Lang);
    if (langChanged) {
        std::function<void()> tell;
        {
            std::lock_guard lock(noticeMu);
            tell = desktop.languageSet;
        }
        if (tell) tell();
    }
    if (auto st = SaveConfig(Dirs.Config, n); !st) return st;
    if (limitChanged) keepClipsWithin();
    if (restart) wake();
    return {};
}

void App::wake() { recWake.trySend(Wake{}); }

bool App::StartsAtSignIn() const {
    auto exe = platform::executablePath();
    return exe && platform::startsAtSignIn(*exe);
}

base::Status App::SetStartAtSignIn(bool on) {
    auto exe = platform::executablePath();
    if (!exe) return exe.error();
    return platform::setStartAtSignIn(on, *exe);
}

std::pair<std::string, bool> ToolsState::useEncoder(const std::string& choice, const std::string& picked) {
    if (enc.empty() || encFor != choice) {
        auto [e, f] = encoderFor(choice, picked);
        enc = e;
        fallback = f;
        encFor = choice;
        return {enc, fallback == EncoderFallback::NoGpu};
    }
    return {enc, false};
}

void ToolsState::cpuFallback() {
    enc = "libx264";
    fallback = EncoderFallback::GpuFailed;
}

bool ToolsState::keepsEncoder(const std::string& choice) {
    if (enc.empty() || !current) return false;
    auto [e, f] = encoderFor(choice, current->Encoder);
    if (e != enc) return false;
    encFor = choice;
    fallback = f;
    return true;
}

}  // namespace pelorin::core
