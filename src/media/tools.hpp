#pragma once
// The media tools the program runs: ffmpeg and ffprobe, and the H.264 encoder that works here.
#include <filesystem>
#include <string>

namespace pelorin::media {

struct Tools {
    std::filesystem::path FFmpeg;
    std::filesystem::path FFprobe;
    std::string Encoder;  // "h264_nvenc", "h264_qsv", "h264_amf" or "libx264"
};

}  // namespace pelorin::media
