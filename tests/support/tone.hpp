#pragma once
// Sound analysis for tests: any input ffmpeg reads, decoded to mono float samples, and the
// amplitude of one frequency in a stretch of them through a Hann-windowed DFT (a plain DFT lets a
// beep's edges leak into every other frequency).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace pelorin::test {

struct Samples {
    std::vector<float> x;  // mono
    double rate = 0;
    std::string error;     // why nothing was decoded
};

// Runs ffmpeg with the input arguments (e.g. {"-i", file}) and decodes the first sound stream.
inline Samples decodeMono(const std::filesystem::path& ffmpeg, const std::vector<std::string>& input, int rate,
                          std::chrono::seconds limit = std::chrono::seconds(120)) {
    std::vector<std::string> args = {ffmpeg.string(), "-hide_banner", "-nostdin", "-loglevel", "error"};
    args.insert(args.end(), input.begin(), input.end());
    args.insert(args.end(), {"-vn", "-ac", "1", "-ar", std::to_string(rate), "-f", "f32le", "-"});
    Samples s;
    s.rate = rate;
    auto r = platform::run(args, limit);
    if (!r) {
        s.error = r.error().message;
        return s;
    }
    if (r->exitCode != 0) {
        s.error = "ffmpeg exit status " + std::to_string(r->exitCode) + ": " + r->err;
        return s;
    }
    s.x.resize(r->out.size() / sizeof(float));
    std::memcpy(s.x.data(), r->out.data(), s.x.size() * sizeof(float));
    return s;
}

// The amplitude (peak, full scale 1) of a sine of hz in samples [from, from + n).
inline double toneAmplitude(const Samples& s, double hz, std::size_t from, std::size_t n) {
    if (from >= s.x.size()) return 0;
    n = std::min(n, s.x.size() - from);
    if (n < 2) return 0;
    std::complex<double> acc;
    double wsum = 0;
    const std::complex<double> step = std::polar(1.0, -2 * M_PI * hz / s.rate);
    std::complex<double> ph = 1;
    for (std::size_t i = 0; i < n; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(i) / static_cast<double>(n - 1));
        acc += static_cast<double>(s.x[from + i]) * w * ph;
        wsum += w;
        ph *= step;
        if ((i & 1023) == 0) ph /= std::abs(ph);  // keeps the rotating phasor on the unit circle
    }
    return 2 * std::abs(acc) / wsum;
}

// The amplitude of hz in each whole block of `seconds`.
inline std::vector<double> blockAmplitudes(const Samples& s, double hz, double seconds) {
    const auto n = static_cast<std::size_t>(seconds * s.rate);
    std::vector<double> out;
    for (std::size_t from = 0; n > 0 && from + n <= s.x.size(); from += n) out.push_back(toneAmplitude(s, hz, from, n));
    return out;
}

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

}  // namespace pelorin::test
