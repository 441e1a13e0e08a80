// A video file as the recorded source, for trying the program without the game: its picture looped
// at its own pace, and its sound as the feed.
#include "base/format.hpp"
#include "base/paths.hpp"
#include "capture/devices.hpp"
#include "capture/game.hpp"

namespace pelorin::capture {

namespace {

// Plays the file in a loop, in real time.
std::vector<std::string> fileInput(const std::filesystem::path& file) {
    return {"-re", "-stream_loop", "-1", "-i", base::utf8(file)};
}

}  // namespace

Source TestSource(const std::filesystem::path& file, int height) {
    auto [w, h] = CaptureSize(height);
    Source s;
    s.InputArgs = fileInput(file);
    s.Graph = base::format("[0:v]scale=%d:%d:force_original_aspect_ratio=decrease,pad=%d:%d:-1:-1,format=bgra", w, h,
                           w, h);
    s.Desc = "src.test";
    return s;
}

base::Result<std::shared_ptr<Audio>> StartFileAudio(const std::filesystem::path& ffmpeg,
                                                    const std::filesystem::path& file) {
    return startPipedAudio(ffmpeg, fileInput(file), "audio.test");
}

}  // namespace pelorin::capture
