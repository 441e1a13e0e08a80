#pragma once
// A sound feed that ffmpeg reads: the feed behind a card's sound and the test video's sound.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "capture/sound_feed.hpp"

namespace pelorin::capture {

// ffmpeg reads the input given by its arguments and writes the feed format to a pipe; the feed's
// description is desc. Fails when ffmpeg ends before delivering; a silent input still gives a
// feed after 3 s.
base::Result<std::shared_ptr<SoundFeed>> startPipedSound(const std::filesystem::path& ffmpeg,
                                                         std::vector<std::string> input, std::string desc);

}  // namespace pelorin::capture
