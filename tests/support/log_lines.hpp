#pragma once
// Reading a log that another process appends to: its whole lines, and polling until they satisfy
// a condition (never a fixed sleep).
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace pelorin::test {

using Lines = std::vector<std::string>;

// The file's complete lines (a last line still being written is left out).
inline Lines readLines(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    Lines out;
    std::size_t from = 0;
    for (std::size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1) {
        std::string line = text.substr(from, nl - from);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(std::move(line));
    }
    return out;
}

// The index of the first line at or after `from` that contains needle, or -1.
inline long findLine(const Lines& lines, std::string_view needle, long from = 0) {
    for (long i = std::max(from, 0L); i < static_cast<long>(lines.size()); ++i)
        if (lines[static_cast<std::size_t>(i)].find(needle) != std::string::npos) return i;
    return -1;
}

inline std::size_t countLines(const Lines& lines, std::string_view needle, long from = 0) {
    std::size_t n = 0;
    for (long i = findLine(lines, needle, from); i >= 0; i = findLine(lines, needle, i + 1)) ++n;
    return n;
}

// Polls the file until done(lines) holds, the time runs out, or alive() turns false (a process that
// was to write the lines has ended). Returns whether done held; lines holds the last reading.
inline bool waitForLines(const std::filesystem::path& file, const std::function<bool(const Lines&)>& done,
                         std::chrono::seconds limit, Lines& lines, const std::function<bool()>& alive = {}) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        lines = readLines(file);
        if (done(lines)) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (alive && !alive()) {
            lines = readLines(file);
            return done(lines);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
}

// Shorthand: waits for a line containing needle at or after line `from`; its index, or -1.
inline long waitForLine(const std::filesystem::path& file, std::string_view needle, std::chrono::seconds limit,
                        long from = 0, const std::function<bool()>& alive = {}) {
    Lines lines;
    waitForLines(file, [&](const Lines& l) { return findLine(l, needle, from) >= 0; }, limit, lines, alive);
    return findLine(lines, needle, from);
}

}  // namespace pelorin::test

namespace pelorin::test {

// Whether the needles occur in this order (each on a later line than the one before); what is
// missing otherwise, "" when they all are.
inline std::string orderProblem(const Lines& lines, const std::vector<std::string>& needles, long from = 0) {
    long at = from - 1;
    for (const std::string& n : needles) {
        const long i = findLine(lines, n, at + 1);
        if (i < 0) return "no line \"" + n + "\" after line " + std::to_string(at + 1);
        at = i;
    }
    return "";
}

}  // namespace pelorin::test
