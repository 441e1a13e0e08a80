#pragma once
// The rolling recorder: recording runs through ffmpeg that write 2-second segments and return
// analysis frames, the store of segments with its pruning and holds, and cutting a span into a clip.
// Every time here is app-clock seconds: seconds since the application's start instant T0.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/frame.hpp"
#include "base/result.hpp"
#include "capture/signal.hpp"
#include "capture/sound_feed.hpp"

namespace pelorin::capture {

// One recorded file piece.
struct Segment {
    std::filesystem::path Path;
    double Start = 0;  // app-clock time of its first timestamp
    double End = 0;
    int Session = 0;   // the run that wrote it
    bool Audio = false;
};

// The last 8192 bytes of a child process's error output.
class tailBuffer {
public:
    std::size_t Write(std::string_view p);
    // Trimmed of white space; the last 600 bytes of that.
    std::string Tail() const;

private:
    mutable std::mutex mu_;
    std::string b_;
};

// A video input for ffmpeg: its input arguments and the head of the first filter chain.
struct Source {
    std::vector<std::string> InputArgs;
    std::string Graph;
    std::string Desc;
};

using FrameFunc = std::function<void(double t, std::span<const std::uint8_t> rgb)>;
using LogFunc = std::function<void(const std::string& line)>;

using base::kFrameBytes;

// The options of one recording run.
struct SessionOpts {
    capture::Source Source;
    std::string Encoder;  // "h264_nvenc", "h264_qsv", "h264_amf", "libx264" or "mpeg2video"
    int Height = 0;       // requested recording height
    bool FpsMode = true;  // ffmpeg takes "-fps_mode"; one before 5.1 gets "-vsync" for the same timing
    std::shared_ptr<capture::SoundFeed> Audio;  // none: picture only
    Clock::time_point T0;                   // the application's start instant
    FrameFunc OnFrame;                      // analysis frames, 1280×720 RGB; the buffer is reused afterwards
    LogFunc Logf;                           // the application log (finished lines)

    std::chrono::milliseconds SoundConnectWait{20000};
    std::chrono::milliseconds SoundWriteWait{5000};
    std::chrono::milliseconds StopWait{8000};
};

struct CutResult {
    double base = 0;    // app-clock time of the clip's time zero
    double length = 0;  // seconds
};

class Recorder {
public:
    std::filesystem::path Dir;
    double Keep = 480;
    std::filesystem::path FFmpeg;
    std::filesystem::path FFprobe;

    std::chrono::milliseconds ListPoll{300};   // how often a segment list is scanned
    std::chrono::milliseconds CutWait{20000};  // how long Cut waits for the span's end
    std::chrono::milliseconds CutPoll{1000};   // Cut looks again at least this often
    LogFunc Logf;                              // the application log (finished lines); may be unset
    // Tests: a run's task of that name fails to start, as when the system has no thread to spare.
    std::function<bool(std::string_view task)> failTask;

    // Seconds of picture buffered in the newest run.
    double Buffered();
    // Keeps the app-clock range on disk until released; ids start at 1.
    std::int64_t Hold(double from, double to);
    void Release(std::int64_t id);
    // Deletes every segment that no hold covers (to make room on a full disk); the bytes freed.
    std::uintmax_t DropUnheld();

    // One recording run; returns once its processes have ended and its segments are indexed.
    base::Status Run(const base::Context& ctx, const Signal& stop, const SessionOpts& opts);

    // Joins the span's segments into an MP4 at out.
    base::Result<CutResult> Cut(const base::Context& ctx, const std::filesystem::path& out, double from, double to);

    // Internal, exposed for the recording run and for tests.
    // Follows one segment list until stop, then scans once more. The list's times are shifted by
    // `shift`; `offset` is the sound offset (0 for picture).
    void watchList(const std::filesystem::path& listPath, int session, bool audio, const Signal& stop, double offset,
                   double shift = 0);
    // The segments of a list's records, times shifted by `shift`. The list's first record is
    // corrected where `first` is set (ffmpeg lists it from zero), which clears it.
    std::vector<Segment> listed(const std::vector<std::vector<std::string>>& records, int session, bool audio,
                                double offset, double shift, bool& first);
    void addSegment(const std::filesystem::path& path, int session, bool audio, double start, double end);
    // Removes the newest segment of that run and kind from the index and deletes its file.
    void dropLast(int session, bool audio);
    // The app-clock time of a picture segment's first frame, from the end its list gives and the
    // span of its packets; empty when ffprobe cannot tell.
    std::optional<double> firstPictureStart(const std::filesystem::path& file, double end);
    void notify();  // raises `changed` and replaces it; mu held
    bool heldLocked(const Segment& s) const;  // whether a hold covers s; mu held
    base::Result<double> fileStart(const base::Context& ctx, const std::filesystem::path& file);
    base::Result<std::pair<double, double>> probe(const base::Context& ctx, const std::filesystem::path& file);

    std::mutex mu;
    std::vector<Segment> segs;
    std::map<std::int64_t, std::pair<double, double>> holds;
    std::int64_t nextHold = 0;
    int session = 0;
    std::set<int> live;
    std::set<int> liveA;
    Signal changed;
};

// Footage of an earlier program start that matches still need: app-clock spans of this start.
struct Carried {
    double t0Unix = 0;  // this start's app-clock zero as Unix seconds
    std::vector<std::pair<double, double>> spans;
};

// Creates the store in dir. The segments of an earlier program start that overlap a carried span
// are indexed again on this start's clock (with their lists, for a later start); the rest go.
base::Result<std::unique_ptr<Recorder>> NewRecorder(const std::filesystem::path& dir,
                                                    const std::filesystem::path& ffmpeg,
                                                    const std::filesystem::path& ffprobe, double keep,
                                                    const Carried& carried = {});

// A run's clock, beside its lists as "sNNN.clock": the Unix times of its picture list's zero and,
// with sound, of its sound list's zero and of the sound's first sample.
struct RunClock {
    double picture = 0;
    std::optional<std::pair<double, double>> sound;
};
std::string clockText(const RunClock& c);
std::optional<RunClock> parseClock(std::string_view text);

// The encoder part of the recording command line.
std::vector<std::string> LiveEncoderArgs(const std::string& encoder, int height);

// Parts of a run, exposed for tests.
struct timeBases {
    double t0Unix = 0;  // T0 as Unix seconds
    double now = 0;     // app-clock time at the start of the run
    double first = 0;   // app-clock time of analysis frame 0
    double shift = 0;   // app-clock time of the picture outputs' zero (segments are counted from it)
};
timeBases timeBasesAt(Clock::time_point T0, Clock::time_point steadyNow, std::chrono::system_clock::time_point wallNow);
std::pair<int, int> outputSize(int height);
std::string pixelFormat(const std::string& encoder);
std::string filterGraph(const std::string& head, const timeBases& tb, int width, int height, const std::string& pixFmt,
                        bool debugLatency);
std::vector<std::string> pictureArgs(const std::filesystem::path& ffmpeg, const std::filesystem::path& dir, int session,
                                     const SessionOpts& opts, const timeBases& tb, bool debugLatency);
// The sound's timestamps start at `shift` in the files; the list's times are relative to it.
std::vector<std::string> soundArgs(const std::filesystem::path& ffmpeg, const std::filesystem::path& dir, int session,
                                   const SoundFormat& fmt, const std::string& address, double offset, double shift);
double soundShift(double offset);

// CSV records (standard quoting); empty when the text is malformed or the field counts differ.
std::optional<std::vector<std::vector<std::string>>> parseCsv(std::string_view text);

// The ffconcat list of the segments' files.
std::string concatList(const std::vector<Segment>& segments);
base::Result<std::filesystem::path> writeConcatList(const std::filesystem::path& path,
                                                    const std::vector<Segment>& segments);

// Whether a child's error output tells of a failed write (a full or failing disk).
bool isWriteError(std::string_view text);
// The kind of a run's failure from the picture child's error output: InputFailed when its input
// would not open, WriteFailed when a write failed, else Other.
base::ErrorKind failureKind(std::string_view tail);

}  // namespace pelorin::capture
