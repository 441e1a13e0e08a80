#include "platform/log.hpp"

#include <cstdio>
#include <mutex>
#include <optional>

#include "platform/clock.hpp"

namespace pelorin::platform {
namespace {

std::mutex mu;
std::optional<OutFile> file;

}  // namespace

void setLogFile(OutFile f) {
    std::lock_guard lock(mu);
    file = std::move(f);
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
    if (file) file->write(text);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace pelorin::platform
