#include "platform/files.hpp"

#include <atomic>
#include <system_error>

namespace pelorin::platform {

bool isFile(const std::filesystem::path& path) {
    std::error_code ec;
    auto st = std::filesystem::status(path, ec);
    return !ec && std::filesystem::exists(st) && !std::filesystem::is_directory(st);
}

namespace {

bool allDigits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

}  // namespace

std::filesystem::path writeTempName(const std::filesystem::path& path) {
    static std::atomic<unsigned> counter{0};
    auto name = path.filename();
    name += ".tmp" + std::to_string(processId()) + "-" + std::to_string(counter++);
    return path.parent_path() / name;
}

bool isWriteLeftover(std::string_view name) {
    auto at = name.rfind(".tmp");
    if (at == std::string_view::npos || at == 0) return false;
    auto rest = name.substr(at + 4);
    auto dash = rest.find('-');
    if (dash == std::string_view::npos) return false;
    return allDigits(rest.substr(0, dash)) && allDigits(rest.substr(dash + 1));
}

void removeWriteLeftovers(const std::filesystem::path& folder) {
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        std::error_code e2;
        if (!it->is_regular_file(e2) || !isWriteLeftover(it->path().filename().string())) continue;
        std::filesystem::remove(it->path(), e2);
    }
}

OutFile::OutFile(OutFile&& o) noexcept : h_(o.h_) { o.h_ = -1; }
OutFile& OutFile::operator=(OutFile&& o) noexcept {
    if (this != &o) {
        close();
        h_ = o.h_;
        o.h_ = -1;
    }
    return *this;
}
OutFile::~OutFile() { close(); }

}  // namespace pelorin::platform
