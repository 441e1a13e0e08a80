#include <httplib.h>

#include <atomic>

#include "platform/http.hpp"

namespace pelorin::platform {

base::Result<HttpHead> httpGet(const base::Context& ctx, const std::string& url, const HttpOptions& opts,
                               const HttpHeadHandler& onHead, const HttpBodyHandler& onBody) {
    auto schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos) return base::fail(url + ": not a URL");
    std::string scheme = url.substr(0, schemeEnd);
    if (scheme != "http") return base::fail(url + ": only plain HTTP is supported in this build");
    auto pathStart = url.find('/', schemeEnd + 3);
    std::string origin = pathStart == std::string::npos ? url : url.substr(0, pathStart);
    std::string path = pathStart == std::string::npos ? "/" : url.substr(pathStart);

    httplib::Client cli(origin);
    if (!cli.is_valid()) return base::fail(url + ": not a URL");
    cli.set_follow_location(true);
    cli.set_connection_timeout(opts.connectTimeout);
    cli.set_read_timeout(opts.readTimeout);
    cli.set_write_timeout(opts.readTimeout);
    httplib::Headers headers;
    for (const auto& [k, v] : opts.headers) headers.emplace(k, v);

    std::atomic<bool> stoppedByCancel{false};
    base::OnCancel onCancel(ctx.token(), std::function<void()>([&] {
                                stoppedByCancel = true;
                                cli.stop();
                            }));
    HttpHead head;
    bool readBody = true, bodyStopped = false;
    auto res = cli.Get(
        path, headers,
        [&](const httplib::Response& r) {
            head.status = r.status;
            if (r.has_header("Content-Length")) {
                try {
                    head.contentLength = std::stoll(r.get_header_value("Content-Length"));
                } catch (...) {
                    head.contentLength = -1;
                }
            }
            readBody = onHead(head);
            return readBody && !ctx.cancelled();
        },
        [&](const char* data, std::size_t len) {
            if (ctx.cancelled()) return false;
            if (!onBody(std::string_view(data, len))) {
                bodyStopped = true;
                return false;
            }
            return true;
        });
    if (ctx.cancelled() || stoppedByCancel) return base::fail(url + ": cancelled");
    if (bodyStopped) return base::fail(url + ": transfer stopped");
    if (!readBody && head.status != 0) return head;
    if (!res) return base::fail(url + ": " + httplib::to_string(res.error()));
    return head;
}

}  // namespace pelorin::platform
