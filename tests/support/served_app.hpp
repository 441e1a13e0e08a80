#pragma once
// An App served on a free loopback port by the real HTTP server, for tests.
#include <httplib.h>

#include <thread>

#include "core/app.hpp"
#include "core/server.hpp"
#include "support/temp_dir.hpp"

namespace pelorin::test {

class ServedApp {
public:
    explicit ServedApp(std::chrono::milliseconds readTimeout = std::chrono::seconds(10)) {
        auto dirs = core::makeDirs(dir / "roam", dir / "local");
        app = core::App::New(ctx, *dirs, "", "");
        auto l = core::listenOn("127.0.0.1", 0);
        if (!l) throw std::runtime_error(l.error().message);
        l->readTimeout = readTimeout;
        port = l->port;
        serving = std::thread([this, l = std::move(*l)]() mutable {
            result = app->Serve(serveCtx, std::move(l), [c = ctx] { c.cancel(); });
            served = true;
        });
    }
    ~ServedApp() {
        serveCtx.cancel();
        ctx.cancel();
        serving.join();
    }

    // A client that names the program's own address in Host, as the browser does.
    httplib::Client client(const std::string& host = "127.0.0.1:47321") const {
        httplib::Client c("127.0.0.1", port);
        c.set_default_headers({{"Host", host}});
        // Some actions run ffmpeg, whose first start in a fresh wine profile can take many seconds.
        c.set_read_timeout(std::chrono::seconds(120));
        return c;
    }

    // A page action. A request that got no answer (a time-out, a closed connection) gives an answer
    // of status -1 whose body names the error, so that a test fails on it instead of crashing.
    httplib::Result post(const std::string& path, const std::string& body = "{}") const {
        auto r = client().Post(path, httplib::Headers{{"X-PL", "1"}}, body, "application/json");
        if (r) return r;
        auto none = std::make_unique<httplib::Response>();
        none->body = "no answer: " + httplib::to_string(r.error());
        return {std::move(none), r.error()};
    }

    TempDir dir;
    base::Context ctx;       // the application's context, cancelled by the quit route
    base::Context serveCtx;  // the context Serve is given (the entry passes the application's own)
    std::shared_ptr<core::App> app;
    int port = 0;
    std::thread serving;
    base::Status result;
    std::atomic<bool> served{false};
};

}  // namespace pelorin::test
