// Process sound on Windows: the audio engine's process loopback, activated asynchronously and read
// through IAudioCaptureClient on the owner's thread (multithreaded apartment).
#include "platform/game_sound.hpp"

#include <objbase.h>
#include <propidl.h>
#include <audioclient.h>
#include <mmdeviceapi.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/win_util.hpp"

namespace pelorin::platform {

namespace {

using namespace std::chrono_literals;
using win::kernel32DLL;
using win::ole32DLL;
using win::SysProc;

constexpr auto kGather = 30ms;  // how often the capture's packets are taken

SysProc<decltype(&::CoInitializeEx)> coInitializeEx{ole32DLL, "CoInitializeEx"};
SysProc<decltype(&::CoUninitialize)> coUninitialize{ole32DLL, "CoUninitialize"};
SysProc<decltype(&::CoCreateInstance)> coCreateInstance{ole32DLL, "CoCreateInstance"};
SysProc<decltype(&::CreateEventW)> createEvent{kernel32DLL, "CreateEventW"};
SysProc<decltype(&::CloseHandle)> closeHandle{kernel32DLL, "CloseHandle"};

// The activation procedure tests put in place of the system's.
std::mutex seamMu;
bool seamSet = false;
testing::ActivateProc seamProc = nullptr;

// The system's ActivateAudioInterfaceAsync, looked up on each use; null when this Windows lacks it.
testing::ActivateProc activationProc() {
    {
        std::lock_guard lock(seamMu);
        if (seamSet) return seamProc;
    }
    return win::mmdevapiDLL.find<testing::ActivateProc>("ActivateAudioInterfaceAsync");
}

template <class T>
void release(T*& p) {
    if (p) p->Release();
    p = nullptr;
}

// AUDIOCLIENT_ACTIVATION_PARAMS for process loopback.
struct loopbackParams {
    std::uint32_t activationType = 1;  // process loopback
    std::uint32_t targetProcessId = 0;
    std::uint32_t loopbackMode = 0;    // include the target's process tree
};

// The completion handler given to the system. It is reference counted, and the system holds its
// own reference for as long as it may still call it, so a completion that arrives after the
// waiter gave up only marks a handler nobody waits for.
class completion final : public IActivateAudioInterfaceCompletionHandler {
public:
    explicit completion(std::uint32_t pid) {
        params_.targetProcessId = pid;
        pv_.vt = VT_BLOB;
        pv_.blob.cbSize = sizeof params_;
        pv_.blob.pBlobData = reinterpret_cast<BYTE*>(&params_);
    }
    completion(const completion&) = delete;
    completion& operator=(const completion&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        if (iid == __uuidof(IUnknown) || iid == __uuidof(IAgileObject) ||
            iid == __uuidof(IActivateAudioInterfaceCompletionHandler)) {
            // IAgileObject adds nothing to IUnknown, so this one table serves all three.
            *out = static_cast<IActivateAudioInterfaceCompletionHandler*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return refs_.fetch_add(1) + 1; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG n = refs_.fetch_sub(1) - 1;
        if (n == 0) delete this;
        return n;
    }
    HRESULT STDMETHODCALLTYPE ActivateCompleted(IActivateAudioInterfaceAsyncOperation*) override {
        std::lock_guard lock(mu_);
        done_ = true;
        cv_.notify_all();
        return S_OK;
    }

    PROPVARIANT* params() { return &pv_; }
    // True when the activation completed within d.
    bool wait(std::chrono::milliseconds d) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, d, [&] { return done_; });
    }

private:
    ~completion() = default;

    std::atomic<ULONG> refs_{1};
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    loopbackParams params_;
    PROPVARIANT pv_{};
};

SoundError failed(SoundFailure f, HRESULT hr) { return {f, static_cast<std::uint32_t>(hr)}; }

// The audio client of pid's process tree, activated for process loopback, in client.
SoundStatus activateProcessLoopback(std::uint32_t pid, IAudioClient*& client) {
    testing::ActivateProc activate = activationProc();
    if (!activate) return SoundError{SoundFailure::Unsupported};
    completion* handler = new completion(pid);
    struct Drop {
        completion* h;
        ~Drop() { h->Release(); }
    } drop{handler};
    IActivateAudioInterfaceAsyncOperation* op = nullptr;
    HRESULT hr = activate(L"VAD\\Process_Loopback", &__uuidof(IAudioClient), handler->params(),
                          static_cast<IActivateAudioInterfaceCompletionHandler*>(handler), reinterpret_cast<void**>(&op));
    struct DropOp {
        IActivateAudioInterfaceAsyncOperation*& op;
        ~DropOp() { release(op); }
    } dropOp{op};
    if (FAILED(hr)) return failed(SoundFailure::OpenGame, hr);
    if (!handler->wait(5s)) return SoundError{SoundFailure::OpenTimeout};
    if (!op) return failed(SoundFailure::OpenGame, E_POINTER);
    HRESULT result = E_FAIL;
    IUnknown* iface = nullptr;
    hr = op->GetActivateResult(&result, &iface);
    if (FAILED(hr)) return failed(SoundFailure::OpenGame, hr);
    if (FAILED(result) || !iface) {
        release(iface);
        return failed(SoundFailure::OpenGame, FAILED(result) ? result : E_POINTER);
    }
    client = nullptr;
    hr = iface->QueryInterface(__uuidof(IAudioClient), reinterpret_cast<void**>(&client));
    release(iface);
    if (FAILED(hr) || !client) return failed(SoundFailure::OpenGame, FAILED(hr) ? hr : E_POINTER);
    return {};
}

// One open process-loopback stream.
class loopbackSound final : public ProcessSound {
public:
    explicit loopbackSound(IAudioClient* client) : client_(client) {}
    loopbackSound(const loopbackSound&) = delete;
    loopbackSound& operator=(const loopbackSound&) = delete;
    ~loopbackSound() override {
        if (client_) client_->Stop();
        release(capture_);
        release(client_);
        if (event_) closeHandle(event_);
    }

    // Finishes the opening: capture service, data event, start.
    SoundStatus start() {
        HRESULT hr = client_->GetService(__uuidof(IAudioCaptureClient), reinterpret_cast<void**>(&capture_));
        if (FAILED(hr) || !capture_) return failed(SoundFailure::Start, FAILED(hr) ? hr : E_POINTER);
        event_ = createEvent(nullptr, FALSE, FALSE, nullptr);
        if (event_) client_->SetEventHandle(event_);
        hr = client_->Start();
        if (FAILED(hr)) return failed(SoundFailure::Start, hr);
        return {};
    }

    bool Read(const std::function<void(std::vector<std::uint8_t>)>& sink) override {
        // The engine's 10 ms packets are taken together every 30 ms: one wake-up for three. The
        // 200 ms buffer holds them meanwhile; the event is set for the engine but not waited on.
        std::this_thread::sleep_until(nextRead_);
        nextRead_ = std::chrono::steady_clock::now() + kGather;
        std::vector<std::uint8_t> pcm;
        bool ok = true;
        for (;;) {
            UINT32 next = 0;
            if (FAILED(capture_->GetNextPacketSize(&next))) {
                ok = false;
                break;
            }
            if (next == 0) break;
            BYTE* data = nullptr;
            UINT32 frames = 0;
            DWORD flags = 0;
            if (FAILED(capture_->GetBuffer(&data, &frames, &flags, nullptr, nullptr))) {
                ok = false;
                break;
            }
            const std::size_t at = pcm.size();
            pcm.resize(at + static_cast<std::size_t>(frames) * 8);  // 2 channels of 32-bit float
            if (!(flags & AUDCLNT_BUFFERFLAGS_SILENT) && data) std::memcpy(pcm.data() + at, data, pcm.size() - at);
            ok = SUCCEEDED(capture_->ReleaseBuffer(frames));
            if (!ok) break;
        }
        // What was taken before a failure still goes out, as each packet did when taken alone.
        if (!pcm.empty()) sink(std::move(pcm));
        return ok;
    }

private:
    IAudioClient* client_ = nullptr;
    IAudioCaptureClient* capture_ = nullptr;
    HANDLE event_ = nullptr;
    std::chrono::steady_clock::time_point nextRead_{};
};

}  // namespace

struct SoundThread::State {
    bool uninit = false;
    IMMDeviceEnumerator* enumerator = nullptr;
    HRESULT hr = S_OK;
};

SoundThread::SoundThread() : s_(std::make_unique<State>()) {
    s_->uninit = SUCCEEDED(coInitializeEx(nullptr, COINIT_MULTITHREADED));
    if (!coCreateInstance.get()) {
        s_->hr = HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
        return;
    }
    s_->hr = coCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                              reinterpret_cast<void**>(&s_->enumerator));
    if (SUCCEEDED(s_->hr) && !s_->enumerator) s_->hr = E_POINTER;
}

SoundThread::~SoundThread() {
    release(s_->enumerator);
    if (s_->uninit) coUninitialize();
}

SoundStatus SoundThread::ready() const {
    if (!s_->enumerator) return failed(SoundFailure::Com, s_->hr);
    return {};
}

OpenedSound openProcessSound(std::uint32_t pid) {
    if (pid == 0) return {nullptr, {SoundFailure::NoGame}};
    IAudioClient* client = nullptr;
    if (SoundStatus notOpened = activateProcessLoopback(pid, client)) return {nullptr, *notOpened};
    WAVEFORMATEX format{};
    format.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
    format.nChannels = 2;
    format.nSamplesPerSec = 48000;
    format.nAvgBytesPerSec = 48000 * 8;
    format.nBlockAlign = 8;
    format.wBitsPerSample = 32;
    format.cbSize = 0;
    // Loopback, event driven, converted to our format by the engine at default quality; 200 ms.
    constexpr DWORD kFlags = 0x88060000;
    HRESULT hr = client->Initialize(AUDCLNT_SHAREMODE_SHARED, kFlags, 2'000'000, 0, &format, nullptr);
    if (FAILED(hr)) {
        client->Release();
        return {nullptr, failed(SoundFailure::StartGame, hr)};
    }
    auto sound = std::make_unique<loopbackSound>(client);
    if (SoundStatus notStarted = sound->start()) return {nullptr, *notStarted};
    return {std::move(sound), {}};
}

namespace testing {

void replaceActivation(ActivateProc proc) {
    std::lock_guard lock(seamMu);
    seamSet = true;
    seamProc = proc;
}

void restoreActivation() {
    std::lock_guard lock(seamMu);
    seamSet = false;
    seamProc = nullptr;
}

}  // namespace testing

}  // namespace pelorin::platform
