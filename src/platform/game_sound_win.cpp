// Placeholder until process sound capture lands on this system.
#include "platform/game_sound.hpp"

#include "i18n/i18n.hpp"

namespace pelorin::platform {

struct SoundThread::State {};
SoundThread::SoundThread() = default;
SoundThread::~SoundThread() = default;
base::Status SoundThread::ready() const { return {}; }

base::Result<std::unique_ptr<ProcessSound>> openProcessSound(std::uint32_t pid) {
    if (pid == 0) return i18n::Errorf("audio.noGame");
    return i18n::Errorf("audio.unsupported");
}

}  // namespace pelorin::platform
