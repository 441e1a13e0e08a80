#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/server.hpp"
#include "i18n/i18n.hpp"
#include "support/served_app.hpp"

using namespace pelorin;
using test::ServedApp;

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
    EXPECT_EQ(c.Source, "game");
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
    auto logs = s.app->Logs();
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.back().substr(9), "Signed out of Google");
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

TEST(Server, SlowHeadersAreCutOff) {
    ServedApp s(std::chrono::seconds(1));
    httplib::Error err;
    auto sock = httplib::detail::create_client_socket("127.0.0.1", "", s.port, AF_INET, false, nullptr, 2, 0, 10, 0, 5,
                                                      0, "", err);
    ASSERT_NE(sock, INVALID_SOCKET);
    std::string partial = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:47321\r\n";
    httplib::detail::send_socket(sock, partial.data(), partial.size(), 0);
    auto start = std::chrono::steady_clock::now();
    std::string answer;
    char buf[256];
    for (;;) {
        auto n = httplib::detail::read_socket(sock, buf, sizeof buf, 0);
        if (n <= 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
    }
    auto waited = std::chrono::steady_clock::now() - start;
    httplib::detail::close_socket(sock);
    // Disconnected after the time-out, never served.
    EXPECT_EQ(answer.find("200 OK"), std::string::npos) << answer;
    EXPECT_GE(waited, std::chrono::milliseconds(800));
    EXPECT_LT(waited, std::chrono::seconds(8));
}
