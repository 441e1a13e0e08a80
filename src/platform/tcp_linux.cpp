#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/tcp.hpp"

namespace pelorin::platform {

namespace {

int fdOf(std::uintptr_t s) { return static_cast<int>(s); }
base::Error sysError(const char* what) { return base::fail(std::string(what) + ": " + std::strerror(errno)); }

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
        ::close(fdOf(fd_));
        fd_ = kNone;
    }
}

base::Status TcpConn::write(std::string_view data, std::chrono::milliseconds timeout) {
    if (fd_ == kNone) return base::fail("write: connection closed");
    // Send first; wait for room only when the socket has none (a reading peer rarely lets it fill).
    while (!data.empty()) {
        ssize_t n = ::send(fdOf(fd_), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return sysError("write");
        pollfd p{fdOf(fd_), POLLOUT, 0};
        int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
        if (r < 0 && errno != EINTR) return sysError("write");
        if (r == 0) return base::fail("write: timed out");
    }
    return {};
}

base::Result<std::unique_ptr<TcpListener>> TcpListener::listen(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return sysError("listen");
    std::unique_ptr<TcpListener> l(new TcpListener());
    l->fd_ = static_cast<std::uintptr_t>(fd);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return sysError("listen");
    if (::listen(fd, 4) != 0) return sysError("listen");
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return sysError("listen");
    l->port_ = ntohs(addr.sin_port);
    return l;
}

TcpListener::~TcpListener() { close(); }

void TcpListener::close() {
    closing_ = true;
    std::lock_guard lock(mu_);
    if (fd_ != TcpConn::kNone) ::close(fdOf(fd_));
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
        pollfd p{fdOf(fd_), POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 50)));
        if (r < 0 && errno != EINTR) return sysError("accept");
        if (r <= 0) continue;
        int c = ::accept4(fdOf(fd_), nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
            return sysError("accept");
        }
        int yes = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        return TcpConn(static_cast<std::uintptr_t>(c));
    }
}

}  // namespace pelorin::platform
