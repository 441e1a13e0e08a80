// Cutting a span of the app clock into one MP4 clip.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>

#include "base/format.hpp"
#include "base/paths.hpp"
#include "capture/recorder.hpp"
#include "i18n/i18n.hpp"
#include "platform/process.hpp"

namespace pelorin::capture {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kToolTimeout = std::chrono::hours(2);

std::string trim(std::string_view s) {
    const char* ws = " \t\r\n\v\f";
    auto a = s.find_first_not_of(ws);
    if (a == std::string_view::npos) return {};
    auto z = s.find_last_not_of(ws);
    return std::string(s.substr(a, z - a + 1));
}

std::optional<double> parseDouble(std::string_view s) {
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Runs a tool to its end; a start failure or a failed exit is an error "%v" with the output kept.
struct toolRun {
    bool ok = false;
    std::string error;  // the process error
    std::string out, err;
};

toolRun runTool(const std::vector<std::string>& argv, const base::Context& ctx) {
    toolRun t;
    auto r = platform::run(argv, kToolTimeout, ctx);
    if (!r) {
        t.error = r.error().message;
        return t;
    }
    t.out = std::move(r->out);
    t.err = std::move(r->err);
    if (r->exitCode != 0) {
        t.error = exitError(r->exitCode);
        return t;
    }
    t.ok = true;
    return t;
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
    if (!t.ok) return base::fail(t.error);
    auto v = parseDouble(trim(t.out));
    if (!v) return base::fail("ffprobe: cannot read \"" + trim(t.out) + "\"");
    return *v;
}

base::Result<std::pair<double, double>> Recorder::probe(const base::Context& ctx, const fs::path& file) {
    if (FFprobe.empty()) return base::fail("no ffprobe");
    auto t = runTool({base::utf8(FFprobe), "-v", "error", "-select_streams", "v:0", "-show_entries",
                      "stream=start_time:format=duration", "-of", "default=nw=1", base::utf8(file)},
                     ctx);
    if (!t.ok) return base::fail(t.error);
    double start = 0, duration = 0;
    int counted = 0;
    std::string_view rest = t.out;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string line = trim(rest.substr(0, nl));
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        auto v = parseDouble(trim(std::string_view(line).substr(eq + 1)));
        if (!v) continue;
        std::string key = trim(std::string_view(line).substr(0, eq));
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

base::Result<CutResult> Recorder::Cut(const base::Context& ctx, const fs::path& out, double from, double to) {
    const auto deadline = Clock::now() + CutWait;
    std::vector<Segment> V, A;
    for (;;) {
        Signal seen;
        bool ready = false;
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
        }
        if (ready || Clock::now() >= deadline) break;
        seen.waitFor(CutPoll, ctx.token());
        if (ctx.cancelled()) return base::fail("cancelled");
    }
    if (V.empty()) return i18n::Errorf("rec.noFootage");

    auto byStart = [](const Segment& a, const Segment& b) { return a.Start < b.Start; };
    std::stable_sort(V.begin(), V.end(), byStart);
    std::stable_sort(A.begin(), A.end(), byStart);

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
        ~removeList() {
            std::error_code e;
            fs::remove(p, e);
        }
    } listGuard{listPath};

    double offset = 0;
    if (!A.empty()) {
        offset = A.front().Start - V.front().Start;
        if (auto vs = fileStart(ctx, V.front().Path)) {
            if (auto as = fileStart(ctx, A.front().Path)) offset = *as - *vs;
        }
    }
    const double span = V.back().End - V.front().Start;

    std::vector<std::string> args = {base::utf8(FFmpeg), "-hide_banner", "-loglevel", "error", "-y", "-f", "concat",
                                     "-safe", "0", "-i", base::utf8(listPath)};
    if (!A.empty()) {
        // The child cannot be given a working folder, so the parts are named by full path.
        std::string parts = "concat:";
        for (std::size_t i = 0; i < A.size(); ++i) {
            std::string p = base::utf8(A[i].Path);
            std::replace(p.begin(), p.end(), '\\', '/');
            parts += (i ? "|" : "") + p;
        }
        args.insert(args.end(),
                    {"-itsoffset", base::format("%.6f", offset), "-i", parts, "-map", "0:v:0", "-map", "1:a:0", "-c:v", "copy", "-af",
                     base::format("atrim=start=0,aresample=async=1:min_hard_comp=0.01:first_pts=0,atrim=end=%.3f", span),
                     "-c:a", "aac", "-b:a", "160k"});
    } else {
        args.insert(args.end(), {"-map", "0:v:0", "-c", "copy"});
    }
    args.insert(args.end(), {"-movflags", "+faststart", base::utf8(o)});
    auto join = runTool(args, ctx);
    if (!join.ok) {
        if (ctx.cancelled()) return base::fail("cancelled");
        tailBuffer tail;
        tail.Write(join.out);
        tail.Write(join.err);
        return i18n::Errorf("rec.joinFailed", join.error, tail.Tail());
    }

    double start = 0, duration = span;
    if (auto p = probe(ctx, o)) {
        start = p->first;
        duration = p->second;
    }
    if (start > 0.1) {
        fs::path full = o;
        full += ".full.mp4";
        fs::rename(o, full, ec);
        if (!ec) {
            auto trimmed = runTool({base::utf8(FFmpeg), "-hide_banner", "-loglevel", "error", "-y", "-ss", base::format("%.3f", start),
                                 "-i", base::utf8(full), "-map", "0", "-c", "copy", "-movflags", "+faststart",
                                 base::utf8(o)},
                                ctx);
            if (!trimmed.ok) {
                fs::rename(full, o, ec);
            } else {
                fs::remove(full, ec);
                if (auto p = probe(ctx, o)) return CutResult{V.front().Start - p->first, p->second};
            }
        }
    }
    return CutResult{V.front().Start - start, duration};
}

}  // namespace pelorin::capture
