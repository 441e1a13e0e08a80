// Match jobs: creation from a finished match, the cut, the list in "jobs.json", retries.
#include "core/jobs.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/base64.hpp"
#include "base/paths.hpp"
#include "base/read_file.hpp"
#include "core/app.hpp"
#include "core/clip_files.hpp"
#include "core/json.hpp"
#include "i18n/i18n.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"

namespace pelorin::core {

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

constexpr double kLeadBeforeRound = 12;  // seconds kept before the first round
constexpr double kLeadBeforeStart = 1;   // at most this long before the match's start
constexpr double kTail = 2.5;            // seconds kept after the result appeared
constexpr double kThumbAt = 0.35;        // the thumbnail's place in the match
constexpr double kFPS = 60;

// The local zone's offset from UTC at t, in seconds.
long long localOffset(sys_seconds t) {
    auto l = platform::localTime(system_clock::time_point(t));
    auto day = sys_days(year_month_day(year(l.year), month(static_cast<unsigned>(l.month)),
                                       std::chrono::day(static_cast<unsigned>(l.day))));
    auto local = day + hours(l.hour) + minutes(l.minute) + seconds(l.second);
    return (local - t).count();
}

// Reads n decimal digits at s[at]; -1 when they are not all digits.
int digits(std::string_view s, std::size_t at, std::size_t n) {
    if (at + n > s.size()) return -1;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return -1;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

struct jobFormatError {
    std::string what;
};

WallTime timeField(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) throw jobFormatError{std::string(key) + ": not a time"};
    auto t = parseTime(it->get_ref<const std::string&>());
    if (!t) throw jobFormatError{std::string(key) + ": not an RFC 3339 time"};
    return *t;
}

template <class T>
T field(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return T{};
    return it->get<T>();
}

// By JobStatus; Unknown has no text of its own.
constexpr std::string_view kStatusTexts[] = {"saving", "encoding", "queued", "waiting", "uploading", "done", "error", ""};

}  // namespace

std::string_view statusText(JobStatus s) { return kStatusTexts[static_cast<std::size_t>(s)]; }

std::string_view statusText(const Job& job) {
    return job.Status == JobStatus::Unknown ? std::string_view(job.UnknownStatus) : statusText(job.Status);
}

std::optional<JobStatus> parseStatus(std::string_view text) {
    for (std::size_t i = 0; i < std::size(kStatusTexts) - 1; ++i)
        if (kStatusTexts[i] == text) return static_cast<JobStatus>(i);
    return std::nullopt;
}

std::pair<double, double> clipRange(const detect::Match& m) {
    double from = m.Start - kLeadBeforeStart;
    if (!m.RoundStarts.empty()) from = std::max(from, m.RoundStarts.front() - kLeadBeforeRound);
    return {from, m.ResultAt + kTail};
}

std::optional<std::size_t> thumbFor(std::span<const double> times, const detect::Match& m) {
    const double target = m.Start + kThumbAt * (m.ResultAt - m.Start);
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < times.size(); ++i) {
        double t = times[i];
        if (t < m.Start || t > m.ResultAt) continue;
        if (!best || std::abs(t - target) < std::abs(times[*best] - target)) best = i;
    }
    return best;
}

bool jobsCutting(const std::vector<std::shared_ptr<Job>>& jobs) {
    return std::any_of(jobs.begin(), jobs.end(),
                       [](const auto& j) { return j->Status == JobStatus::Saving || j->Status == JobStatus::Encoding; });
}

std::string dateTimeText(sys_seconds t) {
    auto day = floor<days>(t);
    year_month_day ymd(day);
    hh_mm_ss hms(t - day);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()));
    return buf;
}

std::string formatTime(WallTime t) {
    auto secs = floor<seconds>(t);
    auto frac = (t - secs).count();  // 0 … 999999999
    long long off = localOffset(secs);
    std::string s = dateTimeText(secs + seconds(off));
    char buf[64];
    if (frac > 0) {
        std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(frac));
        std::string f = buf;
        while (f.back() == '0') f.pop_back();
        s += f;
    }
    if (off == 0) return s + "Z";
    long long m = std::llabs(off) / 60;
    std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", off < 0 ? '-' : '+', m / 60, m % 60);
    return s + buf;
}

std::optional<WallTime> parseTime(std::string_view s) {
    // 2006-01-02T15:04:05[.999999999](Z|±07:00)
    int Y = digits(s, 0, 4), M = digits(s, 5, 2), D = digits(s, 8, 2);
    int h = digits(s, 11, 2), mi = digits(s, 14, 2), se = digits(s, 17, 2);
    if (Y < 0 || M < 0 || D < 0 || h < 0 || mi < 0 || se < 0) return std::nullopt;
    if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return std::nullopt;
    if (h > 23 || mi > 59 || se > 59) return std::nullopt;
    year_month_day ymd(year(Y), month(static_cast<unsigned>(M)), day(static_cast<unsigned>(D)));
    if (!ymd.ok()) return std::nullopt;
    std::size_t at = 19;
    long long ns = 0;
    if (at < s.size() && s[at] == '.') {
        std::size_t n = 0;
        ++at;
        while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
            if (++n > 9) return std::nullopt;
            ns = ns * 10 + (s[at++] - '0');
        }
        if (n == 0) return std::nullopt;
        for (; n < 9; ++n) ns *= 10;
    }
    long long off = 0;
    if (at < s.size() && s[at] == 'Z') {
        ++at;
    } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
        int oh = digits(s, at + 1, 2), om = digits(s, at + 4, 2);
        if (oh < 0 || om < 0 || s[at + 3] != ':' || oh > 23 || om > 59) return std::nullopt;
        off = (oh * 60 + om) * 60LL * (s[at] == '-' ? -1 : 1);
        at += 6;
    } else {
        return std::nullopt;
    }
    if (at != s.size()) return std::nullopt;
    return WallTime(sys_days(ymd) + hours(h) + minutes(mi) + seconds(se) - seconds(off) + nanoseconds(ns));
}

void setError(Job& job, std::string key, std::vector<std::string> args, std::string detail) {
    std::vector<base::Arg> list(args.begin(), args.end());
    job.Err = i18n::vIn(i18n::Lang(), key, list);
    job.ErrKey = std::move(key);
    job.ErrArgs = std::move(args);
    job.ErrDetail = std::move(detail);
}

void clearError(Job& job) {
    job.Err.clear();
    job.ErrKey.clear();
    job.ErrArgs.clear();
    job.ErrDetail.clear();
}

nlohmann::ordered_json toJSON(const Job& job) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = job.ID;
    j["match"] = nlohmann::ordered_json(nlohmann::json(job.Match));
    j["startWall"] = formatTime(job.StartWall);
    j["status"] = statusText(job);
    if (!job.Err.empty()) j["err"] = job.Err;
    if (!job.ErrKey.empty()) j["errKey"] = job.ErrKey;
    if (!job.ErrArgs.empty()) j["errArgs"] = job.ErrArgs;
    if (!job.ErrDetail.empty()) j["errDetail"] = job.ErrDetail;
    j["progress"] = job.Progress;
    if (!job.ClipPath.empty()) j["clipPath"] = base::utf8(job.ClipPath);
    j["clipLen"] = job.ClipLen;
    j["clipBase"] = job.ClipBase;
    if (!job.DriveID.empty()) j["driveId"] = job.DriveID;
    if (!job.UploadSession.empty()) j["uploadSession"] = job.UploadSession;
    if (!job.ThumbID.empty()) j["thumbId"] = job.ThumbID;
    if (job.HoldsFootage) j["holdsFootage"] = true;
    if (job.Adopted) j["adopted"] = true;
    if (!job.Thumb.empty())
        j["thumb"] = base::base64(std::string_view(reinterpret_cast<const char*>(job.Thumb.data()), job.Thumb.size()));
    j["fps"] = job.FPS;
    j["created"] = formatTime(job.Created);
    return j;
}

base::Result<Job> jobFromJSON(const nlohmann::json& j) {
    try {
        if (!j.is_object()) return base::fail("job: not an object");
        Job job;
        job.FPS = 0;
        job.ID = field<std::string>(j, "id");
        if (auto it = j.find("match"); it != j.end() && !it->is_null()) {
            auto m = detect::MatchFromJSON(*it);
            if (!m) return m.error();
            job.Match = std::move(*m);
        }
        job.StartWall = timeField(j, "startWall");
        auto text = field<std::string>(j, "status");
        if (auto status = parseStatus(text)) {
            job.Status = *status;
        } else {
            job.Status = JobStatus::Unknown;
            job.UnknownStatus = std::move(text);
        }
        job.Err = field<std::string>(j, "err");
        job.ErrKey = field<std::string>(j, "errKey");
        job.ErrArgs = field<std::vector<std::string>>(j, "errArgs");
        job.ErrDetail = field<std::string>(j, "errDetail");
        job.Progress = field<double>(j, "progress");
        job.ClipPath = base::pathFromUtf8(field<std::string>(j, "clipPath"));
        job.ClipLen = field<double>(j, "clipLen");
        job.ClipBase = field<double>(j, "clipBase");
        job.DriveID = field<std::string>(j, "driveId");
        job.UploadSession = field<std::string>(j, "uploadSession");
        if (auto t = field<std::string>(j, "thumb"); !t.empty()) {
            auto bytes = base::unbase64(t);
            if (!bytes) return base::fail("job: thumb is not Base64");
            job.Thumb.assign(bytes->begin(), bytes->end());
        }
        job.ThumbID = field<std::string>(j, "thumbId");
        job.HoldsFootage = field<bool>(j, "holdsFootage");
        job.Adopted = field<bool>(j, "adopted");
        job.FPS = field<double>(j, "fps");
        job.Created = timeField(j, "created");
        return job;
    } catch (const nlohmann::json::exception& e) {
        return base::fail(std::string("job: ") + e.what());
    } catch (const jobFormatError& e) {
        return base::fail("job: " + e.what);
    }
}

std::string jobsText(const std::vector<std::shared_ptr<Job>>& jobs) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& j : jobs) list.push_back(toJSON(*j));
    return jsonForHTML(list.dump());
}

JobsRead readJobs(std::string_view text) {
    JobsRead out;
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded()) {
        out.problem = "jobs: not JSON";
        return out;
    }
    if (j.is_null()) return out;
    if (!j.is_array()) {
        out.problem = "jobs: not an array";
        return out;
    }
    for (const auto& e : j) {
        auto job = jobFromJSON(e);
        if (job) {
            out.jobs.push_back(std::move(*job));
            continue;
        }
        if (out.problem.empty()) out.problem = job.error().message;
        ++out.bad;
    }
    return out;
}

base::Result<std::vector<Job>> parseJobs(std::string_view text) {
    JobsRead read = readJobs(text);
    if (!read.problem.empty()) return base::fail(read.problem);
    return std::move(read.jobs);
}

bool awaitsCut(const Job& job) {
    return job.HoldsFootage && (job.Status == JobStatus::Saving || job.Status == JobStatus::Encoding ||
                                job.Status == JobStatus::Error);
}

std::optional<WallTime> clipCreated(const fs::path& clip) {
    const std::string id = base::utf8(clip.stem());
    std::int64_t ns = 0;
    auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), ns);
    if (clip.extension() != ".mp4" || id.empty() || ec != std::errc() || end != id.data() + id.size() || ns <= 0 ||
        id[0] == '0')
        return std::nullopt;
    return WallTime(nanoseconds(ns));
}

std::optional<Job> adoptedJob(const fs::path& clip, double length) {
    auto created = clipCreated(clip);
    if (!created) return std::nullopt;
    Job j;
    j.ID = base::utf8(clip.stem());
    j.Created = *created;
    // The clip was cut when the match ended: it began its length before.
    j.StartWall = j.Created - duration_cast<nanoseconds>(duration<double>(length));
    j.Status = JobStatus::Waiting;
    j.ClipPath = clip;
    j.ClipLen = length;
    j.FPS = kFPS;
    j.Adopted = true;
    return j;
}

double clockShift(const Job& job, system_clock::time_point t0Wall) {
    return duration<double>(job.StartWall - t0Wall).count() - job.Match.Start;
}

void repairJobs(std::vector<Job>& jobs) {
    for (Job& j : jobs) {
        if (awaitsCut(j)) {
            if (j.Status == JobStatus::Encoding) j.Status = JobStatus::Saving;
        } else if (j.Status == JobStatus::Saving) {
            j.Status = JobStatus::Error;
            setError(j, "job.appClosed");
        } else if (j.Status == JobStatus::Encoding || j.Status == JobStatus::Queued || j.Status == JobStatus::Uploading) {
            j.Status = JobStatus::Waiting;
        }
    }
}

void App::setJob(const std::shared_ptr<Job>& job, const std::function<void(Job&)>& change) {
    std::lock_guard lock(mu);
    change(*job);
}

void App::onMatch(detect::Match m) {
    auto job = std::make_shared<Job>();
    std::shared_ptr<capture::Recorder> r;
    {
        std::lock_guard lock(mu);
        std::vector<thumbShot> thumbs = frames.takeThumbs();
        std::vector<double> times;
        times.reserve(thumbs.size());
        for (const thumbShot& s : thumbs) times.push_back(s.t);
        if (auto i = thumbFor(times, m)) job->Thumb = std::move(thumbs[*i].jpg);
        auto now = time_point_cast<nanoseconds>(system_clock::now());
        job->ID = std::to_string(now.time_since_epoch().count());
        job->Match = m;
        job->StartWall = time_point_cast<nanoseconds>(jobs.t0Wall) + duration_cast<nanoseconds>(duration<double>(m.Start));
        job->Status = JobStatus::Saving;
        job->FPS = kFPS;
        job->Created = now;
        job->HoldsFootage = true;
        jobs.list.push_back(job);
        r = recording.rec;
    }
    logf("%s", i18n::T("log.matchFound", m.OppChar.empty() ? i18n::T("word.oppUnknown") : m.OppChar,
                       i18n::T(m.Win ? "word.win" : "word.lose"), m.MeRounds, m.OppRounds));
    saveJobs();
    if (!r) {
        setJob(job, [&](Job& j) {
            j.Status = JobStatus::Error;
            setError(j, "job.notRecording");
            j.HoldsFootage = false;
        });
        return;
    }
    auto [from, to] = clipRange(m);
    startCut(r, job, r->Hold(from, to));
}

void App::startCut(const std::shared_ptr<capture::Recorder>& r, const std::shared_ptr<Job>& job, std::int64_t hold) {
    std::lock_guard lock(jobs.cutMu);
    // Tasks that have finished are joined here, so a long run does not gather them.
    for (auto it = jobs.cuts.begin(); it != jobs.cuts.end();) {
        if (jobs.cutsDone.erase(it->get_id()) > 0) {
            it->join();
            it = jobs.cuts.erase(it);
        } else {
            ++it;
        }
    }
    jobs.cuts.emplace_back([this, r, job, hold](std::stop_token stop) {
        cutClip(stop, r, job, hold);
        std::lock_guard done(jobs.cutMu);
        jobs.cutsDone.insert(std::this_thread::get_id());
    });
}

namespace {

// A job's span on the clock of this start.
std::pair<double, double> spanNow(const Job& j, system_clock::time_point t0Wall) {
    auto [from, to] = clipRange(j.Match);
    const double shift = clockShift(j, t0Wall);
    return {from + shift, to + shift};
}

}  // namespace

void App::cutClip(std::stop_token stop, const std::shared_ptr<capture::Recorder>& r, const std::shared_ptr<Job>& job,
                  std::int64_t hold) {
    // The segments stay held until the cut is over, whichever way it ends.
    struct release {
        capture::Recorder* r;
        std::int64_t hold;
        void now() {
            if (r) r->Release(hold);
            r = nullptr;
        }
        ~release() { now(); }
    } held{r.get(), hold};

    std::string id;
    std::pair<double, double> span;
    double shift = 0;  // a job of an earlier start has its footage on this start's clock
    {
        std::lock_guard lock(mu);
        id = job->ID;
        span = spanNow(*job, jobs.t0Wall);
        shift = clockShift(*job, jobs.t0Wall);
    }
    fs::path path = clipsFolder(Dirs) / (id + ".mp4");
    setJob(job, [](Job& j) { j.Status = JobStatus::Encoding; });
    auto cut = r->Cut(ctx, path, span.first, span.second);
    // The program is ending: the footage and the job as saved are cut at the next start.
    if (!cut && cut.error().is(base::ErrorKind::Cancelled)) return;
    if (!cut) {
        // Footage that is still there stays held, for Retry and for the next start.
        const bool gone = cut.error().is(base::ErrorKind::NotFound);
        if (gone) held.now();
        else held.r = nullptr;
        setJob(job, [&](Job& j) {
            j.Status = JobStatus::Error;
            if (gone) setError(j, "rec.noFootage");
            else if (cut.error().is(base::ErrorKind::WriteFailed)) setError(j, "job.diskFull", {}, cut.error().message);
            else setError(j, "job.cutFailed", {}, cut.error().message);
            j.HoldsFootage = !gone;
            if (!gone) jobs.footage[j.ID] = hold;
        });
        logf("%s", i18n::T("log.saveFailed", cut.error()));
        saveJobs();
        return;
    }
    held.now();  // the clip has its own copy now
    setJob(job, [&](Job& j) {
        j.ClipPath = path;
        j.ClipLen = cut->length;
        j.ClipBase = cut->base - shift;
        j.Status = JobStatus::Queued;
        j.HoldsFootage = false;
    });
    logf("%s", i18n::T("log.clipMade", cut->length));
    saveJobs();
    keepClipsWithin();
    // The upload worker takes it from here; the send waits while the queue is full.
    jobs.queue.send(job, stop);
}

std::vector<std::uint8_t> App::Thumbnail(const std::string& id) const {
    std::lock_guard lock(mu);
    for (const auto& j : jobs.list)
        if (j->ID == id) return j->Thumb;
    return {};
}

void App::Retry(const std::string& id) {
    std::shared_ptr<Job> found;
    std::shared_ptr<capture::Recorder> r;
    std::optional<std::int64_t> hold;
    {
        std::lock_guard lock(mu);
        for (const auto& j : jobs.list) {
            if (j->ID == id && (j->Status == JobStatus::Error || j->Status == JobStatus::Waiting)) found = j;
        }
        if (!found) return;
        // Changed under the same lock as the look, so no other change comes in between. A failed
        // cut whose footage is held is cut again; a clip is offered to the upload worker.
        if (auto h = jobs.footage.find(id); h != jobs.footage.end() && found->Status == JobStatus::Error) {
            if (!recording.rec) return;
            r = recording.rec;
            hold = h->second;
            jobs.footage.erase(h);
            found->Status = JobStatus::Saving;
        } else if (found->ClipPath.empty()) {
            return;
        } else {
            found->Status = JobStatus::Queued;
        }
        clearError(*found);
    }
    if (hold) {
        startCut(r, found, *hold);
        return;
    }
    jobs.queue.send(found, ctx.token());
}

WallTime App::trimmedDoneBefore() const {
    std::vector<WallTime> done;
    for (const auto& j : jobs.list) {
        if (j->Status == JobStatus::Done) done.push_back(j->Created);
    }
    if (done.size() < kJobsKept) return {};
    return *std::min_element(done.begin(), done.end());
}

void App::adoptClips(capture::Recorder& r) {
    std::set<std::string> named;
    // Once done matches have been trimmed from the list, clips older than the oldest one kept are
    // those of trimmed matches (kept on this PC by the setting): they are not taken back.
    WallTime trimmedBefore{};
    {
        std::lock_guard lock(mu);
        for (const auto& j : jobs.list) {
            named.insert(j->ID);
            if (!j->ClipPath.empty()) named.insert(base::utf8(j->ClipPath.stem()));
        }
        trimmedBefore = trimmedDoneBefore();
    }
    std::vector<Job> found;
    std::error_code ec;
    for (auto it = fs::directory_iterator(clipsFolder(Dirs), ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const fs::path& clip = it->path();
        auto created = clipCreated(clip);
        if (named.count(base::utf8(clip.stem())) || !created || *created < trimmedBefore) continue;
        // A clip that does not read (a join cut short) is left as it is.
        auto probed = r.probe(ctx, clip);
        if (!probed || probed->second <= 0) continue;
        found.push_back(*adoptedJob(clip, probed->second));
    }
    if (found.empty()) return;
    {
        std::lock_guard lock(mu);
        for (Job& j : found) {
            auto job = std::make_shared<Job>(std::move(j));
            auto at = std::upper_bound(jobs.list.begin(), jobs.list.end(), job,
                                       [](const auto& a, const auto& b) { return a->Created < b->Created; });
            jobs.list.insert(at, std::move(job));
        }
    }
    logf("%s", i18n::T("log.clipsAdopted", static_cast<std::int64_t>(found.size())));
    saveJobs();
    jobs.rescanDue = true;
}

capture::Carried App::carriedFootage() {
    std::lock_guard lock(mu);
    capture::Carried c{duration<double>(jobs.t0Wall.time_since_epoch()).count(), {}};
    for (const auto& j : jobs.list) {
        if (!awaitsCut(*j)) continue;
        c.spans.push_back(spanNow(*j, jobs.t0Wall));
    }
    return c;
}

void App::cutCarried(const std::shared_ptr<capture::Recorder>& r) {
    std::vector<std::pair<std::shared_ptr<Job>, std::pair<double, double>>> due;
    {
        std::lock_guard lock(mu);
        for (const auto& j : jobs.list) {
            if (!awaitsCut(*j)) continue;
            due.push_back({j, spanNow(*j, jobs.t0Wall)});
            j->Status = JobStatus::Saving;
            clearError(*j);
        }
    }
    for (const auto& [job, span] : due) startCut(r, job, r->Hold(span.first, span.second));
}

namespace {

// Keeps the newest kJobsKept done jobs and every job that is not done.
void dropOldDone(std::vector<std::shared_ptr<Job>>& list) {
    std::size_t done = std::count_if(list.begin(), list.end(), [](const auto& j) { return j->Status == JobStatus::Done; });
    if (done <= kJobsKept) return;
    std::erase_if(list, [&done](const std::shared_ptr<Job>& j) {
        if (done <= kJobsKept || j->Status != JobStatus::Done) return false;
        --done;
        return true;
    });
}

}  // namespace

void App::saveJobs() {
    std::lock_guard order(jobs.saveMu);
    std::string text;
    {
        std::lock_guard lock(mu);
        dropOldDone(jobs.list);
        text = jobsText(jobs.list);
    }
    // An unwritable file leaves the list in memory only; that is said once until a save succeeds.
    auto saved = platform::writeFileAtomic(Dirs.Config / "jobs.json", text);
    if (saved.ok() != jobs.saved.exchange(saved.ok()) && !saved) logf("%s", i18n::T("log.jobsNotSaved", saved.error()));
}

void App::loadJobs() {
    const fs::path file = Dirs.Config / "jobs.json";
    auto text = base::readFile(file);
    if (!text && text.error().is(base::ErrorKind::NotFound)) return;
    JobsRead read;
    if (text) {
        read = readJobs(*text);
    } else {
        read.problem = text.error().message;
    }
    if (!read.problem.empty()) {
        // Set aside before the next save replaces it: what did not read can still be looked at.
        const auto now = platform::localTime(system_clock::now());
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".bad-%04d%02d%02d-%02d%02d%02d", now.year, now.month, now.day, now.hour,
                      now.minute, now.second);
        fs::path aside = file;
        aside += suffix;
        std::error_code ec;
        fs::rename(file, aside, ec);
        const std::string kept = ec ? i18n::T("log.jobsNotMoved", ec.message()) : base::utf8(aside.filename());
        logf("%s", i18n::T("log.jobsDamaged", read.problem, static_cast<std::int64_t>(read.jobs.size()),
                           static_cast<std::int64_t>(read.bad), kept));
    }
    repairJobs(read.jobs);
    std::vector<std::shared_ptr<Job>> list;
    for (Job& j : read.jobs) list.push_back(std::make_shared<Job>(std::move(j)));
    std::lock_guard lock(mu);
    jobs.list = std::move(list);
}

}  // namespace pelorin::core
