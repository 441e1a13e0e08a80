// Cutting a span of the app clock into one MP4 clip.
#include <algorithm>
#include <cmath>
#include <fstream>

#include "base/format.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "capture/segment_store.hpp"
#include "i18n/i18n.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace pelorin::capture {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kToolTimeout = std::chrono::hours(2);
constexpr double kSegmentSeconds = 2;

platform::ToolRun runTool(const std::vector<std::string>& argv, const base::Context& ctx,
                          const platform::SpawnOptions& opts = {}) {
    return platform::runTool(argv, kToolTimeout, ctx, opts);
}

void removeFile(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

}  // namespace

std::string concatList(const std::vector<Segment>& segments) {
    std::string text = "ffconcat version 1.0\n";
    for (const auto& s : segments) {
        std::string p = base::utf8(s.Path);
        std::replace(p.begin(), p.end(), '\\', '/');
        text += "file '";
        for (char c : p) {
            if (c == '\'') text += "'\\''";
            else text += c;
        }
        text += "'\n";
    }
    return text;
}

base::Result<fs::path> writeConcatList(const fs::path& path, const std::vector<Segment>& segments) {
    std::string text = concatList(segments);
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (!out || !out.write(text.data(), static_cast<std::streamsize>(text.size())) || !out.flush())
            return base::fail(base::utf8(path) + ": cannot write");
    }
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
                    ec);
    return path;
}

base::Result<double> Recorder::fileStart(const base::Context& ctx, const fs::path& file) {
    if (FFprobe.empty()) return base::fail("no ffprobe");
    auto t = runTool({base::utf8(FFprobe), "-v", "error", "-show_entries", "format=start_time", "-of",
                      "default=nw=1:nk=1", base::utf8(file)},
                     ctx);
    if (!t.ok()) return base::fail(t.error);
    auto text = base::trim(t.output.out);
    auto v = base::parseDouble(text);
    if (!v) return base::fail("ffprobe: cannot read \"" + std::string(text) + "\"");
    return *v;
}

base::Result<std::pair<double, double>> Recorder::probe(const base::Context& ctx, const fs::path& file) {
    if (FFprobe.empty()) return base::fail("no ffprobe");
    auto t = runTool({base::utf8(FFprobe), "-v", "error", "-select_streams", "v:0", "-show_entries",
                      "stream=start_time:format=duration", "-of", "default=nw=1", base::utf8(file)},
                     ctx);
    if (!t.ok()) return base::fail(t.error);
    double start = 0, duration = 0;
    int counted = 0;
    for (auto line : base::lines(t.output.out)) {
        auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        auto v = base::parseDouble(base::trim(line.substr(eq + 1)));
        if (!v) continue;
        auto key = base::trim(line.substr(0, eq));
        if (key == "duration") {
            duration = *v;
            ++counted;
        } else if (key == "start_time") {
            start = *v;
            ++counted;
        }
    }
    if (counted < 2) return base::fail("ffprobe: no times");
    return std::pair{start, duration};
}

namespace {

// The seconds of picture in a clip, from its video stream.
std::optional<double> pictureSeconds(const fs::path& ffprobe, const base::Context& ctx, const fs::path& file) {
    if (ffprobe.empty()) return std::nullopt;
    auto t = runTool({base::utf8(ffprobe), "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=duration",
                      "-of", "default=nw=1:nk=1", base::utf8(file)},
                     ctx);
    if (!t.ok()) return std::nullopt;
    return base::parseDouble(base::trim(t.output.out));
}

void logLine(const Recorder& r, const std::string& line) {
    if (r.Logf) r.Logf(line);
}

// The segments of a cut: the picture and the sound it joins, and the hold that keeps their files.
struct spanParts {
    std::vector<Segment> V, A;
    std::optional<std::int64_t> hold;  // set when V is not empty
};

// Fills the span's picture from the newest run that began by its end, and that run's sound over the
// picture; whether they are complete: the picture reaches the span's end or its run has ended, and
// the sound of a run still recording sound reaches the picture's end. mu held.
bool collectSpan(const Recorder& r, double from, double to, spanParts& p) {
    p.V.clear();
    p.A.clear();
    std::optional<int> s;
    for (const auto& g : r.segs) {
        if (!g.Audio && g.Start <= to) s = g.Session;
    }
    if (!s) return r.live.empty();
    const bool isLive = r.live.count(*s) > 0, isLiveA = r.liveA.count(*s) > 0;
    for (const auto& g : r.segs) {
        if (!g.Audio && g.Session == *s && g.End > from && g.Start < to) p.V.push_back(g);
    }
    if (!p.V.empty()) {
        for (const auto& g : r.segs) {
            if (g.Audio && g.Session == *s && g.End > p.V.front().Start && g.Start < p.V.back().End) p.A.push_back(g);
        }
    }
    bool ready = !p.V.empty() && (p.V.back().End >= to - 0.05 || !isLive);
    if (ready && isLiveA) ready = !p.A.empty() && p.A.back().End >= p.V.back().End - 0.05;
    return ready;
}

// Every file the join reads stays on disk until it is done, sound that reaches beyond the caller's
// hold included. mu held.
std::int64_t holdParts(Recorder& r, const spanParts& p) {
    double lo = p.V.front().Start, hi = p.V.back().End;
    for (const auto& g : p.V) lo = std::min(lo, g.Start), hi = std::max(hi, g.End);
    for (const auto& g : p.A) lo = std::min(lo, g.Start), hi = std::max(hi, g.End);
    const auto id = ++r.nextHold;
    r.holds[id] = {lo, hi};
    return id;
}

// Waits until the span's parts are complete, or for CutWait at most, and holds what there is then.
base::Result<spanParts> waitForSpan(Recorder& r, const base::Context& ctx, double from, double to) {
    const auto deadline = Clock::now() + r.CutWait;
    spanParts p;
    for (;;) {
        Signal seen;
        bool done = false;
        {
            std::lock_guard lock(r.mu);
            seen = r.changed;
            const bool ready = collectSpan(r, from, to, p);
            done = ready || Clock::now() >= deadline;
            if (done && !p.V.empty()) p.hold = holdParts(r, p);
        }
        if (done) return p;
        seen.waitFor(r.CutPoll, ctx.token());
        if (ctx.cancelled()) return base::fail(base::ErrorKind::Cancelled, "cancelled");
    }
}

// Puts the parts in time order. A missing picture part would end the join early without an error:
// nothing is cut then. A missing sound part is left out; the sound filter fills the gap with silence.
base::Status checkParts(const Recorder& r, spanParts& p) {
    auto byStart = [](const Segment& a, const Segment& b) { return a.Start < b.Start; };
    std::stable_sort(p.V.begin(), p.V.end(), byStart);
    std::stable_sort(p.A.begin(), p.A.end(), byStart);
    for (const auto& g : p.V) {
        if (!platform::isFile(g.Path)) return i18n::Errorf("rec.joinFailed", base::utf8(g.Path), "missing");
    }
    std::size_t soundParts = p.A.size();
    std::erase_if(p.A, [](const Segment& g) { return !platform::isFile(g.Path); });
    if (p.A.size() != soundParts) {
        logLine(r, base::format("cut: %d of %d sound parts are missing; they are left silent", soundParts - p.A.size(),
                                soundParts));
    }
    return {};
}

// The clip's absolute path, its folder created.
base::Result<fs::path> outputPath(const fs::path& out) {
    std::error_code ec;
    fs::path o = fs::absolute(out, ec);
    if (ec) o = out;
    if (o.has_parent_path()) {
        fs::create_directories(o.parent_path(), ec);
        if (ec) return base::fail(base::utf8(o.parent_path()) + ": " + ec.message());
    }
    return o;
}

using clipTimes = std::pair<double, double>;  // the clip's start and duration, from ffprobe

// Joining held parts into the clip at `out`, from the picture's concat list at `listPath`.
struct cutJob {
    Recorder& r;
    const base::Context& ctx;
    const std::vector<Segment>& V;
    const std::vector<Segment>& A;
    fs::path out;
    fs::path listPath;
    double span = 0;  // seconds of picture in the parts

    // The join's command: the picture list, and with sound its parts from the sound's folder,
    // shifted to the picture's start and cut to its span.
    std::vector<std::string> joinArgs(bool withSound) const {
        std::vector<std::string> args = {base::utf8(r.FFmpeg), "-hide_banner", "-loglevel", "error", "-y", "-f",
                                         "concat", "-safe", "0", "-i", base::utf8(listPath)};
        if (withSound) {
            args.insert(args.end(), {"-itsoffset", base::format("%.6f", soundOffset()), "-i", soundParts(), "-map",
                                     "0:v:0", "-map", "1:a:0", "-c:v", "copy", "-af",
                                     base::format("atrim=start=0,aresample=async=1:min_hard_comp=0.01:first_pts=0,"
                                                  "atrim=end=%.3f",
                                                  span),
                                     "-c:a", "aac", "-b:a", "160k"});
        } else {
            args.insert(args.end(), {"-map", "0:v:0", "-c", "copy"});
        }
        args.insert(args.end(), {"-movflags", "+faststart", base::utf8(out)});
        return args;
    }

    // The sound's start after the picture's, from the files' own start times when ffprobe reads them.
    double soundOffset() const {
        double offset = A.front().Start - V.front().Start;
        if (auto vs = r.fileStart(ctx, V.front().Path)) {
            if (auto as = r.fileStart(ctx, A.front().Path)) offset = *as - *vs;
        }
        return offset;
    }

    // The join runs in the sound's folder, so the parts are bare names: no separator or length
    // trouble from the folder's path.
    std::string soundParts() const {
        const fs::path dir = A.front().Path.parent_path();
        std::string parts = "concat:";
        for (std::size_t i = 0; i < A.size(); ++i) {
            fs::path p = A[i].Path.parent_path() == dir ? A[i].Path.filename() : A[i].Path;
            std::string name = base::utf8(p);
            std::replace(name.begin(), name.end(), '\\', '/');
            parts += (i ? "|" : "") + name;
        }
        return parts;
    }

    // A clip is good when the probe reads it and its picture covers the span but for less than a segment.
    std::optional<clipTimes> check(const fs::path& file) const {
        auto p = r.probe(ctx, file);
        if (!p) return std::nullopt;
        auto pic = pictureSeconds(r.FFprobe, ctx, file);
        if (!pic || *pic <= span - kSegmentSeconds) return std::nullopt;
        return *p;
    }

    // Joins with sound when there is any, else or when that fails the picture alone. A failed join
    // leaves no clip.
    base::Result<clipTimes> join() const {
        platform::ToolRun run;
        std::optional<clipTimes> times;
        if (!A.empty()) {
            run = runTool(joinArgs(true), ctx, {.workDir = A.front().Path.parent_path()});
            if (run.ok()) times = check(out);
            if (!times && !ctx.cancelled()) {
                logLine(r, base::format("cut: the join with sound failed (%s %s); joining the picture alone", run.error,
                                        run.tail()));
            }
        }
        if (!times && !ctx.cancelled()) {
            run = runTool(joinArgs(false), ctx, {.workDir = r.Dir});
            if (run.ok()) times = check(out);
        }
        if (!times) {
            removeFile(out);
            if (ctx.cancelled()) return base::fail(base::ErrorKind::Cancelled, "cancelled");
            if (run.ok()) return i18n::Errorf("rec.joinFailed", "short or unreadable clip", base::utf8(out));
            return i18n::Errorf("rec.joinFailed", run.error, run.tail());
        }
        return *times;
    }

    // Only a picture that starts after the clip's own start (after its sound) is trimmed: ffmpeg's
    // -ss counts from the file's start. The untrimmed clip stays when the trim fails.
    CutResult trim(clipTimes times) const {
        auto [start, duration] = times;
        auto fileZero = r.fileStart(ctx, out);
        const double lead = start - (fileZero.ok() ? *fileZero : 0);
        if (lead > 0.1) {
            std::error_code ec;
            fs::path full = out;
            full += ".full.mp4";
            fs::rename(out, full, ec);
            if (!ec) {
                auto trimmed = runTool({base::utf8(r.FFmpeg), "-hide_banner", "-loglevel", "error", "-y", "-ss",
                                        base::format("%.3f", lead), "-i", base::utf8(full), "-map", "0", "-c", "copy",
                                        "-movflags", "+faststart", base::utf8(out)},
                                       ctx);
                std::optional<clipTimes> again;
                if (trimmed.ok()) again = check(out);
                if (again) {
                    removeFile(full);
                    return CutResult{V.front().Start - again->first, again->second};
                }
                // The untrimmed clip is good: it keeps the output name.
                removeFile(out);
                fs::rename(full, out, ec);
            }
        }
        return CutResult{V.front().Start - start, duration};
    }
};

}  // namespace

base::Result<CutResult> Recorder::Cut(const base::Context& ctx, const fs::path& out, double from, double to) {
    auto parts = waitForSpan(*this, ctx, from, to);
    if (!parts) return parts.error();
    if (parts->V.empty()) return base::Error{i18n::T("rec.noFootage"), base::ErrorKind::NotFound};
    struct releaseHold {
        Recorder& r;
        std::int64_t id;
        ~releaseHold() { r.Release(id); }
    } holdGuard{*this, *parts->hold};
    if (auto checked = checkParts(*this, *parts); !checked) return checked.error();

    auto o = outputPath(out);
    if (!o) return o.error();
    fs::path listPath = *o;
    listPath += ".txt";
    auto list = writeConcatList(listPath, parts->V);
    if (!list) return list.error();
    struct removeList {
        fs::path p;
        ~removeList() { removeFile(p); }
    } listGuard{listPath};

    const cutJob job{*this, ctx, parts->V, parts->A, *o, listPath, parts->V.back().End - parts->V.front().Start};
    auto times = job.join();
    if (!times) return times.error();
    return job.trim(*times);
}

}  // namespace pelorin::capture
