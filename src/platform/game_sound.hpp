#pragma once
// The sound that one process and its children play, alone (no other application, no voice chat):
// process loopback of the Windows audio engine; a monitor stream of the process's PulseAudio
// sink-input on Linux. Delivered as 48000 Hz stereo 32-bit float PCM.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace pelorin::platform {

// Why sound capture could not begin; the capture layer words each for the user.
enum class SoundFailure {
    Com,          // the thread cannot use the system's sound (Windows COM)
    NoGame,       // pid 0
    Unsupported,  // Windows without process loopback
    NoServer,     // no sound server answers (Linux)
    OpenGame,     // the game's sound could not be opened
    OpenTimeout,  // ... nor within the time limit
    StartGame,    // the opened capture could not be set up
    Start,        // the capture could not be started
};
struct SoundError {
    SoundFailure failure = SoundFailure::OpenGame;
    std::optional<std::uint32_t> result;  // the failed system call's result, when one failed
};
// Empty when fine.
using SoundStatus = std::optional<SoundError>;

// Prepares the calling thread for sound capture (the multithreaded COM apartment on Windows) and
// undoes it when destroyed. A ProcessSound is opened, read and destroyed on such a thread only.
class SoundThread {
public:
    SoundThread();
    ~SoundThread();
    SoundThread(const SoundThread&) = delete;
    SoundThread& operator=(const SoundThread&) = delete;
    // What keeps this thread from capturing sound (Com on Windows); empty otherwise.
    SoundStatus ready() const;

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
    // Whether a stream of the process is recorded now: on Linux the game may play none yet, and the
    // capture waits for one.
    virtual bool Found() const { return true; }
};

// An opened capture, or why there is none.
struct OpenedSound {
    std::unique_ptr<ProcessSound> sound;  // empty when the capture could not be opened
    SoundError error;                     // why, when sound is empty
};
// Opens the capture of pid's sound.
OpenedSound openProcessSound(std::uint32_t pid);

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
