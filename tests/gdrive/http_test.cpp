// The platform HTTP client's general requests against a real loopback server.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/http.hpp"
#include "support/temp_dir.hpp"

namespace pelorin {
namespace {

using namespace std::chrono_literals;

struct HttpFixture : ::testing::Test {
    httplib::Server svr;
    std::thread thread;
    std::atomic<bool> stopping{false};
    int port = 0;
    test::TempDir dir;

    void SetUp() override {
        svr.Put("/echo", [](const httplib::Request& req, httplib::Response& res) {
            res.status = 308;
            res.set_header("Range", "bytes=0-" + std::to_string(req.body.size() - 1));
            res.set_header("Location", "http://127.0.0.1/next");
            res.set_content(req.get_header_value("Content-Range") + "|" + req.body, "text/plain");
        });
        svr.Post("/big", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(100000, 'b'), "text/plain");
        });
        svr.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
            for (int i = 0; i < 300 && !stopping; ++i) std::this_thread::sleep_for(100ms);
            res.set_content("late", "text/plain");
        });
        port = svr.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { svr.listen_after_bind(); });
        while (!svr.is_running()) std::this_thread::sleep_for(1ms);
    }
    void TearDown() override {
        stopping = true;
        svr.stop();
        thread.join();
    }
    std::string url(const char* path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

TEST_F(HttpFixture, PutsARangeOfAFileAndSeesTheAnswerHeaders) {
    std::string content;
    for (int i = 0; i < 3'000'000; ++i) content += static_cast<char>('a' + i % 26);
    test::writeFile(dir / "data.bin", content);
    platform::HttpRequest req;
    req.method = "PUT";
    req.url = url("/echo");
    req.bodyFile = dir / "data.bin";
    req.bodyOffset = 1'000'001;
    req.bodyLength = 1'500'000;
    req.headers = {{"Content-Range", "bytes 1000001-2500000/3000000"}};
    req.maxBody = 4 << 20;
    auto res = platform::httpRequest(base::Context(), req);
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status, 308);  // not followed
    EXPECT_EQ(res->header("range"), "bytes=0-1499999");
    EXPECT_EQ(res->header("Location"), "http://127.0.0.1/next");
    EXPECT_EQ(res->body, "bytes 1000001-2500000/3000000|" + content.substr(1'000'001, 1'500'000));

    // An empty body.
    req.bodyFile.clear();
    req.headers = {{"Content-Range", "bytes */3000000"}};
    res = platform::httpRequest(base::Context(), req);
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->body, "bytes */3000000|");

    // A range beyond the end of the file is a failure, not a short body.
    req.bodyFile = dir / "data.bin";
    req.bodyOffset = 2'900'000;
    req.bodyLength = 200'000;
    EXPECT_FALSE(platform::httpRequest(base::Context(), req));
}

TEST_F(HttpFixture, BoundsTheAnswerBody) {
    platform::HttpRequest req;
    req.method = "POST";
    req.url = url("/big");
    req.body = "{}";
    req.maxBody = 1000;
    auto res = platform::httpRequest(base::Context(), req);
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, std::string(1000, 'b'));
    EXPECT_TRUE(res->truncated);
}

TEST_F(HttpFixture, CancellationAndTimeLimit) {
#ifdef _WIN32
    // Under wine, closing the handles does not end a blocked synchronous receive and the receive
    // time limit is not applied, so this part runs on Windows itself only.
    if (std::getenv("WINEPREFIX")) GTEST_SKIP() << "not under wine";
#endif
    base::Context ctx;
    platform::HttpRequest req;
    req.url = url("/slow");
    auto start = std::chrono::steady_clock::now();
    std::thread canceller([&] {
        std::this_thread::sleep_for(300ms);
        ctx.cancel();
    });
    auto res = platform::httpRequest(ctx, req);
    canceller.join();
    ASSERT_FALSE(res);
    EXPECT_NE(res.error().message.find("cancelled"), std::string::npos) << res.error().message;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

    req.timeout = 500ms;
    start = std::chrono::steady_clock::now();
    res = platform::httpRequest(base::Context(), req);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message.find("cancelled"), std::string::npos) << res.error().message;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(Http, PlainHttpOnlyToLoopback) {
    for (const char* u : {"http://example.com/x", "http://127.0.0.1.example.com/", "ftp://127.0.0.1/"}) {
        platform::HttpRequest req;
        req.url = u;
        auto res = platform::httpRequest(base::Context(), req);
        ASSERT_FALSE(res) << u;
        EXPECT_NE(res.error().message.find("only HTTPS"), std::string::npos) << res.error().message;
        EXPECT_TRUE(res.error().is(base::ErrorKind::Refused));
        bool got = false;
        auto dl = platform::httpGet(
            base::Context(), u, {}, [&](const platform::HttpHead&) { return got = true; },
            [](std::string_view) { return true; });
        ASSERT_FALSE(dl) << u;
        EXPECT_TRUE(dl.error().is(base::ErrorKind::Refused)) << dl.error().message;
        EXPECT_FALSE(got);
    }
}

}  // namespace
}  // namespace pelorin

#if defined(CPPHTTPLIB_OPENSSL_SUPPORT)
namespace pelorin {
namespace {

// A TLS server with a self-signed certificate: it works (seen by a client that checks nothing), and
// the program's client refuses it.
TEST(Https, AnUntrustedCertificateIsRefused) {
    test::TempDir dir;
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout '" +
                      (dir / "key.pem").string() + "' -out '" + (dir / "cert.pem").string() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    httplib::SSLServer svr((dir / "cert.pem").c_str(), (dir / "key.pem").c_str());
    ASSERT_TRUE(svr.is_valid());
    svr.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("secret", "text/plain"); });
    int port = svr.bind_to_any_port("127.0.0.1");
    std::thread t([&] { svr.listen_after_bind(); });
    while (!svr.is_running()) std::this_thread::sleep_for(1ms);

    httplib::SSLClient trusting("127.0.0.1", port);
    trusting.enable_server_certificate_verification(false);
    auto ok = trusting.Get("/");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->body, "secret");

    platform::HttpRequest req;
    req.url = "https://127.0.0.1:" + std::to_string(port) + "/";
    auto res = platform::httpRequest(base::Context(), req);
    EXPECT_FALSE(res);
    if (!res) {
        EXPECT_NE(res.error().message.find("certificate"), std::string::npos) << res.error().message;
    }
    bool got = false;
    auto dl = platform::httpGet(
        base::Context(), req.url, {}, [&](const platform::HttpHead&) { return got = true; },
        [](std::string_view) { return true; });
    EXPECT_FALSE(dl);
    EXPECT_FALSE(got);
    svr.stop();
    t.join();
}

}  // namespace
}  // namespace pelorin
#endif
