// The segment store: its lists, pruning, holds and change signal.
#include "capture/recorder.hpp"

#include "base/paths.hpp"

#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <thread>

namespace pelorin::capture {

namespace fs = std::filesystem;

std::size_t tailBuffer::Write(std::string_view p) {
    std::lock_guard lock(mu_);
    b_.append(p);
    if (b_.size() > 8192) b_.erase(0, b_.size() - 8192);
    return p.size();
}

std::string tailBuffer::Tail() const {
    std::lock_guard lock(mu_);
    const char* ws = " \t\r\n\v\f";
    auto a = b_.find_first_not_of(ws);
    if (a == std::string::npos) return {};
    auto z = b_.find_last_not_of(ws);
    std::string t = b_.substr(a, z - a + 1);
    if (t.size() > 600) t.erase(0, t.size() - 600);
    return t;
}

std::string exitError(int code) { return "exit status " + std::to_string(code); }

base::Result<std::unique_ptr<Recorder>> NewRecorder(const fs::path& dir, const fs::path& ffmpeg, const fs::path& ffprobe,
                                                    double keep) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return base::fail(base::utf8(dir) + ": " + ec.message());
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec, ec);
    std::vector<fs::path> old;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        auto ext = it->path().extension();
        if (ext == ".ts" || ext == ".csv") old.push_back(it->path());
    }
    if (!ec) {
        for (const auto& p : old) fs::remove(p, ec);
    }
    auto r = std::make_unique<Recorder>();
    r->Dir = dir;
    r->FFmpeg = ffmpeg;
    r->FFprobe = ffprobe;
    r->Keep = keep;
    return r;
}

void Recorder::notify() {
    changed.raise();
    changed = Signal();
}

void Recorder::addSegment(const fs::path& path, int sess, bool audio, double start, double end) {
    std::lock_guard lock(mu);
    segs.push_back(Segment{path, start, end, sess, audio});
    const double limit = end - Keep;
    std::vector<Segment> kept;
    kept.reserve(segs.size());
    for (auto& s : segs) {
        bool expired = limit > s.End;
        bool held = false;
        if (expired) {
            for (const auto& [id, range] : holds) {
                if (s.End > range.first && range.second > s.Start) {
                    held = true;
                    break;
                }
            }
        }
        if (expired && !held) {
            std::error_code ec;
            fs::remove(s.Path, ec);
        } else {
            kept.push_back(std::move(s));
        }
    }
    segs = std::move(kept);
    notify();
}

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

std::int64_t Recorder::Hold(double from, double to) {
    std::lock_guard lock(mu);
    holds[++nextHold] = {from, to};
    return nextHold;
}

void Recorder::Release(std::int64_t id) {
    std::lock_guard lock(mu);
    holds.erase(id);
}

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
                if (!field.empty() && field.back() == '\r' && (i >= n || text[i] == '\n')) field.pop_back();
            }
            if (i < n && text[i] == '\r') ++i;
            rec.push_back(std::move(field));
            if (i < n && text[i] == ',') {
                ++i;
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

namespace {

std::optional<double> parseDouble(const std::string& s) {
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

std::optional<std::string> readWhole(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

void Recorder::watchList(const fs::path& listPath, int sess, bool audio, const Signal& stop, double offset,
                         double shift) {
    std::size_t consumed = 0;
    bool first = true;
    auto scan = [&] {
        auto text = readWhole(listPath);
        if (!text || text->size() <= consumed) return;
        auto nl = text->rfind('\n');
        if (nl == std::string::npos || nl < consumed) return;
        std::string_view lines(text->data() + consumed, nl + 1 - consumed);
        consumed = nl + 1;
        auto records = parseCsv(lines);
        if (!records) return;
        for (const auto& rec : *records) {
            if (rec.size() < 3) continue;
            auto start = parseDouble(rec[1]);
            auto end = parseDouble(rec[2]);
            if (!start || !end || *start >= *end) continue;
            double s = *start + shift, e = *end + shift;
            fs::path name = base::pathFromUtf8(rec[0]);
            fs::path path = name.is_absolute() ? name : Dir / name.filename();
            if (first) {
                if (!audio) s = std::max(s, e - 2);
                else if (s < offset && offset < e) s = offset;
                first = false;
            }
            addSegment(path, sess, audio, s, e);
        }
    };
    while (!stop.waitFor(ListPoll)) scan();
    scan();
}

}  // namespace pelorin::capture
