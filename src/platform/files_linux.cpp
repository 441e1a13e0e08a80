#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/files.hpp"

namespace pelorin::platform {
namespace {

base::Error errnoError(const std::string& what, int err) {
    return base::fail(what + ": " + std::strerror(err));
}

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

unsigned long processId() { return static_cast<unsigned long>(::getpid()); }

base::Status writeFileAtomic(const std::filesystem::path& path, std::string_view data) {
    std::string tmp = writeTempName(path).string();
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return errnoError("open " + tmp, errno);
    bool ok = writeAll(fd, data) && ::fsync(fd) == 0;
    int err = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) return {};
    if (ok) err = errno;
    ::unlink(tmp.c_str());
    return errnoError("write " + path.string(), err);
}

base::Result<OutFile> OutFile::create(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return errnoError("open " + path.string(), errno);
    ::fchmod(fd, 0600);
    OutFile f;
    f.h_ = fd;
    return f;
}


void OutFile::close() {
    if (h_ >= 0) ::close(static_cast<int>(h_));
    h_ = -1;
}

bool OutFile::write(std::string_view data) { return h_ >= 0 && writeAll(static_cast<int>(h_), data); }

base::Result<std::filesystem::path> executablePath() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return base::fail("executable path: " + ec.message());
    return p;
}

bool isProgramFile(const std::filesystem::path& path) {
    return isFile(path) && ::access(path.c_str(), X_OK) == 0;
}

std::FILE* openForReading(const std::filesystem::path& path) { return std::fopen(path.c_str(), "rb"); }

std::int64_t filePosition(std::FILE* f) { return static_cast<std::int64_t>(::ftello(f)); }

bool seekFile(std::FILE* f, std::int64_t offset, int whence) {
    return ::fseeko(f, static_cast<off_t>(offset), whence) == 0;
}

}  // namespace pelorin::platform
