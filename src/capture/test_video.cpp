// A video file as the recorded source, for trying the program without the game: its picture looped
// at its own pace, and its sound as the feed.
#include "capture/test_video.hpp"

#include "base/paths.hpp"
#include "capture/piped_sound.hpp"
#include "capture/sources.hpp"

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
    s.Graph = fitGraph(w, h);
    s.Desc = "src.test";
    return s;
}

base::Result<std::shared_ptr<SoundFeed>> StartFileSound(const std::filesystem::path& ffmpeg,
                                                    const std::filesystem::path& file) {
    return startPipedSound(ffmpeg, fileInput(file), "audio.test");
}

}  // namespace pelorin::capture
