// The match videos the page plays.
#include "core/clip_files.hpp"

#include <algorithm>
#include <charconv>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "core/jobs.hpp"

namespace pelorin::core {

namespace fs = std::filesystem;

fs::path clipsFolder(const Dirs& dirs) { return dirs.Data / "clips"; }

std::optional<fs::path> clipFile(const fs::path& folder, std::string_view name) {
    // Only a bare "<digits>.mp4": anything with a separator, a dot folder or a drive cannot be one.
    if (name.empty() || name.find_first_of("/\\:") != std::string_view::npos) return std::nullopt;
    const fs::path p = folder / base::pathFromUtf8(std::string(name));
    // Paths are compared as written, so folder must come without a trailing separator: the parent
    // of "clips/7.mp4" is "clips", which is not equal to "clips/".
    if (!clipCreated(p) || p.parent_path() != folder) return std::nullopt;
    std::error_code ec;
    // symlink_status does not follow a link, so a link to a regular file is refused too; a missing
    // file has another type, so ec needs no check.
    if (fs::symlink_status(p, ec).type() != fs::file_type::regular) return std::nullopt;
    return p;
}

namespace {

std::optional<std::uint64_t> number(std::string_view s) {
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Digits must fill the whole text: "12x" stops early and is refused, as is a value beyond 64
    // bits.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

RangeAsk rangeAsked(std::string_view header, std::uint64_t size, std::uint64_t maxPart) {
    header = base::trim(header);
    constexpr std::string_view unit = "bytes=";
    if (header.size() < unit.size() || base::lower(header.substr(0, unit.size())) != unit) return {};
    const std::string_view range = base::trim(header.substr(unit.size()));
    const auto dash = range.find('-');
    if (dash == std::string_view::npos || range.find(',') != std::string_view::npos) return {};
    const std::string_view a = base::trim(range.substr(0, dash)), b = base::trim(range.substr(dash + 1));
    std::uint64_t first = 0, last = 0;
    if (a.empty()) {
        // The last n bytes.
        auto n = number(b);
        if (!n) return {};
        if (*n == 0 || size == 0) return {RangeAsk::Unsatisfiable, {}};
        // A suffix longer than the file means all of it: n = 500 with size 200 gives first 0,
        // where a plain subtraction would wrap.
        first = size - std::min(*n, size);
        last = size - 1;
    } else {
        auto from = number(a);
        if (!from) return {};
        std::optional<std::uint64_t> to = b.empty() ? std::optional<std::uint64_t>(UINT64_MAX) : number(b);
        if (!to || *to < *from) return {};
        // This also catches an empty file, so size - 1 below cannot wrap.
        if (*from >= size) return {RangeAsk::Unsatisfiable, {}};
        first = *from;
        last = std::min(*to, size - 1);
    }
    // "bytes=100-" on 1000 bytes with maxPart 300 gives length 300, not 900; a maxPart of 0 counts
    // as 1.
    const std::uint64_t length = std::min(last - first + 1, std::max<std::uint64_t>(maxPart, 1));
    return {RangeAsk::Part, {first, length}};
}

}  // namespace pelorin::core
