#pragma once
// A bare TCP client for the server tests: sends exactly the bytes given and reads answers as they
// come, so that malformed, partial, pipelined and half-closed requests can be tried.
#include <boost/asio.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace pelorin::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct Answer {
    int status = 0;
    std::string head;  // status line and headers
    std::string body;

    // The value of a header (name as written by the server), or "".
    std::string header(std::string_view name) const {
        auto at = head.find("\r\n" + std::string(name) + ": ");
        if (at == std::string::npos) return "";
        at += name.size() + 4;
        return head.substr(at, head.find("\r\n", at) - at);
    }
};

// "METHOD target HTTP/1.1" with the program's own Host, the extra header lines and the body
// (with its Content-Length when it is not empty).
inline std::string request(std::string_view method, std::string_view target, std::string_view extra = "",
                           std::string_view body = "") {
    std::string r = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:47321\r\n";
    r += extra;
    if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    r += "\r\n";
    r += body;
    return r;
}

class RawClient {
public:
    explicit RawClient(int port) {
        boost::system::error_code ec;
        sock_.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port)), ec);
        connected_ = !ec;
    }
    bool connected() const { return connected_; }

    // Writes all of data; false when the server has closed the connection.
    bool send(std::string_view data) {
        boost::system::error_code ec;
        asio::write(sock_, asio::buffer(data.data(), data.size()), ec);
        return !ec;
    }
    void shutdownSend() {
        boost::system::error_code ec;
        sock_.shutdown(tcp::socket::shutdown_send, ec);
    }

    // The next whole answer (headers and a Content-Length body), or none when the connection
    // closes or the time runs out first.
    std::optional<Answer> answer(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        auto until = Clock::now() + limit;
        for (;;) {
            auto end = buf_.find("\r\n\r\n");
            if (end != std::string::npos) {
                Answer a;
                a.head = buf_.substr(0, end + 2);
                if (a.head.size() > 12) a.status = std::atoi(a.head.substr(9, 3).c_str());
                auto length = a.header("Content-Length");
                std::size_t n = length.empty() ? 0 : std::stoul(length);
                if (buf_.size() >= end + 4 + n) {
                    a.body = buf_.substr(end + 4, n);
                    buf_.erase(0, end + 4 + n);
                    return a;
                }
            }
            if (!readSome(until)) return std::nullopt;
        }
    }

    // Reads (and keeps) whatever arrives until the server closes; false when it is still open
    // after the time.
    bool closedWithin(std::chrono::milliseconds limit) {
        auto until = Clock::now() + limit;
        while (readSome(until)) {
        }
        return closed_;
    }

    // Bytes read and not yet taken as an answer.
    const std::string& pending() const { return buf_; }

private:
    // Reads once; false on close, error or time-out.
    bool readSome(Clock::time_point until) {
        if (closed_) return false;
        char chunk[16384];
        bool done = false;
        boost::system::error_code ec;
        std::size_t got = 0;
        sock_.async_read_some(asio::buffer(chunk), [&](boost::system::error_code e, std::size_t n) {
            done = true;
            ec = e;
            got = n;
        });
        io_.restart();
        io_.run_until(until);
        if (!done) {
            sock_.cancel();
            io_.restart();
            io_.run();
            if (!done || ec == asio::error::operation_aborted) return false;
        }
        if (ec) {
            closed_ = true;
            return false;
        }
        buf_.append(chunk, got);
        return true;
    }

    asio::io_context io_;
    tcp::socket sock_{io_};
    bool connected_ = false;
    bool closed_ = false;
    std::string buf_;
};

}  // namespace pelorin::test
