#include "platform/http.hpp"

namespace pelorin::platform {

base::Result<std::pair<int, std::string>> httpGetText(const base::Context& ctx, const std::string& url,
                                                      const HttpOptions& opts, std::size_t maxBytes) {
    std::string body;
    bool tooBig = false;
    int status = 0;
    auto r = httpGet(
        ctx, url, opts,
        [&](const HttpHead& h) {
            status = h.status;
            return h.status == 200;
        },
        [&](std::string_view piece) {
            if (body.size() + piece.size() > maxBytes) {
                tooBig = true;
                return false;
            }
            body.append(piece);
            return true;
        });
    if (tooBig) return base::fail(url + ": answer too large");
    if (!r) return r.error();
    return std::pair<int, std::string>(status, std::move(body));
}

bool isLoopbackHttp(std::string_view url) {
    constexpr std::string_view scheme = "http://";
    if (url.substr(0, scheme.size()) != scheme) return false;
    url.remove_prefix(scheme.size());
    std::string_view host = url.substr(0, url.find_first_of("/?#"));
    if (auto at = host.rfind('@'); at != std::string_view::npos) return false;
    if (host.substr(0, 6) == "[::1]:" || host == "[::1]") return true;
    host = host.substr(0, host.find(':'));
    return host == "localhost" || host == "127.0.0.1";
}

}  // namespace pelorin::platform
