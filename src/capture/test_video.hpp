#pragma once
// The test video's sound (its picture is TestSource in capture/sources.hpp).
#include <filesystem>
#include <memory>

#include "base/result.hpp"
#include "capture/sound_feed.hpp"

namespace pelorin::capture {

// The sound of a video file, looped and read in real time ("audio.test"); fails when the file has no
// sound or cannot be read.
base::Result<std::shared_ptr<SoundFeed>> StartFileSound(const std::filesystem::path& ffmpeg,
                                                        const std::filesystem::path& file);

}  // namespace pelorin::capture
