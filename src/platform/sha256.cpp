#include <fstream>
#include <vector>

#include "base/paths.hpp"
#include "platform/sha256.hpp"

namespace pelorin::platform {

std::string sha256(std::string_view data) {
    Sha256 h;
    h.update(data);
    return h.hex();
}

base::Result<std::string> sha256File(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return base::fail("open " + base::utf8(path));
    Sha256 h;
    std::vector<char> buf(1 << 18);
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        if (auto n = in.gcount(); n > 0) h.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    }
    if (in.bad()) return base::fail("read " + base::utf8(path));
    return h.hex();
}

}  // namespace pelorin::platform
