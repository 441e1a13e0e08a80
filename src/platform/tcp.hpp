#pragma once
// A loopback TCP listener for feeding a child process, and the one connection it accepts.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace pelorin::platform {

class TcpConn {
public:
    TcpConn() = default;
    ~TcpConn();
    TcpConn(TcpConn&& o) noexcept;
    TcpConn& operator=(TcpConn&& o) noexcept;
    TcpConn(const TcpConn&) = delete;
    TcpConn& operator=(const TcpConn&) = delete;

    // Writes all of data; fails when a piece cannot be sent within the timeout or the peer is gone.
    base::Status write(std::string_view data, std::chrono::milliseconds timeout);
    void close();
    bool valid() const { return fd_ != kNone; }

private:
    friend class TcpListener;
    static constexpr std::uintptr_t kNone = ~std::uintptr_t{0};
    explicit TcpConn(std::uintptr_t fd) : fd_(fd) {}
    std::uintptr_t fd_ = kNone;
};

class TcpListener {
public:
    // Listens on 127.0.0.1 at the given port (0: one the system chooses).
    static base::Result<std::unique_ptr<TcpListener>> listen(std::uint16_t port = 0);
    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    std::string address() const;  // "127.0.0.1:PORT"
    std::uint16_t port() const { return port_; }

    // Waits for one connection until the timeout or close(); an error then.
    base::Result<TcpConn> accept(std::chrono::milliseconds timeout);
    // Closes the socket, ending a waiting accept (within about 50 ms) and refusing every later
    // connection; safe from any thread.
    void close();

private:
    TcpListener() = default;
    std::uintptr_t fd_ = TcpConn::kNone;
    std::uint16_t port_ = 0;
    std::mutex mu_;  // held while the socket is polled, so close() never races a wait
    // Set by close() before it waits for mu_: accept lets go between its polls, and a mutex does not
    // promise the waiting closer a turn (under wine it waited seconds).
    std::atomic<bool> closing_{false};
};

}  // namespace pelorin::platform
