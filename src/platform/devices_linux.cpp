// Capture devices on Linux: v4l2 video devices that can capture. The sound inputs come from the
// PulseAudio service.
#include "platform/devices.hpp"
#include "platform/pulse.hpp"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace pelorin::platform {

namespace {

// "/dev/video10" after "/dev/video9".
bool byNumber(const std::string& a, const std::string& b) {
    auto num = [](const std::string& p) {
        std::size_t at = p.find_first_of("0123456789");
        return at == std::string::npos ? -1L : std::strtol(p.c_str() + at, nullptr, 10);
    };
    long na = num(a), nb = num(b);
    return na != nb ? na < nb : a < b;
}

}  // namespace

base::Result<std::vector<MediaDevice>> videoDevices() {
    std::vector<std::string> paths;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/dev", ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.starts_with("video")) paths.push_back(it->path().string());
    }
    std::sort(paths.begin(), paths.end(), byNumber);
    std::vector<MediaDevice> out;
    for (const std::string& path : paths) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) continue;
        int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        v4l2_capability cap{};
        int r;
        do {
            r = ::ioctl(fd, VIDIOC_QUERYCAP, &cap);
        } while (r < 0 && errno == EINTR);
        ::close(fd);
        if (r < 0) continue;
        std::uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
        if (!(caps & V4L2_CAP_VIDEO_CAPTURE)) continue;
        const char* card = reinterpret_cast<const char*>(cap.card);
        std::string name(card, strnlen(card, sizeof cap.card));
        out.push_back(MediaDevice{name.empty() ? path : name, path});
    }
    return out;
}

// The PulseAudio listing is wired in separately.
base::Result<std::vector<MediaDevice>> soundInputs() { return pulseSoundInputs(); }

}  // namespace pelorin::platform
