#pragma once
// The match videos the page plays: which file of the clips folder a request names, and the part of
// it a Range header asks for.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/config.hpp"

namespace pelorin::core {

// The folder of the cut match videos.
std::filesystem::path clipsFolder(const Dirs& dirs);

// The clip file of that name directly in folder: a name of a clip of this program ("<id>.mp4"),
// nothing else (no folder part, no "..", not absolute), naming a regular file that is not a link.
std::optional<std::filesystem::path> clipFile(const std::filesystem::path& folder, std::string_view name);

// The bytes [first, first + length) of a file.
struct ByteSpan {
    std::uint64_t first = 0;
    std::uint64_t length = 0;
};
// What a Range header asks of a file of size bytes.
struct RangeAsk {
    enum Kind {
        Whole,          // no header, or one that is not a single byte range: the whole file
        Part,           // the span
        Unsatisfiable,  // a single range wholly past the end
    } kind = Whole;
    ByteSpan span;
};
// "bytes=a-b", "bytes=a-" and "bytes=-n" are single ranges; a part is at most maxPart bytes (the
// client asks for the rest next), so that an answer never holds a whole long video.
RangeAsk rangeAsked(std::string_view header, std::uint64_t size, std::uint64_t maxPart);

}  // namespace pelorin::core
