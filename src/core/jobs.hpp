#pragma once
// Match jobs: one record per detected match, from cutting its clip out of the rolling recording to
// its upload, and their file "jobs.json".
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/channel.hpp"
#include "base/result.hpp"
#include "detect/tracker.hpp"

namespace pelorin::core {

// A wall-clock instant with nanoseconds.
using WallTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// Job statuses, in the order a job usually passes them.
enum class JobStatus {
    Saving,     // created, segments held, not cut yet
    Encoding,   // being cut
    Queued,     // cut (or retried), in the upload queue
    Waiting,    // the clip exists, the upload waits
    Uploading,  // the worker uploads it
    Done,       // uploaded
    Error,      // stopped; Err says why
    Unknown,    // read from a file with a status this program does not know; left as it is
};
// A status as "jobs.json" and the state document write it ("saving", "encoding", ...), and back.
std::string_view statusText(JobStatus s);
std::optional<JobStatus> parseStatus(std::string_view text);

struct Job;
// The job's status as written: its own text for an Unknown status.
std::string_view statusText(const Job& job);

struct Job {
    std::string ID;          // creation time in nanoseconds since 1970 (UTC), decimal
    detect::Match Match;     // as the tracker reported it
    WallTime StartWall;      // wall-clock time of Match.Start
    JobStatus Status = JobStatus::Saving;
    std::string UnknownStatus;  // the text of an Unknown status, written back as it was read
    std::string Err;         // reason of an error or a wait, in the language of its time
    // The same reason as a text key and its arguments, for the page to say in its own language, and
    // the technical detail behind it (empty when the reason says it all).
    std::string ErrKey;
    std::vector<std::string> ErrArgs;
    std::string ErrDetail;
    double Progress = 0;     // upload progress, 0 to 1
    std::filesystem::path ClipPath;
    double ClipLen = 0;      // seconds
    double ClipBase = 0;     // app-clock time of the clip's time zero
    std::string DriveID;     // Drive file id of the uploaded clip
    std::string UploadSession;  // the clip's resumable upload session, kept until it is uploaded
    std::vector<std::uint8_t> Thumb;  // 480×270 JPEG
    std::string ThumbID;     // Drive file id of the uploaded thumbnail
    // Its span of the rolling recording is kept, across restarts too, until its clip is cut (or the
    // footage is found gone): while it is saved or cut, and after a cut that failed.
    bool HoldsFootage = false;
    // Made at a start from a clip that no job named (its list entry was lost): the match is unknown.
    bool Adopted = false;
    double FPS = 60;
    WallTime Created;

    bool operator==(const Job&) const = default;
};

// The match videos on this PC as last counted: all of them, and those not yet on Drive.
struct KeptClipsState {
    std::uintmax_t bytes = 0;
    std::uintmax_t waitingBytes = 0;
    std::set<std::string> names;  // the clips' file names
};

// Room in the upload queue.
inline constexpr std::size_t kQueueSize = 100;

// The jobs' part of the application: the list and the cuts (jobs.cpp), the upload queue and the
// worker's rescan flag (uploads.cpp). Job fields change only in these two files, under the
// application's mutex.
struct JobsState {
    std::chrono::system_clock::time_point t0Wall;  // set once by New: the wall clock at t0
    std::vector<std::shared_ptr<Job>> list;        // guarded by the application's mutex; oldest first
    // The upload queue, made once: cut (and retried) jobs for the upload worker, which receives them.
    base::Channel<std::shared_ptr<Job>> queue{kQueueSize};
    std::atomic<bool> rescanDue{false};  // the worker offers the waiting jobs at once
    std::atomic<bool> saved{true};       // the last save of "jobs.json" succeeded
    // Uploads that failed wait before the periodic offer takes them again, longer after each failure.
    struct Backoff {
        std::chrono::steady_clock::time_point next;  // the periodic offer skips the job until then
        int failures = 0;
        std::string said;  // the failure last logged: the same one is not logged again
    };
    std::map<std::string, Backoff> backoff;  // by job id; the upload worker's only
    // The recorder's holds on the footage of jobs whose cut failed, by job id (Retry cuts again);
    // guarded by the application's mutex.
    std::map<std::string, std::int64_t> footage;
    KeptClipsState kept;  // guarded by the application's mutex; written by keepClipsWithin
    std::mutex saveMu;                   // orders whole saves, so the file holds the newest list
    std::mutex cutMu;                    // guards cuts and cutsDone
    std::set<std::thread::id> cutsDone;  // cut tasks that have finished and may be joined
    std::list<std::jthread> cuts;        // the cut tasks; declared last, so joined first
};

// The most finished (done) jobs kept, in memory after a save and in "jobs.json"; every job not
// done is kept.
inline constexpr std::size_t kJobsKept = 60;

// The app-clock span of a match to keep and cut: from 12 s before the first round (never more than
// 1 s before the match's start) to 2.5 s after the result appeared.
std::pair<double, double> clipRange(const detect::Match& m);

// The thumbnail for a match among candidates taken at these app-clock times (in time order): the
// one inside [Start, ResultAt] nearest to 35% of the way, the earliest on a tie.
std::optional<std::size_t> thumbFor(std::span<const double> times, const detect::Match& m);

// Sets a job's reason of an error or a wait from a text key and its arguments; clearError takes it away.
void setError(Job& job, std::string key, std::vector<std::string> args = {}, std::string detail = {});
void clearError(Job& job);

// Whether a job is being saved or cut (the watchdogs hold back restarts meanwhile).
bool jobsCutting(const std::vector<std::shared_ptr<Job>>& jobs);

// A job in its JSON form and back. Times are RFC 3339 with up to nine fractional digits and the
// local zone offset; the thumbnail is standard Base64.
nlohmann::ordered_json toJSON(const Job& job);
base::Result<Job> jobFromJSON(const nlohmann::json& j);

// The text of "jobs.json" (a compact array, oldest first) and the jobs it holds; an error when it
// is not an array of jobs.
std::string jobsText(const std::vector<std::shared_ptr<Job>>& jobs);
base::Result<std::vector<Job>> parseJobs(std::string_view text);
// What a "jobs.json" text holds as far as it reads: the entries that read, how many did not, and
// the first reason (empty when all of it read; a text that is not a list has no jobs).
struct JobsRead {
    std::vector<Job> jobs;
    std::size_t bad = 0;
    std::string problem;
};
JobsRead readJobs(std::string_view text);
// Jobs that were under way when the program ended: one whose footage is kept is cut again once the
// recording is ready (an earlier failure stays on show until then), one still saving without it
// lost its segments, one being cut or uploaded waits for the worker again.
void repairJobs(std::vector<Job>& jobs);
// Whether a job waits for its clip to be cut from footage it holds.
bool awaitsCut(const Job& job);
// The job for a clip of the clips folder that no job names: its id and creation time from its name
// ("<id>.mp4"), its length from ffprobe, waiting to upload. None for a name not of that form.
std::optional<Job> adoptedJob(const std::filesystem::path& clip, double length);
// The creation time a clip's name ("<id>.mp4") tells; none for a name not of that form.
std::optional<WallTime> clipCreated(const std::filesystem::path& clip);

// Seconds from the app clock a job's match times were taken on to the clock of this start, whose
// zero is t0Wall: about 0 for a job of this start.
double clockShift(const Job& job, std::chrono::system_clock::time_point t0Wall);

// Wall-clock times as RFC 3339 text and back.
std::string formatTime(WallTime t);
// "YYYY-MM-DDTHH:MM:SS" of a time taken as it stands (no zone is added or applied).
std::string dateTimeText(std::chrono::sys_seconds t);
std::optional<WallTime> parseTime(std::string_view s);

}  // namespace pelorin::core
