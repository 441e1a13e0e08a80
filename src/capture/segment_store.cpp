// The segment store: its lists, pruning, holds and change signal.
#include "capture/segment_store.hpp"

#include "base/format.hpp"
#include "base/paths.hpp"
#include "base/read_file.hpp"
#include "base/text.hpp"
#include "platform/process.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <thread>

namespace pelorin::capture {

namespace fs = std::filesystem;

// Keeps the last 8192 bytes: with 8000 held, a write of 400 drops the oldest 208. The return value
// is the full input size even then.
std::size_t tailBuffer::Write(std::string_view p) {
    std::lock_guard lock(mu_);
    b_.append(p);
    if (b_.size() > 8192) b_.erase(0, b_.size() - 8192);
    return p.size();
}

std::string tailBuffer::Tail() const {
    std::lock_guard lock(mu_);
    return base::tail(b_, 600);
}

// Looks for English message texts in lowercased input, so new needles must be in lower case.
bool isWriteError(std::string_view text) {
    std::string t = base::lower(text);
    for (std::string_view needle : {"no space left", "error writing", "write error", "i/o error", "input/output error",
                                    "disk full", "not enough space", "error closing file"}) {
        if (t.find(needle) != std::string::npos) return true;
    }
    return false;
}

// Writes the form parseClock reads, to the microsecond; the sound line is left out for a run
// without sound.
std::string clockText(const RunClock& c) {
    std::string t = base::format("picture %.6f\n", c.picture);
    if (c.sound) t += base::format("sound %.6f %.6f\n", c.sound->first, c.sound->second);
    return t;
}

// The picture line is required and the sound line optional. Unknown lines are skipped, but a bad
// number in a known line rejects the whole text.
std::optional<RunClock> parseClock(std::string_view text) {
    RunClock c;
    bool picture = false;
    for (auto line : base::lines(text)) {
        auto f = base::split(base::trim(line), ' ');
        if (f.size() == 2 && f[0] == "picture") {
            auto v = base::parseDouble(f[1]);
            if (!v) return std::nullopt;
            c.picture = *v;
            picture = true;
        } else if (f.size() == 3 && f[0] == "sound") {
            auto zero = base::parseDouble(f[1]), from = base::parseDouble(f[2]);
            if (!zero || !from) return std::nullopt;
            c.sound = std::pair{*zero, *from};
        }
    }
    if (!picture) return std::nullopt;
    return c;
}

namespace {

// The run number of a store file ("s012_000003.ts", "a012.csv", "s012.clock"); 0 for other names.
int runOf(const fs::path& file) {
    const std::string name = base::utf8(file.filename());
    if (name.size() < 2 || (name[0] != 's' && name[0] != 'a')) return 0;
    int n = 0;
    std::size_t i = 1;
    // The limit on n prevents overflow: at most 99999999 is multiplied, giving 999999999 at the
    // highest. A longer number stops on a digit, so the test below returns 0.
    for (; i < name.size() && name[i] >= '0' && name[i] <= '9' && n < 100000000; ++i) n = n * 10 + (name[i] - '0');
    return i > 1 && i < name.size() && (name[i] == '_' || name[i] == '.') ? n : 0;
}

// The complete records of a list file; none when it cannot be read.
std::vector<std::vector<std::string>> listRecords(const fs::path& list) {
    auto text = base::readFile(list);
    if (!text) return {};
    // Text after the last newline may be a half-written record and is left out.
    auto nl = text->rfind('\n');
    if (nl == std::string::npos) return {};
    return parseCsv(std::string_view(*text).substr(0, nl + 1)).value_or(std::vector<std::vector<std::string>>{});
}

// Indexes the earlier start's segments that overlap a carried span; the files it keeps.
std::set<fs::path> carryOver(Recorder& r, const Carried& carried) {
    // A sound part reaches a little beyond the picture it goes with.
    constexpr double kMargin = 4;
    // With a span of 100 to 110, a segment ending at 96.5 is needed and one ending at 96 is not.
    auto needed = [&](const Segment& g) {
        return std::any_of(carried.spans.begin(), carried.spans.end(),
                           [&](const auto& s) { return g.End > s.first - kMargin && g.Start < s.second + kMargin; });
    };
    std::set<fs::path> kept;
    std::error_code ec;
    for (auto it = fs::directory_iterator(r.Dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& file = it->path();
        const int run = runOf(file);
        // Runs are found by their clock file, because without it their list times cannot be placed
        // on the new clock.
        if (run == 0 || file.extension() != ".clock" || base::utf8(file.filename())[0] != 's') continue;
        auto text = base::readFile(file);
        auto clock = text ? parseClock(*text) : std::nullopt;
        if (!clock) continue;
        // The picture decides; the sound of a kept picture comes with it.
        bool any = false;
        for (bool audio : {false, true}) {
            if (audio && (!any || !clock->sound)) break;
            // The difference from carried.t0Unix moves list times to the new clock. A zero of 5000
            // against a t0Unix of 5060 gives a shift of -60, so a record from 10 to 12 becomes -50
            // to -48.
            const double zero = audio ? clock->sound->first : clock->picture;
            const double from = audio ? clock->sound->second - carried.t0Unix : 0;
            const fs::path list = r.Dir / base::format(audio ? "a%03d.csv" : "s%03d.csv", run);
            const auto records = listRecords(list);
            // The first record's correction asks ffprobe: only for a list with something to keep.
            bool first = false;
            // With first false the opening segment keeps its listed start, which is no later than
            // the corrected one bar a millisecond. This cheap pass can thus take in too much,
            // which the second pass sorts out.
            auto segs = r.listed(records, run, audio, from, zero - carried.t0Unix, first);
            if (std::none_of(segs.begin(), segs.end(), needed)) continue;
            first = true;
            segs = r.listed(records, run, audio, from, zero - carried.t0Unix, first);
            for (auto& g : segs) {
                // Tested again because the correction may have moved the first segment out of the
                // span, and its file may be gone.
                if (!needed(g) || !fs::is_regular_file(g.Path, ec)) continue;
                kept.insert(g.Path);
                // No lock is taken, since NewRecorder has not handed the recorder out yet.
                r.segs.push_back(std::move(g));
                kept.insert(list);
                any = true;
            }
        }
        if (any) {
            // The clock file stays with its list and segments, so another start can carry them
            // over again.
            kept.insert(file);
            // Run counts on from this number, so new files cannot take the names of a kept run.
            r.session = std::max(r.session, run);
        }
    }
    return kept;
}

}  // namespace

base::Result<std::unique_ptr<Recorder>> NewRecorder(const fs::path& relDir, const fs::path& ffmpeg, const fs::path& ffprobe,
                                                    double keep, const Carried& carried) {
    std::error_code ec;
    // Absolute, so that every list and every child finds the segments whatever its working folder.
    fs::path dir = fs::absolute(relDir, ec);
    if (ec) return base::fail(base::utf8(relDir) + ": " + ec.message());
    fs::create_directories(dir, ec);
    if (ec) return base::fail(base::utf8(dir) + ": " + ec.message());
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec, ec);
    // Dir and FFprobe must be set before carryOver, which reads both through the recorder.
    auto r = std::make_unique<Recorder>();
    r->Dir = dir;
    r->FFmpeg = ffmpeg;
    r->FFprobe = ffprobe;
    r->Keep = keep;
    const std::set<fs::path> kept = carried.spans.empty() ? std::set<fs::path>{} : carryOver(*r, carried);
    // Names are gathered first and removed afterwards, so the folder does not change while it is
    // being walked.
    std::vector<fs::path> old;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        auto ext = it->path().extension();
        if ((ext == ".ts" || ext == ".csv" || ext == ".clock") && !kept.count(it->path())) old.push_back(it->path());
    }
    // A failed listing removes nothing, and a file that cannot be removed does not stop the start.
    if (!ec) {
        for (const auto& p : old) fs::remove(p, ec);
    }
    return r;
}

// Call with mu held. Those waiting on the current signal wake, and a fresh one takes its place for
// the next change.
void Recorder::notify() {
    changed.raise();
    changed = Signal();
}

// Call with mu held. Touching ends do not count: a hold from 10 to 20 covers a segment from 9 to
// 11 but not one from 8 to 10.
bool Recorder::heldLocked(const Segment& s) const {
    return std::any_of(holds.begin(), holds.end(),
                       [&](const auto& h) { return s.End > h.second.first && h.second.second > s.Start; });
}

// Ignores Keep and removes whatever no hold covers, for instance to win back disk space at once.
std::uintmax_t Recorder::DropUnheld() {
    std::lock_guard lock(mu);
    std::uintmax_t freed = 0;
    std::vector<Segment> kept;
    for (auto& s : segs) {
        if (heldLocked(s)) {
            kept.push_back(std::move(s));
            continue;
        }
        std::error_code ec;
        // The size has to be read before the file goes. It counts as freed if it could be read and
        // the removal succeeded.
        const auto size = fs::file_size(s.Path, ec);
        if (fs::remove(s.Path, ec) && size != static_cast<std::uintmax_t>(-1)) freed += size;
    }
    segs = std::move(kept);
    notify();
    return freed;
}

void Recorder::addSegment(const fs::path& path, int sess, bool audio, double start, double end) {
    std::lock_guard lock(mu);
    segs.push_back(Segment{path, start, end, sess, audio});
    // Age is measured from the end of the segment just added. With Keep at 60 and an end of 100, a
    // segment that ended before 40 goes, while one ending at exactly 40 stays. A held segment
    // stays past its time and is looked at again on the next add.
    const double limit = end - Keep;
    std::vector<Segment> kept;
    kept.reserve(segs.size());
    for (auto& s : segs) {
        const bool expired = limit > s.End;
        if (expired && !heldLocked(s)) {
            std::error_code ec;
            fs::remove(s.Path, ec);
        } else {
            kept.push_back(std::move(s));
        }
    }
    segs = std::move(kept);
    notify();
}

void Recorder::dropLast(int sess, bool audio) {
    std::lock_guard lock(mu);
    // Searching from the back finds the newest entry of this run and kind, even when picture and
    // sound are interleaved. Holds are not consulted.
    auto it = std::find_if(segs.rbegin(), segs.rend(), [&](const Segment& g) { return g.Session == sess && g.Audio == audio; });
    if (it == segs.rend()) return;
    std::error_code ec;
    fs::remove(it->Path, ec);
    // A reverse iterator's base lies one element further on, so it is advanced first to erase the
    // element found.
    segs.erase(std::next(it).base());
    notify();
}

// An empty result means the time could not be measured, and listed then falls back to an estimate.
// The tool gets 30 seconds, so this must not be called with mu held.
std::optional<double> Recorder::firstPictureStart(const fs::path& file, double end) {
    if (FFprobe.empty()) return std::nullopt;
    auto t = platform::runTool({base::utf8(FFprobe), "-v", "error", "-select_streams", "v:0", "-show_entries",
                                "packet=pts_time,duration_time", "-of", "csv=p=0", base::utf8(file)},
                               std::chrono::seconds(30));
    if (!t.ok()) return std::nullopt;
    // The extremes are taken over all packets, not from the first and last lines, so packet order
    // does not matter. Packets spanning 3.5 to 5.0 with an end of 12 give a start of 10.5.
    std::optional<double> first, last;
    for (auto line : base::lines(t.output.out)) {
        auto f = base::split(base::trim(line), ',');
        if (f.size() < 2) continue;
        auto pts = base::parseDouble(f[0]);
        if (!pts) continue;
        // A missing duration counts as zero, so the packet still sets a time.
        double stop = *pts + base::parseDouble(f[1]).value_or(0);
        first = std::min(first.value_or(*pts), *pts);
        last = std::max(last.value_or(stop), stop);
    }
    if (!first || *last <= *first) return std::nullopt;
    // The list's end and the packets share one clock up to a constant: the file's own span, counted
    // back from the end, is the first frame's time.
    return end - (*last - *first);
}

// Adds up the picture segments of the run that the newest picture segment belongs to. Earlier runs
// and gaps between segments do not count, so two segments of 2 seconds give 4 wherever they lie.
double Recorder::Buffered() {
    std::lock_guard lock(mu);
    const Segment* last = nullptr;
    for (const auto& s : segs) {
        if (!s.Audio) last = &s;
    }
    if (!last) return 0;
    double sum = 0;
    for (const auto& s : segs) {
        if (!s.Audio && s.Session == last->Session) sum += s.End - s.Start;
    }
    return sum;
}

// While the hold lasts, segments overlapping it survive both addSegment and DropUnheld. The
// returned number is needed for Release.
std::int64_t Recorder::Hold(double from, double to) {
    std::lock_guard lock(mu);
    holds[++nextHold] = {from, to};
    return nextHold;
}

// Removes no files itself; expired segments go with the next addSegment. An unknown number does
// nothing.
void Recorder::Release(std::int64_t id) {
    std::lock_guard lock(mu);
    holds.erase(id);
}

// One malformed record rejects the whole text, and each record must have as many fields as the
// first. Empty text gives an empty list, not a failure.
std::optional<std::vector<std::vector<std::string>>> parseCsv(std::string_view text) {
    std::vector<std::vector<std::string>> records;
    std::size_t i = 0, n = text.size();
    while (i < n) {
        // Blank lines are skipped.
        if (text[i] == '\n') {
            ++i;
            continue;
        }
        if (text[i] == '\r' && i + 1 < n && text[i + 1] == '\n') {
            i += 2;
            continue;
        }
        std::vector<std::string> rec;
        for (;;) {
            std::string field;
            if (i < n && text[i] == '"') {
                ++i;
                for (;;) {
                    if (i >= n) return std::nullopt;  // unterminated quote
                    char c = text[i++];
                    if (c != '"') {
                        field += c;
                    } else if (i < n && text[i] == '"') {
                        // A doubled quote inside a quoted field stands for one quote, so "a""b"
                        // reads as a"b.
                        field += '"';
                        ++i;
                    } else {
                        break;
                    }
                }
                if (i < n && text[i] != ',' && text[i] != '\n' && !(text[i] == '\r' && i + 1 < n && text[i + 1] == '\n'))
                    return std::nullopt;  // text after the closing quote
            } else {
                while (i < n && text[i] != ',' && text[i] != '\n') {
                    if (text[i] == '"') return std::nullopt;  // a quote inside an unquoted field
                    field += text[i++];
                }
                // Takes off the carriage return of a CRLF line end; one elsewhere in the field is
                // kept.
                if (!field.empty() && field.back() == '\r' && (i >= n || text[i] == '\n')) field.pop_back();
            }
            // Reached after a quoted field, where the check above has made sure a newline follows.
            if (i < n && text[i] == '\r') ++i;
            rec.push_back(std::move(field));
            if (i < n && text[i] == ',') {
                ++i;
                // Going round again after a comma means a trailing comma yields a last, empty
                // field.
                continue;
            }
            if (i < n) ++i;  // the newline
            break;
        }
        if (!records.empty() && rec.size() != records.front().size()) return std::nullopt;
        records.push_back(std::move(rec));
    }
    return records;
}

// Turns list records into segments on the app clock by adding shift; offset is the time the sound
// really begins. Records with missing or unreadable times, or without length, are skipped.
std::vector<Segment> Recorder::listed(const std::vector<std::vector<std::string>>& records, int sess, bool audio,
                                     double offset, double shift, bool& first) {
    std::vector<Segment> out;
    for (const auto& rec : records) {
        if (rec.size() < 3) continue;
        auto start = base::parseDouble(rec[1]);
        auto end = base::parseDouble(rec[2]);
        if (!start || !end || *start >= *end) continue;
        double s = *start + shift, e = *end + shift;
        fs::path name = base::pathFromUtf8(rec[0]);
        // A relative name is reduced to its last part, so it resolves directly inside Dir.
        fs::path path = name.is_absolute() ? name : Dir / name.filename();
        if (first) {
            // ffmpeg lists the first segment from zero, not from its first frame.
            if (!audio) {
                auto real = firstPictureStart(path, e);
                // The measured start is taken if it lies before the end and no more than a
                // millisecond before the listed start. Otherwise a length of at most 2 seconds is
                // assumed: with shift 10, a record from 0 to 3.1 ends at 13.1 and starts at 11.1.
                s = real && *real < e && *real >= s - 1e-3 ? *real : std::max(s, e - 2);
            }
            else if (s < offset && offset < e) s = offset;
            // Cleared after a usable record, so a skipped one does not use up the correction.
            first = false;
        }
        out.push_back(Segment{path, s, e, sess, audio});
    }
    return out;
}

void Recorder::watchList(const fs::path& listPath, int sess, bool audio, const Signal& stop, double offset,
                         double shift) {
    // The byte just past the last complete line handled. The list is expected to grow at its end,
    // so each scan parses the new part alone.
    std::size_t consumed = 0;
    bool first = true;
    auto scan = [&] {
        auto text = base::readFile(listPath);
        if (!text || text->size() <= consumed) return;
        auto nl = text->rfind('\n');
        if (nl == std::string::npos || nl < consumed) return;
        std::string_view lines(text->data() + consumed, nl + 1 - consumed);
        // Moved on before parsing, so lines that do not parse are passed over and not tried again.
        consumed = nl + 1;
        auto records = parseCsv(lines);
        if (!records) return;
        // listed runs without the lock, which matters because it may wait for ffprobe; addSegment
        // takes mu for each segment.
        for (const auto& g : listed(*records, sess, audio, offset, shift, first))
            addSegment(g.Path, g.Session, g.Audio, g.Start, g.End);
    };
    while (!stop.waitFor(ListPoll)) scan();
    // Picks up lines written since the last poll. Run raises stop after the process has exited, so
    // the list is final by now.
    scan();
}

}  // namespace pelorin::capture
