#include "platform/http.hpp"

#include "base/text.hpp"

namespace pelorin::platform {

namespace {
bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}
}  // namespace

std::string HttpResponse::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (sameName(k, name)) return v;
    return {};
}

bool HttpResponse::hasHeader(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (sameName(k, name)) return true;
    return false;
}

std::vector<std::pair<std::string, std::string>> parseHeaderLines(std::string_view head) {
    std::vector<std::pair<std::string, std::string>> out;
    for (std::string_view line : base::lines(head)) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.substr(0, 5) == "HTTP/") continue;
        auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) continue;
        out.emplace_back(std::string(base::trim(line.substr(0, colon))), std::string(base::trim(line.substr(colon + 1))));
    }
    return out;
}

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

bool httpAllowed(std::string_view url) { return url.substr(0, 8) == "https://" || isLoopbackHttp(url); }

base::Error httpRefused(const std::string& url) {
    return base::fail(base::ErrorKind::Refused, url + ": only HTTPS, or plain HTTP to this machine, is allowed");
}

}  // namespace pelorin::platform
