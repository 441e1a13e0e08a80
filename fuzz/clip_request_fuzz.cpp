// What a request to the clip route can name and ask for: a file name resolves to a clip directly in
// the clips folder or to nothing, and a Range header to a span inside the file of at most one part.
#include <cstring>

#include "core/clip_files.hpp"
#include "scratch.hpp"

namespace {

constexpr std::uint64_t kPart = 4 << 20;

// The clips folder with a clip, a sub-folder with one, and a link to a clip-named file outside.
struct Folder {
    pelorin::fuzz::Scratch scratch{"clip_request"};
    std::filesystem::path clips = scratch.emptyFolder("clips");
    Folder() {
        std::error_code ec;
        scratch.write("clips/1700000000000000000.mp4", nullptr, 0);
        std::filesystem::create_directories(clips / "sub", ec);
        scratch.write("clips/sub/1700000000000000003.mp4", nullptr, 0);
        scratch.write("1700000000000000002.mp4", nullptr, 0);
        std::filesystem::create_symlink(scratch.dir() / "1700000000000000002.mp4", clips / "1700000000000000001.mp4", ec);
    }
};

}  // namespace

// Input: eight bytes of file size, then the Range header, a line feed and the file name.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using pelorin::fuzz::check;
    static const Folder folder;
    if (size < 8) return 0;
    std::uint64_t fileSize = 0;
    std::memcpy(&fileSize, data, 8);
    fileSize %= (std::uint64_t{1} << 42);
    const std::string_view rest = pelorin::fuzz::text(data + 8, size - 8);
    const auto cut = rest.find('\n');
    const std::string_view header = rest.substr(0, cut);
    const std::string_view name = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);

    const auto ask = pelorin::core::rangeAsked(header, fileSize, kPart);
    if (ask.kind == pelorin::core::RangeAsk::Part) {
        check(ask.span.length >= 1 && ask.span.length <= kPart, "a part's length out of bounds");
        check(ask.span.first < fileSize && ask.span.length <= fileSize - ask.span.first, "a part outside the file");
    }

    if (auto p = pelorin::core::clipFile(folder.clips, name)) {
        check(p->parent_path() == folder.clips, "a clip outside the clips folder");
        check(std::filesystem::canonical(*p).parent_path() == std::filesystem::canonical(folder.clips),
              "a clip that leads outside the clips folder");
        check(!std::filesystem::is_symlink(*p), "a link served as a clip");
    }
    return 0;
}
