// The configuration trailer at the end of the executable: any file gives "" or an allowed site URL.
#include "main/entry.hpp"
#include "scratch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using pelorin::fuzz::check;
    static const pelorin::fuzz::Scratch scratch("trailer");

    auto file = scratch.write("program", data, size);
    std::string site = pelorin::main::trailerSite(file);
    check(site.empty() || site.rfind("https://", 0) == 0 || site.rfind("http://127.0.0.1", 0) == 0,
          "site URL with another scheme or host");
    check(site.size() <= size, "site URL longer than the file");
    return 0;
}
