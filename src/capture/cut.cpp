// Cutting a span of the app clock into one MP4 clip.
#include <algorithm>
#include <cmath>
#include <fstream>

#include "base/format.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "capture/recorder.hpp"
#include "i18n/i18n.hpp"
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

bool fileExists(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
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

}  // namespace

base::Result<CutResult> Recorder::Cut(const base::Context& ctx, const fs::path& out, double from, double to) {
    const auto deadline = Clock::now() + CutWait;
    std::vector<Segment> V, A;
    std::optional<std::int64_t> hold;
    for (;;) {
        Signal seen;
        bool ready = false, done = false;
        {
            std::lock_guard lock(mu);
            seen = changed;
            V.clear();
            A.clear();
            std::optional<int> s;
            for (const auto& g : segs) {
                if (!g.Audio && g.Start <= to) s = g.Session;
            }
            if (s) {
                const bool isLive = live.count(*s) > 0, isLiveA = liveA.count(*s) > 0;
                for (const auto& g : segs) {
                    if (!g.Audio && g.Session == *s && g.End > from && g.Start < to) V.push_back(g);
                }
                if (!V.empty()) {
                    for (const auto& g : segs) {
                        if (g.Audio && g.Session == *s && g.End > V.front().Start && g.Start < V.back().End)
                            A.push_back(g);
                    }
                }
                ready = !V.empty() && (V.back().End >= to - 0.05 || !isLive);
                if (ready && isLiveA) ready = !A.empty() && A.back().End >= V.back().End - 0.05;
            } else {
                ready = live.empty();
            }
            done = ready || Clock::now() >= deadline;
            if (done && !V.empty()) {
                // Every file the join reads stays on disk until it is done, sound that reaches
                // beyond the caller's hold included.
                double lo = V.front().Start, hi = V.back().End;
                for (const auto& g : V) lo = std::min(lo, g.Start), hi = std::max(hi, g.End);
                for (const auto& g : A) lo = std::min(lo, g.Start), hi = std::max(hi, g.End);
                hold = ++nextHold;
                holds[*hold] = {lo, hi};
            }
        }
        if (done) break;
        seen.waitFor(CutPoll, ctx.token());
        if (ctx.cancelled()) return base::fail("cancelled");
    }
    if (V.empty()) return i18n::Errorf("rec.noFootage");
    struct releaseHold {
        Recorder& r;
        std::int64_t id;
        ~releaseHold() { r.Release(id); }
    } holdGuard{*this, *hold};
    auto log = [&](const std::string& line) {
        if (Logf) Logf(line);
    };

    auto byStart = [](const Segment& a, const Segment& b) { return a.Start < b.Start; };
    std::stable_sort(V.begin(), V.end(), byStart);
    std::stable_sort(A.begin(), A.end(), byStart);

    // A missing picture part would end the join early without an error: nothing is cut then.
    for (const auto& g : V) {
        if (!fileExists(g.Path)) return i18n::Errorf("rec.joinFailed", base::utf8(g.Path), "missing");
    }
    // A missing sound part is left out; the sound filter fills the gap with silence.
    std::size_t soundParts = A.size();
    std::erase_if(A, [](const Segment& g) { return !fileExists(g.Path); });
    if (A.size() != soundParts) {
        log(base::format("cut: %d of %d sound parts are missing; they are left silent", soundParts - A.size(),
                         soundParts));
    }

    std::error_code ec;
    fs::path o = fs::absolute(out, ec);
    if (ec) o = out;
    if (o.has_parent_path()) {
        fs::create_directories(o.parent_path(), ec);
        if (ec) return base::fail(base::utf8(o.parent_path()) + ": " + ec.message());
    }
    fs::path listPath = o;
    listPath += ".txt";
    auto list = writeConcatList(listPath, V);
    if (!list) return list.error();
    struct removeList {
        fs::path p;
        ~removeList() { removeFile(p); }
    } listGuard{listPath};
    const double span = V.back().End - V.front().Start;

    auto joinArgs = [&](bool withSound) {
        std::vector<std::string> args = {base::utf8(FFmpeg), "-hide_banner", "-loglevel", "error", "-y", "-f", "concat",
                                         "-safe", "0", "-i", base::utf8(listPath)};
        if (withSound) {
            double offset = A.front().Start - V.front().Start;
            if (auto vs = fileStart(ctx, V.front().Path)) {
                if (auto as = fileStart(ctx, A.front().Path)) offset = *as - *vs;
            }
            // The join runs in the sound's folder, so the parts are bare names: no separator or
            // length trouble from the folder's path.
            const fs::path dir = A.front().Path.parent_path();
            std::string parts = "concat:";
            for (std::size_t i = 0; i < A.size(); ++i) {
                fs::path p = A[i].Path.parent_path() == dir ? A[i].Path.filename() : A[i].Path;
                std::string name = base::utf8(p);
                std::replace(name.begin(), name.end(), '\\', '/');
                parts += (i ? "|" : "") + name;
            }
            args.insert(args.end(),
                        {"-itsoffset", base::format("%.6f", offset), "-i", parts, "-map", "0:v:0", "-map", "1:a:0",
                         "-c:v", "copy", "-af",
                         base::format("atrim=start=0,aresample=async=1:min_hard_comp=0.01:first_pts=0,atrim=end=%.3f",
                                      span),
                         "-c:a", "aac", "-b:a", "160k"});
        } else {
            args.insert(args.end(), {"-map", "0:v:0", "-c", "copy"});
        }
        args.insert(args.end(), {"-movflags", "+faststart", base::utf8(o)});
        return args;
    };
    // A clip is good when the probe reads it and its picture covers the span but for less than a segment.
    auto check = [&](const fs::path& file) -> std::optional<std::pair<double, double>> {
        auto p = probe(ctx, file);
        if (!p) return std::nullopt;
        auto pic = pictureSeconds(FFprobe, ctx, file);
        if (!pic || *pic <= span - kSegmentSeconds) return std::nullopt;
        return *p;
    };

    platform::ToolRun join;
    std::optional<std::pair<double, double>> times;
    const bool withSound = !A.empty();
    if (withSound) {
        join = runTool(joinArgs(true), ctx, {.workDir = A.front().Path.parent_path()});
        if (join.ok()) times = check(o);
        if (!times && !ctx.cancelled()) {
            log(base::format("cut: the join with sound failed (%s %s); joining the picture alone", join.error,
                             join.tail()));
        }
    }
    if (!times && !ctx.cancelled()) {
        join = runTool(joinArgs(false), ctx, {.workDir = Dir});
        if (join.ok()) times = check(o);
    }
    if (!times) {
        removeFile(o);
        if (ctx.cancelled()) return base::fail("cancelled");
        if (join.ok()) return i18n::Errorf("rec.joinFailed", "short or unreadable clip", base::utf8(o));
        return i18n::Errorf("rec.joinFailed", join.error, join.tail());
    }

    auto [start, duration] = *times;
    // Only a picture that starts after the clip's own start (after its sound) is trimmed: ffmpeg's
    // -ss counts from the file's start.
    auto fileZero = fileStart(ctx, o);
    const double lead = start - (fileZero.ok() ? *fileZero : 0);
    if (lead > 0.1) {
        fs::path full = o;
        full += ".full.mp4";
        fs::rename(o, full, ec);
        if (!ec) {
            auto trimmed = runTool({base::utf8(FFmpeg), "-hide_banner", "-loglevel", "error", "-y", "-ss",
                                    base::format("%.3f", lead), "-i", base::utf8(full), "-map", "0", "-c", "copy",
                                    "-movflags", "+faststart", base::utf8(o)},
                                   ctx);
            std::optional<std::pair<double, double>> again;
            if (trimmed.ok()) again = check(o);
            if (again) {
                removeFile(full);
                return CutResult{V.front().Start - again->first, again->second};
            }
            // The untrimmed clip is good: it keeps the output name.
            removeFile(o);
            fs::rename(full, o, ec);
        }
    }
    return CutResult{V.front().Start - start, duration};
}

}  // namespace pelorin::capture
