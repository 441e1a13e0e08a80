#pragma once
// Test helpers: stand-in tools (copies of this test program that answer like ffmpeg and note each
// run), a temporary PATH, and a loopback HTTP server for archives.
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_tools.hpp"

namespace pelorin::test {

// Replaces PATH for the life of the object.
class ScopedPath {
public:
    explicit ScopedPath(const std::vector<std::filesystem::path>& dirs);
    ~ScopedPath();

private:
    std::filesystem::path::string_type old_;
    bool had_ = false;
};

// Serves fixed answers on a free loopback port and counts the requests for each path.
class FileServer {
public:
    struct Answer {
        std::string body;
        int status = 200;
        bool chunked = false;  // no Content-Length
        int pauseMs = 0;       // pause after each 64 KiB piece (chunked answers)
        std::string location;  // with a 3xx status: where to
    };
    FileServer();
    ~FileServer();
    void set(const std::string& path, Answer a);
    int hits(const std::string& path);
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

    int port = 0;

private:
    httplib::Server svr_;
    std::thread thread_;
    std::mutex mu_;
    std::map<std::string, Answer> answers_;
    std::map<std::string, int> hits_;
};

}  // namespace pelorin::test
