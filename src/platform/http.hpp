#pragma once
// An HTTP(S) client for downloads: GET with redirects followed, a time limit per step (connect,
// each read) but none overall, cancellation through a context, and the body delivered in pieces.
// HTTPS goes through WinHTTP on Windows; the Linux build speaks plain HTTP only.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/result.hpp"

namespace pelorin::platform {

struct HttpOptions {
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds connectTimeout{30000};
    std::chrono::milliseconds readTimeout{60000};  // for each read of the answer
};

struct HttpHead {
    int status = 0;
    std::int64_t contentLength = -1;  // -1: not announced
};

// Called once the final answer's head has arrived; false: the body is not read.
using HttpHeadHandler = std::function<bool(const HttpHead&)>;
// Called with each piece of the body; false stops the transfer (the call then fails).
using HttpBodyHandler = std::function<bool(std::string_view)>;

// GETs url. Fails on transport errors, cancellation and a body handler that returned false.
base::Result<HttpHead> httpGet(const base::Context& ctx, const std::string& url, const HttpOptions& opts,
                               const HttpHeadHandler& onHead, const HttpBodyHandler& onBody);

// GETs a small text: the status and, for status 200, the body (at most maxBytes, else an error).
base::Result<std::pair<int, std::string>> httpGetText(const base::Context& ctx, const std::string& url,
                                                      const HttpOptions& opts, std::size_t maxBytes = 1 << 20);

// Whether url is plain HTTP to this machine's loopback address.
bool isLoopbackHttp(std::string_view url);

}  // namespace pelorin::platform
