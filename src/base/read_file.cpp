#include "base/read_file.hpp"

#include <cerrno>
#include <fstream>
#include <system_error>

#include "base/paths.hpp"

namespace pelorin::base {

Result<std::string> readFile(const std::filesystem::path& path) {
    const std::string name = utf8(path);
    std::error_code ec;
    const auto st = std::filesystem::status(path, ec);
    if (st.type() == std::filesystem::file_type::not_found) return fail(ErrorKind::NotFound, "cannot read " + name + ": no such file");
    if (std::filesystem::is_directory(st)) return fail("cannot read " + name + ": it is a folder");
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        const int e = errno;
        return fail("cannot read " + name + ": " + (e ? std::generic_category().message(e) : "it cannot be opened"));
    }
    // istream::read turns a failing read into badbit, where istreambuf_iterator would throw.
    std::string out;
    char buf[1 << 16];
    while (in.read(buf, sizeof buf), in.gcount() > 0) out.append(buf, static_cast<std::size_t>(in.gcount()));
    if (in.bad()) return fail("cannot read " + name + ": a read error");
    return out;
}

}  // namespace pelorin::base
