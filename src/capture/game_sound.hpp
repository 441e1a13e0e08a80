#pragma once
// The game's own sound as a paced feed.
#include <cstdint>
#include <functional>
#include <memory>

#include "base/result.hpp"
#include "capture/sound_feed.hpp"
#include "platform/game_sound.hpp"

namespace pelorin::capture {

// Records the sound of the process and its children. Returns once the capture runs; after that
// nothing is reported: a lost capture is reopened every second while silence keeps the timing.
base::Result<std::shared_ptr<SoundFeed>> StartGameSound(std::uint32_t pid);
// The same with another opener of the process's sound (tests).
using SoundOpener = std::function<platform::OpenedSound(std::uint32_t pid)>;
base::Result<std::shared_ptr<SoundFeed>> StartGameSoundWith(std::uint32_t pid, SoundOpener open);

// The user's words for why the game's sound could not be captured: the text of its audio.* key,
// followed by " (0x<the system call's result in eight upper-case hexadecimal digits>)" when one
// failed. Kind NotFound without a game, TimedOut when the open did not finish in time.
base::Error soundError(const platform::SoundError& e);

}  // namespace pelorin::capture
