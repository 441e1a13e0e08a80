// The media tests' program; run under the name ffmpeg(.exe) it plays a small ffmpeg instead.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "media/ffmpeg.hpp"
#include "platform/files.hpp"
#include "platform/sha256.hpp"
#include "fake.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <cstdlib>
#endif

namespace pelorin::test {

ScopedPath::ScopedPath(const std::vector<std::filesystem::path>& dirs) {
    std::filesystem::path::string_type value;
#ifdef _WIN32
    const wchar_t sep = L';';
    std::wstring buf(32768, L'\0');
    DWORD n = GetEnvironmentVariableW(L"PATH", buf.data(), static_cast<DWORD>(buf.size()));
    had_ = n > 0;
    old_ = buf.substr(0, n);
#else
    const char sep = ':';
    const char* v = std::getenv("PATH");
    had_ = v != nullptr;
    if (v) old_ = v;
#endif
    for (const auto& d : dirs) {
        if (!value.empty()) value += sep;
        value += d.native();
    }
#ifdef _WIN32
    SetEnvironmentVariableW(L"PATH", value.c_str());
#else
    setenv("PATH", value.c_str(), 1);
#endif
}

ScopedPath::~ScopedPath() {
#ifdef _WIN32
    SetEnvironmentVariableW(L"PATH", had_ ? old_.c_str() : nullptr);
#else
    if (had_) {
        setenv("PATH", old_.c_str(), 1);
    } else {
        unsetenv("PATH");
    }
#endif
}

FileServer::FileServer() {
    svr_.set_keep_alive_max_count(1);
    svr_.set_keep_alive_timeout(1);
    svr_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
        Answer a;
        {
            std::lock_guard lock(mu_);
            ++hits_[req.path];
            auto it = answers_.find(req.path);
            if (it == answers_.end()) {
                res.status = 404;
                return;
            }
            a = it->second;
        }
        res.status = a.status;
        if (!a.location.empty()) res.set_header("Location", a.location);
        if (!a.chunked) {
            res.set_content(a.body, "application/octet-stream");
            return;
        }
        auto body = std::make_shared<std::string>(std::move(a.body));
        int pause = a.pauseMs;
        res.set_chunked_content_provider("application/octet-stream",
                                         [body, pause](std::size_t offset, httplib::DataSink& sink) {
                                             if (offset >= body->size()) {
                                                 sink.done();
                                                 return true;
                                             }
                                             std::size_t n = std::min<std::size_t>(65536, body->size() - offset);
                                             if (!sink.write(body->data() + offset, n)) return false;
                                             if (pause) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
                                             return true;
                                         });
    });
    port = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    while (!svr_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FileServer::~FileServer() {
    svr_.stop();
    thread_.join();
}

void FileServer::set(const std::string& path, Answer a) {
    std::lock_guard lock(mu_);
    answers_[path] = std::move(a);
}

int FileServer::hits(const std::string& path) {
    std::lock_guard lock(mu_);
    return hits_[path];
}

}  // namespace pelorin::test

int main(int argc, char** argv) {
    if (auto exe = pelorin::platform::executablePath(); exe && exe->stem() == "ffmpeg")
        return pelorin::test::fakeMain(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
