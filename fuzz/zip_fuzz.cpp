// Downloaded ffmpeg archives: extraction is all or none. Whatever the file holds, the target
// folder ends with only the two programs in it (no .part or .old files), and unless both names
// were found and extracted the programs already there are left untouched.
#include "media/zip.hpp"
#include "scratch.hpp"

namespace {

std::string readAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace fs = std::filesystem;
    using pelorin::fuzz::check;
    static const pelorin::fuzz::Scratch scratch("zip");
    static const std::vector<std::string> names = {"ffmpeg.exe", "ffprobe.exe"};
    static const std::string before[] = {"installed ffmpeg", "installed ffprobe"};

    auto archive = scratch.write("download.zip", data, size);
    auto out = scratch.emptyFolder("out");
    for (int i = 0; i < 2; ++i) {
        auto b = reinterpret_cast<const std::uint8_t*>(before[i].data());
        scratch.write(fs::path("out") / names[i], b, before[i].size());
    }

    auto found = pelorin::media::extractNamed(archive, out, names);
    if (found) {
        for (const auto& n : *found) check(n == names[0] || n == names[1], "a name that was not asked for");
    }
    std::error_code ec;
    for (auto it = fs::directory_iterator(out, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        auto name = it->path().filename().string();
        check(name == names[0] || name == names[1], "a file other than the two programs left in the folder");
    }
    for (int i = 0; i < 2; ++i) check(fs::is_regular_file(out / names[i]), "a program removed from the folder");
    if (!found || found->size() < names.size()) {
        for (int i = 0; i < 2; ++i) check(readAll(out / names[i]) == before[i], "a program replaced by a failed extraction");
    }
    return 0;
}
