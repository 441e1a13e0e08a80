#pragma once
// The HTTP(S) client: WinHTTP on Windows, libcurl on Linux, with the system's certificate store and
// proxy settings and certificate checks always on. Plain HTTP is allowed only to the loopback address.
// - httpGet: downloads; redirects followed, a time limit per step (connect, each read) but none
//   overall, the body delivered in pieces.
// - httpRequest: any method with a body from memory or streamed from a range of a file, a time limit
//   for the whole request, redirects not followed, the answer's status, headers and (bounded) body.
// Both are cancelled through a context.
#include <chrono>
#include <cstdint>
#include <filesystem>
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

// One request of httpRequest.
struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    // The body: `body`, or when bodyFile is set, bodyLength bytes of that file from bodyOffset, read
    // in small pieces as they are sent.
    std::string body;
    std::filesystem::path bodyFile;
    std::int64_t bodyOffset = 0;
    std::int64_t bodyLength = 0;
    std::chrono::milliseconds connectTimeout{30000};
    std::chrono::milliseconds timeout{60000};  // the whole request, answer included; 0: none
    std::size_t maxBody = 1 << 20;             // answer bytes kept; the rest is read and dropped
};

struct HttpResponse {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // in order of arrival, as sent
    std::string body;                                          // at most maxBody bytes
    bool truncated = false;                                    // the body was longer than maxBody

    // The first header of that name (compared without regard to case), or empty.
    std::string header(std::string_view name) const;
    bool hasHeader(std::string_view name) const;
};

// Sends one request and reads its answer. Fails on transport errors (including a connection closed
// before the answer), the time limit, cancellation, an unreadable body file and an address that is
// neither HTTPS nor loopback HTTP. Any status is an answer, not a failure.
base::Result<HttpResponse> httpRequest(const base::Context& ctx, const HttpRequest& req);

// Parses the header lines of an answer head ("Name: value" per line; the status line and blank
// lines are skipped).
std::vector<std::pair<std::string, std::string>> parseHeaderLines(std::string_view head);

// Whether url is plain HTTP to this machine's loopback address.
bool isLoopbackHttp(std::string_view url);
// Whether the client may fetch url: HTTPS, or plain HTTP to the loopback address.
bool httpAllowed(std::string_view url);
// The error for a url that httpAllowed refuses.
base::Error httpRefused(const std::string& url);

}  // namespace pelorin::platform
