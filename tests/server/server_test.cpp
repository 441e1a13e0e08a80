#include <algorithm>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "core/server.hpp"
#include "i18n/i18n.hpp"
#include "server/raw_client.hpp"
#include "support/served_app.hpp"

using namespace pelorin;
using namespace std::chrono_literals;
using test::Clock;
using test::RawClient;
using test::ServedApp;
using test::request;

namespace {

nlohmann::json parse(const httplib::Result& r) { return nlohmann::json::parse(r->body); }

}  // namespace

TEST(Server, HostGuard) {
    ServedApp s;
    struct Case {
        const char* host;
        int want;
    };
    const Case cases[] = {
        {"127.0.0.1:47321", 200}, {"localhost:47321", 200}, {"127.0.0.1", 403},      {"localhost", 403},
        {"[::1]:47321", 403},     {"LOCALHOST:47321", 403}, {"evil.example", 403},   {"127.0.0.1:8080", 403},
    };
    for (const auto& c : cases) {
        for (const char* path : {"/", "/api/state", "/icon.png", "/oauth/callback"}) {
            auto r = s.client(c.host).Get(path);
            ASSERT_TRUE(r) << c.host << path;
            EXPECT_EQ(r->status, c.want) << c.host << path;
            if (c.want == 403) {
                EXPECT_EQ(r->body, "forbidden\n");
            }
        }
        if (c.want == 403) {
            auto r = s.client(c.host).Post("/api/quit", httplib::Headers{{"X-PL", "1"}}, "{}", "application/json");
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 403) << c.host;
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_FALSE(s.ctx.cancelled());
}

TEST(Server, ActionsNeedPostAndTheHeader) {
    ServedApp s;
    auto cli = s.client();
    auto get = cli.Get("/api/config");
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 403);
    EXPECT_EQ(get->body, "forbidden\n");
    EXPECT_EQ(get->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    auto noHeader = cli.Post("/api/config", "{}", "application/json");
    EXPECT_EQ(noHeader->status, 403);
    auto wrong = cli.Post("/api/config", httplib::Headers{{"X-PL", "true"}}, "{}", "application/json");
    EXPECT_EQ(wrong->status, 403);
    auto right = s.post("/api/retry?id=nothing");
    EXPECT_EQ(right->status, 200);
    EXPECT_EQ(right->body, "{\"ok\":true}\n");
    EXPECT_EQ(right->get_header_value("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(right->get_header_value("Cache-Control"), "no-store");
    // The state answers any method without the header.
    EXPECT_EQ(cli.Get("/api/state")->status, 200);
    EXPECT_EQ(cli.Post("/api/state", "", "text/plain")->status, 200);
}

// Another site's page cannot get past the guard by asking first: a CORS preflight gets no
// Access-Control header, so the browser sends neither the custom header nor the request.
TEST(Server, PreflightsFromOtherSitesAreNotAllowed) {
    ServedApp s;
    auto cli = s.client();
    for (const char* path : {"/api/config", "/api/retry", "/api/state"}) {
        auto r = cli.Options(path, httplib::Headers{{"Origin", "http://evil.example"},
                                                   {"Access-Control-Request-Method", "POST"},
                                                   {"Access-Control-Request-Headers", "x-pl, content-type"}});
        ASSERT_TRUE(r) << path;
        for (const auto& [name, value] : r->headers)
            EXPECT_NE(base::lower(name).rfind("access-control-", 0), 0u) << path << ": " << name << ": " << value;
    }
    auto get = cli.Get("/api/state", httplib::Headers{{"Origin", "http://evil.example"}});
    ASSERT_TRUE(get);
    EXPECT_FALSE(get->has_header("Access-Control-Allow-Origin"));
}

// The start-at-sign-in route changes the system: only the page's own POST with a clear value does.
TEST(Server, StartAtSignInRouteIsGuarded) {
    ServedApp s;
    auto cli = s.client();
    auto plain = cli.Post("/api/startAtSignIn?on=1", "{}", "application/json");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status, 403);
    auto get = cli.Get("/api/startAtSignIn?on=1", httplib::Headers{{"X-PL", "1"}});
    ASSERT_TRUE(get);
    EXPECT_NE(get->status, 200);
    for (const char* q : {"", "?on=", "?on=yes", "?on=2"}) {
        auto r = s.post(std::string("/api/startAtSignIn") + q);
        ASSERT_TRUE(r) << q;
        EXPECT_EQ(r->status, 400) << q;
    }
}

TEST(Server, ConfigRouteSavesAndResets) {
    ServedApp s;
    auto r = s.post("/api/config",
                    R"({"lang":"en","resolution":1080,"encoder":"cpu","source":"card","cardVideo":"C<1>","cardAudio":"","keepLocal":true,"site":"x"})");
    ASSERT_EQ(r->status, 200);
    EXPECT_EQ(i18n::Lang(), "en");
    auto state = parse(s.client().Get("/api/state"));
    EXPECT_EQ(state["config"]["resolution"], 1080);
    EXPECT_EQ(state["config"]["cardVideo"], "C<1>");
    EXPECT_NE(s.client().Get("/api/state")->body.find("C\\u003c1\\u003e"), std::string::npos);
    auto file = test::readFile(s.app->Dirs.Config / "config.json");
    EXPECT_NE(file.find("\"resolution\": 1080"), std::string::npos);

    // "{}" brings every setting back to its default.
    ASSERT_EQ(s.post("/api/config", "{}")->status, 200);
    auto c = s.app->Config();
    EXPECT_EQ(c.Lang, i18n::Detect());
    EXPECT_EQ(c.Resolution, 720);
    EXPECT_EQ(c.Encoder, "auto");
    EXPECT_EQ(c.Source, core::SourceKind::Game);
    EXPECT_FALSE(c.KeepLocal);
    EXPECT_EQ(test::readFile(s.app->Dirs.Config / "config.json"), core::encodeConfig(c));
}

TEST(Server, BadBodiesChangeNothing) {
    ServedApp s;
    ASSERT_EQ(s.post("/api/config", R"({"lang":"en","resolution":360})")->status, 200);
    const auto before = test::readFile(s.app->Dirs.Config / "config.json");
    struct Case {
        const char* name;
        std::string body;
        int status;
    };
    const Case cases[] = {
        {"not JSON", "lang=en", 400},
        {"truncated", R"({"resolution":1080)", 400},
        {"not an object", "[1080]", 400},
        {"wrong type", R"({"resolution":"1080"})", 400},
        {"too large", std::string((1 << 20) + 1, ' '), 413},
    };
    for (const auto& c : cases) {
        auto r = s.post("/api/config", c.body);
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->status, c.status) << c.name;
        EXPECT_FALSE(r->body.empty()) << c.name;
        if (c.status == 400) {
            EXPECT_TRUE(parse(r)["error"].is_string()) << c.name;
        }
    }
    EXPECT_EQ(test::readFile(s.app->Dirs.Config / "config.json"), before);
    EXPECT_EQ(s.app->Config().Resolution, 360);
    // A body of exactly 1 MiB is still read (and here rejected as JSON, not for its size).
    EXPECT_EQ(s.post("/api/config", std::string(1 << 20, ' '))->status, 400);
}

TEST(Server, RoutesWithNothingToOfferYet) {
    ServedApp s;
    i18n::Set("en");
    auto preview = s.post("/api/preview");
    EXPECT_EQ(preview->status, 204);
    EXPECT_TRUE(preview->body.empty());
    EXPECT_EQ(preview->get_header_value("Cache-Control"), "no-store");
    EXPECT_EQ(parse(s.post("/api/devices?refresh=1")), nlohmann::json({{"ready", false}}));
    EXPECT_EQ(parse(s.post("/api/ffmpeg")), nlohmann::json({{"ok", true}}));
    auto login = s.post("/api/login");
    EXPECT_EQ(login->status, 400);
    EXPECT_EQ(parse(login)["error"], i18n::In("en", "site.notFromSite"));
    auto logout = s.post("/api/logout");
    EXPECT_EQ(logout->status, 200);
    // The ffmpeg check above may still be logging from its own thread.
    auto logs = s.app->Logs();
    EXPECT_TRUE(std::any_of(logs.begin(), logs.end(),
                            [](const std::string& l) { return l.substr(9) == "Signed out of Google"; }));
}

TEST(Server, PagesAndNotFound) {
    ServedApp s;
    i18n::Set("ar");
    auto page = s.client().Get("/");
    ASSERT_EQ(page->status, 200);
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(page->get_header_value("Cache-Control"), "no-store");
    EXPECT_NE(page->body.find("<html lang=\"ar\" dir=\"rtl\">"), std::string::npos);
    EXPECT_EQ(page->body.find("/*__STRINGS__*/"), std::string::npos);
    auto at = page->body.find("const STRINGS = ");
    ASSERT_NE(at, std::string::npos);
    auto table = nlohmann::json::parse(page->body.substr(at + 16, page->body.find(";\n", at) - at - 16));
    EXPECT_EQ(table["jobs.retry"][1], "Retry");
    i18n::Set("th");
    EXPECT_NE(s.client().Get("/")->body.find("<html lang=\"th\" dir=\"ltr\">"), std::string::npos);

    auto icon = s.client().Get("/icon.png");
    EXPECT_EQ(icon->get_header_value("Content-Type"), "image/png");
    EXPECT_EQ(icon->get_header_value("Cache-Control"), "max-age=86400");
    ASSERT_GT(icon->body.size(), 24u);
    EXPECT_EQ(icon->body.substr(1, 3), "PNG");
    EXPECT_EQ(icon->body.substr(16, 8), std::string("\0\0\0\x40\0\0\0\x40", 8));  // 64 x 64

    for (const char* path : {"/api/state/", "/nope", "/index.html", "/api"}) {
        auto r = s.client().Get(path);
        EXPECT_EQ(r->status, 404) << path;
        EXPECT_EQ(r->body, "404 page not found\n") << path;
    }
}

TEST(Server, OAuthAnswerPageEscapes) {
    ServedApp s;
    i18n::Set("en");
    auto r = s.client().Get("/oauth/callback?error=access_denied");
    ASSERT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(r->body.find("Sign-in was cancelled (access_denied)."), std::string::npos);
    EXPECT_NE(r->body.find("#ff6b6b"), std::string::npos);
    EXPECT_NE(r->body.find("Back to the app"), std::string::npos);
    auto evil = s.client().Get("/oauth/callback?error=%3Cscript%3E%27%22%26");
    EXPECT_EQ(evil->body.find("<script>"), std::string::npos);
    EXPECT_NE(evil->body.find("&lt;script&gt;&#39;&#34;&amp;"), std::string::npos);
    EXPECT_EQ(core::htmlEscape("a&b<c>'\""), "a&amp;b&lt;c&gt;&#39;&#34;");
    EXPECT_NE(core::oauthPage(true, "ok").find("#3ecf8e"), std::string::npos);
}

TEST(Server, QuitAnswersThenClosesAfterTheDelay) {
    ServedApp s;
    auto start = std::chrono::steady_clock::now();
    auto r = s.post("/api/quit");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "{\"ok\":true}\n");
    EXPECT_FALSE(s.ctx.cancelled());
    s.ctx.wait();
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(250));
    for (int i = 0; i < 100 && !s.served; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(s.served);
    EXPECT_FALSE(s.client().Get("/api/state"));  // refused
}

TEST(Server, QueryValuesKeepEverythingAfterTheFirstEquals) {
    ServedApp s;
    i18n::Set("en");
    struct Case {
        const char* target;
        const char* shown;
    };
    const Case cases[] = {
        {"/oauth/callback?error=a=b&x=1", "(a=b)."},
        {"/oauth/callback?state=1&error=no+way%21&error=second", "(no way!)."},
    };
    for (const auto& c : cases) {
        RawClient cli(s.port);
        cli.send(request("GET", c.target));
        auto a = cli.answer();
        ASSERT_TRUE(a) << c.target;
        EXPECT_NE(a->body.find(std::string("Sign-in was cancelled ") + c.shown), std::string::npos) << c.target;
    }
    EXPECT_EQ(core::queryValue("a&b=1&a=2", "a"), "");
    EXPECT_EQ(core::queryValue("x%3Dy=%3D", "x=y"), "=");
}

// A refused request closes its connection: a request hidden in its body is never served, whether
// it arrives with the first read or as a packet of its own.
TEST(Server, RequestInTheBodyOfARefusedOneIsNotServed) {
    struct Case {
        const char* name;
        std::string smuggled;
        bool secondPacket;
    };
    const Case cases[] = {
        {"quit, one write", request("POST", "/api/quit", "X-PL: 1\r\nContent-Type: application/json\r\n", "{}"), false},
        {"config, second packet",
         request("POST", "/api/config", "X-PL: 1\r\nContent-Type: application/json\r\n", R"({"resolution":360})"), true},
    };
    for (const auto& c : cases) {
        ServedApp s;
        // The hidden request starts a read buffer of its own after the padding.
        const std::string prefix =
            "POST /x HTTP/1.1\r\nHost: evil.example:47321\r\nContent-Type: text/plain\r\nContent-Length: ";
        const std::size_t pad = 4096 - (prefix.size() + 4 + 4);
        const std::string body = std::string(pad, ' ') + c.smuggled;
        const std::string head = prefix + std::to_string(body.size()) + "\r\n\r\n";
        ASSERT_EQ(head.size() + pad, 4096u);
        RawClient cli(s.port);
        ASSERT_TRUE(cli.connected());
        if (c.secondPacket) {
            cli.send(head + body.substr(0, body.size() - c.smuggled.size()));
            std::this_thread::sleep_for(100ms);
            cli.send(c.smuggled);
        } else {
            cli.send(head + body);
        }
        auto a = cli.answer();
        ASSERT_TRUE(a) << c.name;
        EXPECT_EQ(a->status, 403) << c.name;
        EXPECT_EQ(a->header("Connection"), "close") << c.name;
        EXPECT_TRUE(cli.closedWithin(3s)) << c.name;
        EXPECT_EQ(cli.pending(), "") << c.name;
        EXPECT_FALSE(s.ctx.waitFor(600ms)) << c.name;
        EXPECT_EQ(s.app->Config().Resolution, 720) << c.name;
    }
}

TEST(Server, BodyLimitHoldsForChunkedBodies) {
    ServedApp s;
    RawClient cli(s.port);
    std::string json = R"({"resolution":360})";
    std::string chunk(64 * 1024, ' ');
    std::string hex = "10000";
    std::string req = "POST /api/config HTTP/1.1\r\nHost: 127.0.0.1:47321\r\nX-PL: 1\r\n"
                      "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 16; ++i) req += hex + "\r\n" + chunk + "\r\n";
    char size[16];
    std::snprintf(size, sizeof size, "%zx", json.size());
    req += std::string(size) + "\r\n" + json + "\r\n0\r\n\r\n";
    cli.send(req);
    auto a = cli.answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 413);
    EXPECT_NE(a->body.find("1 MiB"), std::string::npos);
    EXPECT_TRUE(cli.closedWithin(3s));
    EXPECT_EQ(s.app->Config().Resolution, 720);
    EXPECT_FALSE(std::filesystem::exists(s.app->Dirs.Config / "config.json"));
}

TEST(Server, OversizedHeadersAreRefused) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    std::string many = "GET / HTTP/1.1\r\nHost: 127.0.0.1:47321\r\n";
    for (int i = 0; i < 20000; ++i) many += "X-N: 1\r\n";
    many += "\r\n";
    const Case cases[] = {
        {"a line without its end", "GET / HTTP/1.1\r\nHost: 127.0.0.1:47321\r\nX-Long: " + std::string(4 << 20, 'a')},
        {"20,000 headers", many},
    };
    ServedApp s;
    for (const auto& c : cases) {
        RawClient cli(s.port);
        cli.send(c.bytes);
        auto a = cli.answer();
        ASSERT_TRUE(a) << c.name;
        EXPECT_EQ(a->status, 431) << c.name;
        EXPECT_TRUE(cli.closedWithin(3s)) << c.name;
    }
}

TEST(Server, RangeIsIgnored) {
    ServedApp s;
    std::string ranges = "Range: bytes=0-99999";
    for (int i = 0; i < 1999; ++i) ranges += ",0-99999";
    RawClient cli(s.port);
    cli.send(request("GET", "/", ranges + "\r\n"));
    auto a = cli.answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body.size(), core::pageHTML().size());
}

// Methods go by the route table; a request without a length has an empty body.
TEST(Server, AnyMethodTokenAndNoLength) {
    ServedApp s;
    struct Case {
        const char* method;
        const char* path;
        int want;
    };
    const Case cases[] = {
        {"get", "/", 200},           {"FOO", "/api/state", 200},  {"post", "/api/retry", 403},
        {"BREW", "/api/quit", 403}, {"POST", "/api/retry", 200}, {"PATCH", "/", 200},
    };
    for (const auto& c : cases) {
        RawClient cli(s.port);
        cli.send(request(c.method, c.path, "X-PL: 1\r\n"));
        auto a = cli.answer();
        ASSERT_TRUE(a) << c.method << " " << c.path;
        EXPECT_EQ(a->status, c.want) << c.method << " " << c.path;
    }
    EXPECT_FALSE(s.ctx.cancelled());
    RawClient cli(s.port);
    cli.send(request("POST", "/api/quit", "X-PL: 1\r\n"));
    auto a = cli.answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "{\"ok\":true}\n");
    EXPECT_TRUE(s.ctx.waitFor(5s));
}

// Complete requests are answered in order, also after the client has stopped sending.
TEST(Server, PipelinedAndHalfClosedRequestsAreAnswered) {
    ServedApp s;
    for (bool halfClose : {false, true}) {
        RawClient cli(s.port);
        cli.send(request("GET", "/api/state") + request("GET", "/icon.png"));
        if (halfClose) cli.shutdownSend();
        auto first = cli.answer();
        auto second = cli.answer();
        ASSERT_TRUE(first && second) << halfClose;
        EXPECT_EQ(first->status, 200);
        EXPECT_EQ(first->header("Content-Type"), "application/json; charset=utf-8");
        EXPECT_EQ(second->status, 200);
        EXPECT_EQ(second->header("Content-Type"), "image/png");
        if (halfClose) {
            EXPECT_TRUE(cli.closedWithin(3s));
        }
    }
}

TEST(Server, KeptAliveAnswersDoNotWait) {
    ServedApp s;
    RawClient cli(s.port);
    auto start = Clock::now();
    for (int i = 0; i < 50; ++i) {
        cli.send(request("GET", "/api/state"));
        auto a = cli.answer();
        ASSERT_TRUE(a) << i;
        ASSERT_EQ(a->status, 200);
    }
    // Without TCP_NODELAY each answer waits for the delayed acknowledgement (about 40 ms).
    EXPECT_LT(Clock::now() - start, 1500ms);
}

TEST(Server, BurstOfConnectionsIsAnswered) {
    ServedApp s;
    constexpr int kClients = 300;
    test::asio::io_context io;
    std::vector<std::unique_ptr<test::tcp::socket>> socks;
    std::vector<std::string> got(kClients);
    std::vector<char> bufs(kClients * 4096);
    const std::string req = request("GET", "/api/state", "Connection: close\r\n");
    const test::tcp::endpoint at(test::asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(s.port));
    std::function<void(int)> readMore = [&](int i) {
        socks[i]->async_read_some(test::asio::buffer(&bufs[i * 4096], 4096),
                                  [&, i](boost::system::error_code ec, std::size_t n) {
            if (ec) return;
            got[i].append(&bufs[i * 4096], n);
            readMore(i);
        });
    };
    for (int i = 0; i < kClients; ++i) {
        socks.push_back(std::make_unique<test::tcp::socket>(io));
        socks[i]->async_connect(at, [&, i](boost::system::error_code ec) {
            if (ec) return;
            test::asio::async_write(*socks[i], test::asio::buffer(req),
                                    [&, i](boost::system::error_code ec, std::size_t) {
                if (!ec) readMore(i);
            });
        });
    }
    io.run_for(10s);
    int answered = 0;
    for (const auto& g : got) answered += g.rfind("HTTP/1.1 200", 0) == 0;
    EXPECT_EQ(answered, kClients);
}

// Slow clients take neither the server's time nor its threads: the page's poll and a newer copy's
// hand-over are answered while 200 of them are connected.
TEST(Server, SlowClientsDoNotStarveOthers) {
    ServedApp s;
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < 200; ++i) {
        slow.push_back(std::make_unique<RawClient>(s.port));
        ASSERT_TRUE(slow.back()->connected()) << i;
        slow.back()->send("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:47321\r\n");
    }
    auto start = Clock::now();
    auto cli = s.client();
    cli.set_connection_timeout(3s);
    cli.set_read_timeout(3s);
    auto state = cli.Get("/api/state");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, 200);
    auto quit = cli.Post("/api/quit", httplib::Headers{{"X-PL", "1"}}, "{}", "application/json");
    ASSERT_TRUE(quit);
    EXPECT_EQ(quit->status, 200);
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_TRUE(s.ctx.waitFor(3s));
}

// The time for a request's headers runs from its start: a trickle of header lines does not extend it.
TEST(Server, HeaderDeadlineIsAbsolute) {
    ServedApp s(std::chrono::seconds(1));
    RawClient cli(s.port);
    auto start = Clock::now();
    cli.send("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:47321\r\n");
    bool closed = false;
    while (!closed && Clock::now() - start < 6s) {
        cli.send("X-A: 1\r\n");
        closed = cli.closedWithin(250ms);
    }
    EXPECT_TRUE(closed);
    EXPECT_LT(Clock::now() - start, 4s);
    EXPECT_EQ(cli.pending().find("200 OK"), std::string::npos) << cli.pending();
}

// Cancelling the serving context and then the application's (both stop the server) closes the
// listener and every open connection at once.
TEST(Server, StoppingTwiceClosesEverythingAtOnce) {
    ServedApp s;
    RawClient idle(s.port), partial(s.port);
    idle.send(request("GET", "/api/state"));
    ASSERT_TRUE(idle.answer());
    partial.send("GET /api/state HTTP/1.1\r\n");
    std::this_thread::sleep_for(100ms);
    auto start = Clock::now();
    s.serveCtx.cancel();
    s.ctx.cancel();
    EXPECT_TRUE(idle.closedWithin(2s));
    EXPECT_TRUE(partial.closedWithin(2s));
    for (int i = 0; i < 100 && !s.served; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(s.served);
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_FALSE(RawClient(s.port).connected());
}
