#pragma once
// Stand-in ffmpeg and ffprobe for tests: copies of the test program itself, which call fakeMain
// from main() when they run under the name ffmpeg(.exe) or ffprobe(.exe).
#include <filesystem>
#include <string>
#include <vector>

namespace pelorin::test {

// The behaviour of this program when it runs under the name ffmpeg(.exe).
int fakeMain(int argc, char** argv);

// Puts ffmpeg and ffprobe (this system's names) into dir. cfg lines: "filters=a,b",
// "devices=x11grab", "encoders=h264_qsv,libx264" (those that work), "fail=1" (listings fail),
// "hang=30" (every run first notes "hang" and sleeps that many seconds).
// The fake reads "<its file name>.cfg" beside it when there is one, else "fake.cfg".
void makeFakeTools(const std::filesystem::path& dir, const std::string& cfg);
// A fake that can capture the game on this system, and one that cannot.
inline const char* kCapable = "filters=gfxcapture,ddagrab,scale\ndevices=x11grab,lavfi\nencoders=libx264\n";
inline const char* kOld = "filters=ddagrab,scale\ndevices=lavfi\nencoders=libx264\n";
// The runs the fake in dir has noted, one line each: "filters", "devices", "options" (-h, answered
// like ffmpeg 5.1), "enc <arguments>".
std::vector<std::string> fakeRuns(const std::filesystem::path& dir);
// The test program's own bytes.
std::string selfBytes();

}  // namespace pelorin::test
