// The upload worker: takes the cut jobs from the queue and sends each clip and its thumbnail to Drive;
// Google sign-in as the routes use it.
#include "core/uploads.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

#include "core/app.hpp"
#include "core/version.hpp"
#include "i18n/i18n.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"

namespace pelorin::core {

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// "HH:MM" in the local zone.
std::string timeOfDay(system_clock::time_point t) {
    const auto l = platform::localTime(t);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d", l.hour, l.minute);
    return buf;
}

std::string fixed1(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

// Cuts value so that key and value fit the limit; a character is never split, so the metadata
// stays valid UTF-8 (JSON).
void fitProperty(const std::string& key, std::string& value) {
    if (key.size() + value.size() <= kPropertyBytes) return;
    std::size_t n = kPropertyBytes - std::min(key.size(), kPropertyBytes);
    while (n > 0 && (static_cast<unsigned char>(value[n]) & 0xC0) == 0x80) --n;
    value.resize(n);
}

// A job whose clip is on Drive and whose thumbnail is not yet.
bool thumbDue(const Job& j) { return j.Status == JobStatus::Done && !j.Thumb.empty() && j.ThumbID.empty(); }

// Whether a job may be offered for upload: queued (after a cut or a retry) or waiting, or done with
// its thumbnail still to send.
bool offerable(const Job& j) {
    return j.Status == JobStatus::Encoding || j.Status == JobStatus::Queued || j.Status == JobStatus::Waiting || thumbDue(j);
}

}  // namespace

DriveMeta driveProps(const Job& job) {
    const detect::Match& m = job.Match;
    DriveMeta d;
    auto& p = d.props;
    p["pl"] = "match";
    p["v"] = "1";
    p["app"] = kVersion;
    p["mid"] = job.ID;
    p["at"] = dateTimeText(floor<seconds>(job.StartWall)) + "Z";
    p["dur"] = fixed1(job.ClipLen);
    {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.0f", job.FPS);
        p["fps"] = buf;
    }
    auto l = platform::localTime(time_point_cast<system_clock::duration>(job.StartWall));
    char when[48];
    std::snprintf(when, sizeof when, "%04d-%02d-%02d %02d.%02d", l.year, l.month, l.day, l.hour, l.minute);
    if (job.Adopted) {
        // Its match was lost with its list entry: only what the clip itself tells, and a mark.
        p["rcv"] = "1";
        d.name = std::string(when) + " (result unknown).mp4";
        return d;
    }
    p["res"] = m.Win ? "W" : "L";
    p["sc"] = std::to_string(m.MeRounds) + "-" + std::to_string(m.OppRounds);
    std::string seq, rk, rs;
    for (const detect::RoundEvent& r : m.Rounds) {
        seq += r.Winner == "me" ? "m" : "o";
        if (!rk.empty()) rk += ",";
        rk += fixed1(r.At - job.ClipBase);
    }
    std::size_t starts = 0;
    for (double s : m.RoundStarts) {
        double at = s - job.ClipBase;
        if (at < 0) continue;
        if (starts++ == kRoundStartsKept) break;
        if (!rs.empty()) rs += ",";
        rs += fixed1(at);
    }
    p["seq"] = seq;
    p["rk"] = rk;
    p["rs"] = rs;
    p["me"] = m.MyChar;
    p["op"] = m.OppChar;
    if (m.Rematch) p["rm"] = "1";
    p["mode"] = m.Ranked ? "ranked" : "other";
    for (auto& [k, v] : p) fitProperty(k, v);
    d.name = std::string(when) + " vs " + (m.OppChar.empty() ? std::string("UNKNOWN") : m.OppChar) + " (" +
             (m.Win ? "WIN" : "LOSE") + " " + std::to_string(m.MeRounds) + "-" + std::to_string(m.OppRounds) +
             ").mp4";
    return d;
}

std::string thumbName(std::string_view clipName) {
    std::string n(clipName);
    if (n.size() >= 4 && n.compare(n.size() - 4, 4, ".mp4") == 0) n.resize(n.size() - 4);
    return n + ".jpg";
}

// Jobs go up one at a time on this thread only: queued ones in queue order, waiting ones at each
// period and right after a sign-in, so no job is ever uploaded twice at once.
void App::worker(std::stop_token) {
    bool askID = false;
    {
        std::lock_guard lock(mu);
        askID = cfg.ClientID.empty() && !cfg.SiteURL.empty();
    }
    // The client id is asked from the website in the background, so that sign-in is ready sooner.
    std::jthread fetchID;
    if (askID) fetchID = std::jthread([this] { (void)EnsureClientID(); });
    auto next = steady_clock::now() + seams.rescanEvery;
    while (!ctx.cancelled()) {
        auto left = duration_cast<milliseconds>(next - steady_clock::now());
        auto job = jobs.queue.receiveFor(std::max(left, milliseconds(0)), ctx.token());
        if (ctx.cancelled()) break;
        if (job && *job) process(*job);  // an empty job only wakes the worker
        bool due = steady_clock::now() >= next;
        if (due) next = steady_clock::now() + seams.rescanEvery;
        // A sign-in offers every waiting job at once; the period only those whose wait is over.
        const bool signedInNow = jobs.rescanDue.exchange(false);
        if (signedInNow || due) requeueWaiting(signedInNow);
    }
}

void App::requeueWaiting(bool all) {
    if (!signIn.drive->SignedIn()) return;
    std::vector<std::shared_ptr<Job>> waiting;
    const auto now = steady_clock::now();
    {
        std::lock_guard lock(mu);
        for (const auto& j : jobs.list) {
            if (j->Status != JobStatus::Waiting && !thumbDue(*j)) continue;
            auto wait = jobs.backoff.find(j->ID);
            if (all || wait == jobs.backoff.end() || wait->second.next <= now) waiting.push_back(j);
        }
    }
    for (const auto& j : waiting) {
        if (ctx.cancelled()) return;
        process(j);
    }
}

void App::process(const std::shared_ptr<Job>& job) {
    fs::path clip;
    std::string session;
    bool onDrive = false;
    {
        std::lock_guard lock(mu);
        if (!offerable(*job)) return;
        clip = job->ClipPath;
        session = job->UploadSession;
        onDrive = !job->DriveID.empty();
    }
    const bool signedIn = signIn.drive->SignedIn();
    // A clip gone from here may be on Drive already: its kept session says so (the list's last save
    // before a kill, or on a full disk, may not have said it).
    if (!onDrive && signedIn && !session.empty() && !clip.empty() && !platform::isFile(clip)) {
        if (auto st = signIn.drive->sessionState(ctx, session, -1); st && st->done) {
            setJob(job, [&](Job& j) {
                j.DriveID = st->id;
                j.UploadSession.clear();
                j.Progress = 1;
            });
            onDrive = true;
        }
    }
    // A clip on Drive needs no file here any more (a kill may have come after it was deleted).
    const bool haveClip = onDrive || (!clip.empty() && platform::isFile(clip));
    Job now;
    {
        std::lock_guard lock(mu);
        // A retry may have queued the job again meanwhile; whatever came first has settled it.
        if (!offerable(*job)) return;
        if (!haveClip) {
            job->Status = JobStatus::Error;
            setError(*job, "job.noClip");
        } else if (!signedIn) {
            if (job->Status != JobStatus::Done) {
                job->Status = JobStatus::Waiting;
                setError(*job, "job.signIn");
            }
        } else {
            if (job->Status != JobStatus::Done) job->Status = JobStatus::Uploading;
            clearError(*job);
            if (!onDrive) job->Progress = 0;
            now = *job;
        }
    }
    saveJobs();
    if (!haveClip || !signedIn) return;

    DriveMeta meta = driveProps(now);
    const bool wasDone = now.Status == JobStatus::Done;
    if (!onDrive && !uploadClip(job, now, meta)) return;
    sendThumb(job, now, meta);
    if (wasDone) return;
    setJob(job, [&](Job& j) { j.Status = JobStatus::Done; });
    saveJobs();
    notice(Notice::MatchSaved, i18n::T("notice.saved"), meta.name);
    // Deleted only once the list says the clip is on Drive: a kill before that leaves a clip to
    // spare, never a match whose clip is gone.
    if (!Config().KeepLocal) {
        std::error_code ec;
        fs::remove(now.ClipPath, ec);  // a clip that cannot be deleted stays; ClipPath still names it
    }
    keepClipsWithin();
    logf("%s", i18n::T("log.saved", meta.name));
}

bool App::uploadClip(const std::shared_ptr<Job>& job, const Job& now, const DriveMeta& meta) {
    // The session is written down before its first byte goes out: an upload cut short, even by the
    // end of the program, goes on in it, and a file the service finished is never sent twice.
    gdrive::Resume resume{now.UploadSession, [&](const std::string& session) {
                              setJob(job, [&](Job& j) { j.UploadSession = session; });
                              saveJobs();
                          }};
    // A clip found again without its job may be on Drive already.
    base::Result<std::string> id = std::string();
    if (now.Adopted && now.UploadSession.empty()) id = signIn.drive->FindFile(ctx, {{"pl", "match"}, {"mid", now.ID}});
    if (id && id->empty()) id = signIn.drive->UploadFile(
        ctx, now.ClipPath, meta.name, "video/mp4", meta.props,
        [&](std::int64_t sent, std::int64_t total) {
            if (total < 1) return;
            setJob(job, [&](Job& j) { j.Progress = static_cast<double>(sent) / total; });
        },
        resume);
    if (!id) {
        // An upload cut short by the end of the program is tried again at the next start.
        if (ctx.cancelled()) {
            setJob(job, [&](Job& j) { j.Status = JobStatus::Waiting; });
            saveJobs();
            return false;
        }
        if (backOff(now.ID, id.error().message)) logf("%s", i18n::T("log.uploadRetry", id.error()));
        signIn.unreachable = id.error().is(base::ErrorKind::Unavailable);
        const auto untilNext = jobs.backoff[now.ID].next - steady_clock::now();
        const auto nextTry = system_clock::now() + duration_cast<system_clock::duration>(untilNext);
        const bool refused = signIn.drive->NeedsSignIn();
        WaitReason why = uploadWaitReason(id.error(), refused || !signIn.drive->SignedIn(), timeOfDay(nextTry));
        // Said once for each sign-in Google stops taking.
        if (refused && !signIn.toldSignIn.exchange(true))
            notice(Notice::SignInNeeded, i18n::T("notice.signIn"), i18n::T("notice.signInText"));
        setJob(job, [&](Job& j) {
            j.Status = JobStatus::Waiting;
            setError(j, std::move(why.key), std::move(why.args), std::move(why.detail));
        });
        saveJobs();
        return false;
    }
    signIn.unreachable = false;
    jobs.backoff.erase(now.ID);
    // Written down at once: whatever happens next, the clip is never sent again.
    setJob(job, [&](Job& j) {
        j.DriveID = *id;
        j.UploadSession.clear();
        j.Progress = 1;
    });
    saveJobs();
    return true;
}

WaitReason uploadWaitReason(const base::Error& e, bool signInNeeded, const std::string& nextTry) {
    if (signInNeeded) return {"job.waitSignIn", {}, e.message};
    if (e.is(base::ErrorKind::Unavailable)) return {"job.waitNet", {nextTry}, e.message};
    if (e.is(base::ErrorKind::NoSpace)) return {"job.driveFull", {}, e.message};
    return {"job.driveRefused", {e.message}, {}};
}

bool App::backOff(const std::string& id, const std::string& why) {
    JobsState::Backoff& b = jobs.backoff[id];
    b.failures = std::min(b.failures + 1, 30);
    // The period, doubled with each failure up to 10 minutes, give or take a fifth so that jobs
    // that failed together do not all come back together.
    const double base = static_cast<double>(seams.rescanEvery.count()) * std::pow(2.0, b.failures - 1);
    static thread_local std::minstd_rand spread{std::random_device{}()};
    const double wait = std::min(base, double(duration_cast<milliseconds>(kMaxUploadWait).count())) *
                        std::uniform_real_distribution<double>(0.8, 1.2)(spread);
    b.next = steady_clock::now() + milliseconds(static_cast<std::int64_t>(wait));
    if (b.said == why) return false;
    b.said = why;
    return true;
}

void App::sendThumb(const std::shared_ptr<Job>& job, const Job& now, const DriveMeta& meta) {
    if (now.Thumb.empty() || !now.ThumbID.empty()) return;
    const gdrive::Properties props = {{"pl", "thumb"}, {"mid", now.ID}};
    // One sent before a kill is found by its properties rather than sent twice.
    auto id = signIn.drive->FindFile(ctx, props);
    if (id && id->empty()) {
        std::string_view jpeg(reinterpret_cast<const char*>(now.Thumb.data()), now.Thumb.size());
        id = signIn.drive->UploadSmall(ctx, thumbName(meta.name), "image/jpeg", props, jpeg);
    }
    if (!id) {
        // Tried again with the job's next offers.
        if (!ctx.cancelled() && backOff(now.ID, id.error().message)) logf("%s", i18n::T("log.thumbFailed", id.error()));
        return;
    }
    jobs.backoff.erase(now.ID);
    setJob(job, [&](Job& j) { j.ThumbID = *id; });
    saveJobs();
}

base::Status App::EnsureClientID() {
    std::string id;
    {
        std::lock_guard lock(mu);
        id = cfg.ClientID;
    }
    if (!id.empty()) {
        if (signIn.drive->ClientID().empty()) signIn.drive->SetClientID(id);
        return {};
    }
    if (auto st = signIn.drive->EnsureClientID(ctx); !st) return st;
    id = signIn.drive->ClientID();
    std::lock_guard lock(mu);
    cfg.ClientID = id;  // known for this run; never written to config.json
    return {};
}

base::Result<std::string> App::SignInURL() {
    if (auto st = EnsureClientID(); !st) return st.error();
    return signIn.drive->AuthURL();
}

base::Status App::FinishSignIn(const std::string& code, const std::string& state) {
    if (auto st = signIn.drive->Finish(ctx, code, state); !st) return st;
    logf("%s", i18n::T("log.signedIn", signIn.drive->Email()));
    signIn.toldSignIn = false;
    // The worker offers the waiting jobs at once; the flag holds when the queue has no room.
    jobs.rescanDue = true;
    (void)jobs.queue.trySend(nullptr);
    return {};
}

void App::SignOut() { signIn.drive->SignOut(); }

nlohmann::json App::googleState() const {
    return {{"signedIn", signIn.drive && signIn.drive->SignedIn()},
            {"signInAgain", signIn.drive && signIn.drive->NeedsSignIn()},
            {"unreachable", signIn.unreachable.load()},
            {"email", signIn.drive ? signIn.drive->Email() : std::string()},
            {"configured", !cfg.SiteURL.empty()}};
}

}  // namespace pelorin::core
