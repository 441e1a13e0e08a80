#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <mutex>

#include "platform/tcp.hpp"

namespace pelorin::platform {

namespace {

SOCKET sockOf(std::uintptr_t s) { return static_cast<SOCKET>(s); }
base::Error sockError(const char* what) {
    return base::fail(std::string(what) + ": winsock error " + std::to_string(WSAGetLastError()));
}
void startup() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    });
}

}  // namespace

TcpConn::~TcpConn() { close(); }
TcpConn::TcpConn(TcpConn&& o) noexcept : fd_(o.fd_) { o.fd_ = kNone; }
TcpConn& TcpConn::operator=(TcpConn&& o) noexcept {
    if (this != &o) {
        close();
        fd_ = o.fd_;
        o.fd_ = kNone;
    }
    return *this;
}

void TcpConn::close() {
    if (fd_ != kNone) {
        ::closesocket(sockOf(fd_));
        fd_ = kNone;
    }
}

base::Status TcpConn::write(std::string_view data, std::chrono::milliseconds timeout) {
    if (fd_ == kNone) return base::fail("write: connection closed");
    while (!data.empty()) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(sockOf(fd_), &set);
        timeval tv{static_cast<long>(timeout.count() / 1000), static_cast<long>((timeout.count() % 1000) * 1000)};
        int r = ::select(0, nullptr, &set, nullptr, &tv);
        if (r == SOCKET_ERROR) return sockError("write");
        if (r == 0) return base::fail("write: timed out");
        int piece = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20));
        int n = ::send(sockOf(fd_), data.data(), piece, 0);
        if (n == SOCKET_ERROR) {
            if (WSAGetLastError() == WSAEWOULDBLOCK) continue;
            return sockError("write");
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

base::Result<std::unique_ptr<TcpListener>> TcpListener::listen(std::uint16_t port) {
    startup();
    SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return sockError("listen");
    std::unique_ptr<TcpListener> l(new TcpListener());
    l->fd_ = static_cast<std::uintptr_t>(s);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return sockError("listen");
    if (::listen(s, 4) != 0) return sockError("listen");
    int len = sizeof addr;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return sockError("listen");
    l->port_ = ntohs(addr.sin_port);
    return l;
}

TcpListener::~TcpListener() { close(); }

void TcpListener::close() {
    closing_ = true;
    std::lock_guard lock(mu_);
    if (fd_ != TcpConn::kNone) ::closesocket(sockOf(fd_));
    fd_ = TcpConn::kNone;
}

std::string TcpListener::address() const { return "127.0.0.1:" + std::to_string(port_); }

base::Result<TcpConn> TcpListener::accept(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (closing_) return base::fail("accept: listener closed");
        std::lock_guard lock(mu_);
        if (fd_ == TcpConn::kNone) return base::fail("accept: listener closed");
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return base::fail("accept: timed out");
        long slice = static_cast<long>(std::min<long long>(left.count(), 50));
        fd_set set;
        FD_ZERO(&set);
        FD_SET(sockOf(fd_), &set);
        timeval tv{0, slice * 1000};
        int r = ::select(0, &set, nullptr, nullptr, &tv);
        if (r == SOCKET_ERROR) return sockError("accept");
        if (r == 0) continue;
        SOCKET c = ::accept(sockOf(fd_), nullptr, nullptr);
        if (c == INVALID_SOCKET) {
            if (WSAGetLastError() == WSAEWOULDBLOCK || WSAGetLastError() == WSAECONNRESET) continue;
            return sockError("accept");
        }
        ::SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);
        u_long nonBlocking = 1;  // a send never waits beyond select's time limit
        ::ioctlsocket(c, FIONBIO, &nonBlocking);
        BOOL yes = TRUE;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&yes), sizeof yes);
        return TcpConn(static_cast<std::uintptr_t>(c));
    }
}

}  // namespace pelorin::platform
