#pragma once
// The sound that one process and its children play, alone (no other application, no voice chat):
// process loopback of the Windows audio engine; a monitor stream of the process's PulseAudio
// sink-input on Linux. Delivered as 48000 Hz stereo 32-bit float PCM.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace pelorin::platform {

// Prepares the calling thread for sound capture (the multithreaded COM apartment on Windows) and
// undoes it when destroyed. A ProcessSound is opened, read and destroyed on such a thread only.
class SoundThread {
public:
    SoundThread();
    ~SoundThread();
    SoundThread(const SoundThread&) = delete;
    SoundThread& operator=(const SoundThread&) = delete;
    // The error that keeps this thread from capturing sound (audio.com on Windows); ok otherwise.
    base::Status ready() const;

private:
    struct State;
    std::unique_ptr<State> s_;
};

// One open capture. Not shared between threads.
class ProcessSound {
public:
    virtual ~ProcessSound() = default;
    // Waits for sound at most about 20 ms and hands every delivered piece to sink (pieces the system
    // marks silent as zeros of the same length). False once the capture is lost: the owner closes it
    // and opens a new one.
    virtual bool Read(const std::function<void(std::vector<std::uint8_t>)>& sink) = 0;
};

// Opens the capture of pid's sound. Errors carry the localised texts: audio.noGame (pid 0),
// audio.unsupported (Windows without process loopback), audio.noServer (no sound server answers),
// audio.openGame, audio.openTimeout, audio.startGame, audio.start.
base::Result<std::unique_ptr<ProcessSound>> openProcessSound(std::uint32_t pid);

// A failed system call's error: "<the localised text of key> (0x<result in eight upper-case
// hexadecimal digits>)".
base::Error hrErr(std::string_view key, std::uint32_t result);

#ifdef _WIN32
namespace testing {
// The signature of the system's ActivateAudioInterfaceAsync: device path, interface id, the
// activation parameters (a PROPVARIANT), the completion handler and the place for the operation.
using ActivateProc = long (*)(const wchar_t* device, const void* iid, void* params, void* handler, void** operation);
// Makes openProcessSound use proc instead of the system's procedure; null stands for a system
// without it. For tests only.
void replaceActivation(ActivateProc proc);
// Back to the system's procedure.
void restoreActivation();
}  // namespace testing
#endif

}  // namespace pelorin::platform
