#include "platform/log.hpp"

#include <cstdio>
#include <mutex>
#include <optional>
#include <system_error>

#include "platform/clock.hpp"
#include "platform/files.hpp"

namespace pelorin::platform {
namespace {

std::mutex mu;  // guards the fields below
std::optional<OutFile> file;
std::filesystem::path filePath;
std::uintmax_t written = 0, fileCap = 0;

// Moves a full log file aside and begins a new one (called with mu held). Closed first: Windows
// renames no file that is open.
void rotate() {
    file.reset();
    std::filesystem::path old = filePath;
    old += ".1";
    std::error_code ec;
    std::filesystem::remove(old, ec);
    std::filesystem::rename(filePath, old, ec);
    if (auto f = OutFile::create(filePath)) file = std::move(*f);
    written = 0;
}

}  // namespace

base::Status openLogFile(const std::filesystem::path& path, std::uintmax_t cap) {
    auto f = OutFile::create(path);
    if (!f) return f.error();
    std::lock_guard lock(mu);
    file = std::move(*f);
    filePath = path;
    fileCap = cap;
    written = 0;
    return {};
}

void closeLogFile() {
    std::lock_guard lock(mu);
    file.reset();
}

void stdlog(std::string_view line) {
    LocalTime t = localTime(std::chrono::system_clock::now());
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", t.year, t.month, t.day, t.hour,
                  t.minute, t.second);
    std::string text = prefix;
    text.append(line);
    if (text.empty() || text.back() != '\n') text += '\n';
    std::lock_guard lock(mu);
    if (file) {
        if (written > 0 && written + text.size() > fileCap) rotate();
        if (file && file->write(text)) written += text.size();
    }
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace pelorin::platform
