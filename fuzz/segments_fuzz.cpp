// Segment lists as ffmpeg writes them: the CSV reader, and the store following a list file.
#include <limits>

#include "capture/segment_store.hpp"
#include "scratch.hpp"

namespace {

using pelorin::fuzz::check;
namespace capture = pelorin::capture;

std::string quoted(const std::vector<std::vector<std::string>>& records) {
    std::string out;
    for (const auto& rec : records) {
        for (std::size_t i = 0; i < rec.size(); ++i) {
            if (i) out += ',';
            out += '"';
            for (char c : rec[i]) {
                if (c == '"') out += '"';
                out += c;
            }
            out += '"';
        }
        out += '\n';
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const pelorin::fuzz::Scratch scratch("segments");
    auto text = pelorin::fuzz::text(data, size);

    auto records = capture::parseCsv(text);
    if (records) {
        for (const auto& rec : *records) check(rec.size() == records->front().size(), "records of different sizes");
        // Every field quoted reads back the same.
        check(capture::parseCsv(quoted(*records)) == records, "quoted records read back differently");
    }

    // One scan of the list by the store. Nothing expires (Keep is infinite), so no file named in
    // the list is ever deleted.
    auto dir = scratch.emptyFolder("rec");
    auto list = scratch.write("rec/v1.csv", data, size);
    capture::Recorder store;
    store.Dir = dir;
    store.Keep = std::numeric_limits<double>::infinity();
    capture::Signal stop;
    stop.raise();
    store.watchList(list, 1, false, stop, 0);
    std::lock_guard lock(store.mu);
    for (const auto& s : store.segs) {
        check(s.Start <= s.End, "segment that ends before it starts");
        check(s.Session == 1 && !s.Audio, "segment of another run or kind");
    }
    return 0;
}
