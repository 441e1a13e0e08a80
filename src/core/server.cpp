#include "core/server.hpp"

#include <httplib.h>

#include <future>
#include <thread>

#include "core/app.hpp"
#include "core/json.hpp"
#include "core/version.hpp"
#include "i18n/i18n.hpp"
#include "platform/net.hpp"

namespace pelorin::core {

// Built-in files.
std::span<const unsigned char> pageFile();
std::span<const unsigned char> iconFile();

namespace {

constexpr std::size_t kMaxBody = 1 << 20;
constexpr const char* kJSONType = "application/json; charset=utf-8";
constexpr const char* kHTMLType = "text/html; charset=utf-8";
constexpr const char* kTextType = "text/plain; charset=utf-8";

void writeJSON(httplib::Response& res, const nlohmann::ordered_json& value) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(jsonBody(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)), kJSONType);
}

void plain(httplib::Response& res, int status, const std::string& text) {
    res.status = status;
    res.set_content(text + "\n", kTextType);
}

std::string dir() { return i18n::RTL() ? "rtl" : "ltr"; }

void replaceFirst(std::string& s, std::string_view what, const std::string& with) {
    auto at = s.find(what);
    if (at != std::string::npos) s.replace(at, what.size(), with);
}

}  // namespace

base::Result<Listener> listenOn(const std::string& host, int port) {
    auto svr = std::make_shared<httplib::Server>();
    svr->set_socket_options([](socket_t s) { platform::exclusiveAddress(static_cast<std::uintptr_t>(s)); });
    int bound = port;
    if (port == 0) {
        bound = svr->bind_to_any_port(host);
        if (bound < 0) return base::fail("listen tcp " + host + ":0: cannot bind");
    } else if (!svr->bind_to_port(host, port)) {
        return base::fail("listen tcp " + host + ":" + std::to_string(port) + ": address already in use");
    }
    Listener l;
    l.server = std::move(svr);
    l.port = bound;
    return l;
}

bool hostAllowed(std::string_view host) {
    return host == "127.0.0.1:47321" || host.substr(0, 15) == "localhost:47321";
}

std::string jsonBody(const std::string& dumped) { return escapeHTML(dumped) + "\n"; }

std::string pageHTML() {
    auto f = pageFile();
    std::string page(reinterpret_cast<const char*>(f.data()), f.size());
    replaceFirst(page, "/*__STRINGS__*/{}", escapeHTML(i18n::tableJSON()));
    replaceFirst(page, "<html lang=\"ja\">", "<html lang=\"" + i18n::Lang() + "\" dir=\"" + dir() + "\">");
    return page;
}

std::string htmlEscape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '\'': out += "&#39;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&#34;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string oauthPage(bool ok, const std::string& message) {
    std::string colour = ok ? "#3ecf8e" : "#ff6b6b";
    return "<!DOCTYPE html>\n<html lang=\"" + i18n::Lang() + "\" dir=\"" + dir() +
           "\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
           "<title>Pelorin</title>\n<link rel=\"icon\" href=\"/icon.png\">\n</head>\n"
           "<body style=\"margin:0;background:#0c0e13;color:#eceef3;font-family:system-ui, 'Yu Gothic UI', "
           "'Malgun Gothic', 'Segoe UI', 'Leelawadee UI', Tahoma, sans-serif;display:flex;align-items:center;"
           "justify-content:center;min-height:90vh\">\n"
           "<div style=\"max-width:420px;text-align:center\">\n<p style=\"font-size:20px;color:" +
           colour + "\">" + htmlEscape(message) + "</p>\n<p><a href=\"/\" style=\"color:#f4bd4f\">" +
           htmlEscape(i18n::T("oauth.back")) + "</a></p>\n</div>\n</body>\n</html>\n";
}

base::Status App::Serve(base::Context serveCtx, Listener listener, std::function<void()> cancel) {
    auto svr = listener.server;
    if (!svr) return base::fail("no listener");
    svr->set_read_timeout(listener.readTimeout);
    svr->set_payload_max_length(kMaxBody);
    svr->set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        if (hostAllowed(req.get_header_value("Host"))) return httplib::Server::HandlerResponse::Unhandled;
        plain(res, 403, "forbidden");
        return httplib::Server::HandlerResponse::Handled;
    });
    // Errors httplib answers itself (a body over the limit, a malformed request) get a text too.
    svr->set_error_handler(httplib::Server::HandlerWithResponse(
        [](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        std::string text = res.status == 413 ? "request body too large (limit 1 MiB)" : httplib::detail::status_message(res.status);
        plain(res, res.status, text);
        return httplib::Server::HandlerResponse::Handled;
    }));

    // An action route: POST with "X-PL: 1"; a failed action answers 400 {"error": text}.
    auto postOnly = [](const httplib::Request& req, httplib::Response& res, auto&& action) {
        if (req.method != "POST" || req.get_header_value("X-PL") != "1") return plain(res, 403, "forbidden");
        base::Status st = action();
        if (!st) {
            res.status = 400;
            writeJSON(res, {{"error", st.error().message}});
        }
    };
    const nlohmann::ordered_json ok = {{"ok", true}};
    auto quitDelay = listener.quitDelay;

    auto route = [this, postOnly, ok, cancel, quitDelay](const httplib::Request& req, httplib::Response& res) {
        const std::string& p = req.path;
        if (p == "/api/state") {
            writeJSON(res, Snapshot());
        } else if (p == "/icon.png") {
            auto f = iconFile();
            res.set_header("Cache-Control", "max-age=86400");
            res.set_content(std::string(reinterpret_cast<const char*>(f.data()), f.size()), "image/png");
        } else if (p == "/api/config") {
            postOnly(req, res, [&]() -> base::Status {
                core::Config next;
                if (auto st = decodeConfig(req.body, next); !st) return st;
                if (auto st = SetConfig(next); !st) return st;
                writeJSON(res, ok);
                return {};
            });
        } else if (p == "/api/preview") {
            postOnly(req, res, [&]() -> base::Status {
                std::vector<std::uint8_t> jpeg;
                {
                    std::lock_guard lock(mu);
                    jpeg = preview;
                }
                res.set_header("Cache-Control", "no-store");
                if (jpeg.empty()) {
                    res.status = 204;
                } else {
                    res.set_content(std::string(jpeg.begin(), jpeg.end()), "image/jpeg");
                }
                return {};
            });
        } else if (p == "/api/ffmpeg") {
            postOnly(req, res, [&]() -> base::Status {
                DownloadFFmpeg();
                writeJSON(res, ok);
                return {};
            });
        } else if (p == "/api/login") {
            postOnly(req, res, [&]() -> base::Status {
                auto c = Config();
                if (c.SiteURL.empty()) return i18n::Errorf("site.notFromSite");
                return i18n::Errorf("site.noClient");
            });
        } else if (p == "/api/logout") {
            postOnly(req, res, [&]() -> base::Status {
                logf("%s", i18n::T("log.signedOut"));
                writeJSON(res, ok);
                return {};
            });
        } else if (p == "/api/retry") {
            postOnly(req, res, [&]() -> base::Status {
                writeJSON(res, ok);
                return {};
            });
        } else if (p == "/api/devices") {
            postOnly(req, res, [&]() -> base::Status {
                bool ready;
                {
                    std::lock_guard lock(mu);
                    ready = tools != nullptr;
                }
                if (!ready) {
                    writeJSON(res, {{"ready", false}});
                } else {
                    writeJSON(res, {{"ready", true},
                                    {"video", nlohmann::json::array()},
                                    {"audio", nlohmann::json::array()}});
                }
                return {};
            });
        } else if (p == "/api/elevate") {
            postOnly(req, res, [&]() -> base::Status {
                return i18n::Errorf("log.adminFailed", "not available in this build");
            });
        } else if (p == "/api/quit") {
            postOnly(req, res, [&]() -> base::Status {
                writeJSON(res, ok);
                std::thread([cancel, quitDelay] {
                    std::this_thread::sleep_for(quitDelay);
                    cancel();
                }).detach();
                return {};
            });
        } else if (p == "/oauth/callback") {
            std::string error = req.get_param_value("error");
            bool success = false;
            std::string message;
            if (!error.empty()) {
                message = i18n::T("oauth.cancel", error);
            } else {
                // No sign-in was started from this copy, so the answer cannot be matched to one.
                message = i18n::T("drive.stateMismatch");
            }
            res.set_content(oauthPage(success, message), kHTMLType);
        } else if (p == "/") {
            res.set_header("Cache-Control", "no-store");
            res.set_content(pageHTML(), kHTMLType);
        } else {
            plain(res, 404, "404 page not found");
        }
    };
    for (auto reg : {&httplib::Server::Get, &httplib::Server::Post, &httplib::Server::Put, &httplib::Server::Delete,
                     &httplib::Server::Options, &httplib::Server::Patch}) {
        (svr.get()->*reg)(R"(.*)", route);
    }

    // Closes the listener at once on cancel; running requests are not waited for.
    auto finished = std::make_shared<std::promise<bool>>();
    auto done = finished->get_future();
    std::thread serveThread([svr, finished] { finished->set_value(svr->listen_after_bind()); });
    // stop() only takes effect once the server runs.
    while (!svr->is_running() && done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    }
    base::OnCancel onCancel(serveCtx.token(), [svr] { svr->stop(); });
    base::OnCancel onAppCancel(ctx.token(), [svr] { svr->stop(); });
    for (;;) {
        if (done.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready) break;
        if (serveCtx.cancelled() || ctx.cancelled()) {
            // Requests still running (an idle keep-alive, a slow client) are cut off with the process.
            if (done.wait_for(std::chrono::milliseconds(500)) != std::future_status::ready) {
                serveThread.detach();
                return base::fail("http: Server closed");
            }
            break;
        }
    }
    serveThread.join();
    if (!done.get() && !serveCtx.cancelled() && !ctx.cancelled()) return base::fail("http: the server stopped");
    return base::fail("http: Server closed");
}

}  // namespace pelorin::core
