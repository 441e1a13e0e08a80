// The loopback listener and its connection, with a plain socket client.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <thread>

#include "platform/tcp.hpp"

namespace pelorin::platform {
namespace {

using namespace std::chrono_literals;

#ifdef _WIN32
using sock = SOCKET;
constexpr sock kBad = INVALID_SOCKET;
void closeSock(sock s) { ::closesocket(s); }
#else
using sock = int;
constexpr sock kBad = -1;
void closeSock(sock s) { ::close(s); }
#endif

sock connectTo(std::uint16_t port) {
    sock s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s == kBad) return kBad;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        closeSock(s);
        return kBad;
    }
    return s;
}

TEST(TcpConn, DeliversEverythingWritten) {
    auto l = TcpListener::listen(0);
    ASSERT_TRUE(l.ok()) << l.error().message;
    sock client = connectTo((*l)->port());
    ASSERT_NE(client, kBad);
    auto conn = (*l)->accept(5s);
    ASSERT_TRUE(conn.ok()) << conn.error().message;
    std::string data(3 << 20, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
    std::string got;
    std::thread reader([&] {
        char buf[65536];
        for (;;) {
            auto n = ::recv(client, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
    });
    EXPECT_TRUE(conn->write(data, 5s).ok());
    conn->close();  // the reader sees the end
    reader.join();
    closeSock(client);
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
    EXPECT_FALSE(conn->write("x", 1s).ok());
}

TEST(TcpConn, WriteToAPeerThatDoesNotReadTimesOut) {
    auto l = TcpListener::listen(0);
    ASSERT_TRUE(l.ok());
    sock client = connectTo((*l)->port());
    ASSERT_NE(client, kBad);
    auto conn = (*l)->accept(5s);
    ASSERT_TRUE(conn.ok());
    std::string big(1 << 20, 'x');
    auto t = std::chrono::steady_clock::now();
    base::Status st;
    for (int i = 0; i < 256 && st.ok(); ++i) st = conn->write(big, 300ms);
    EXPECT_FALSE(st.ok());
    EXPECT_LT(std::chrono::steady_clock::now() - t, 20s);
    closeSock(client);
}

}  // namespace
}  // namespace pelorin::platform
