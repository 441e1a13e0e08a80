#include <windows.h>
#include <winhttp.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/http.hpp"
#include "platform/win_util.hpp"

namespace pelorin::platform {
namespace {

// WinHTTP is loaded by absolute path from the system folder, so that no DLL beside the program
// is loaded in its place; it stays loaded for the life of the process.
struct WinHttp {
#define PL_WINHTTP(name) decltype(&::name) name = nullptr;
    PL_WINHTTP(WinHttpCrackUrl)
    PL_WINHTTP(WinHttpOpen)
    PL_WINHTTP(WinHttpSetTimeouts)
    PL_WINHTTP(WinHttpConnect)
    PL_WINHTTP(WinHttpOpenRequest)
    PL_WINHTTP(WinHttpSendRequest)
    PL_WINHTTP(WinHttpReceiveResponse)
    PL_WINHTTP(WinHttpQueryHeaders)
    PL_WINHTTP(WinHttpReadData)
    PL_WINHTTP(WinHttpWriteData)
    PL_WINHTTP(WinHttpSetOption)
    PL_WINHTTP(WinHttpCloseHandle)
#undef PL_WINHTTP
    HMODULE module = nullptr;
    bool ok = false;
};

const WinHttp& winhttp() {
    static const WinHttp api = [] {
        WinHttp a;
        a.module = win::loadSystemLibrary(L"winhttp.dll");
        if (!a.module) return a;
        bool all = true;
        auto get = [&](auto& fn, const char* name) { all = win::getProc(a.module, fn, name) && all; };
        get(a.WinHttpCrackUrl, "WinHttpCrackUrl");
        get(a.WinHttpOpen, "WinHttpOpen");
        get(a.WinHttpSetTimeouts, "WinHttpSetTimeouts");
        get(a.WinHttpConnect, "WinHttpConnect");
        get(a.WinHttpOpenRequest, "WinHttpOpenRequest");
        get(a.WinHttpSendRequest, "WinHttpSendRequest");
        get(a.WinHttpReceiveResponse, "WinHttpReceiveResponse");
        get(a.WinHttpQueryHeaders, "WinHttpQueryHeaders");
        get(a.WinHttpReadData, "WinHttpReadData");
        get(a.WinHttpWriteData, "WinHttpWriteData");
        get(a.WinHttpSetOption, "WinHttpSetOption");
        get(a.WinHttpCloseHandle, "WinHttpCloseHandle");
        a.ok = all;
        return a;
    }();
    return api;
}

// Closes a WinHTTP handle once; closing it from the cancelling thread aborts a blocked call.
class Handle {
public:
    explicit Handle(HINTERNET h = nullptr) : h_(h) {}
    ~Handle() { close(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    void reset(HINTERNET h) {
        close();
        std::lock_guard lock(mu_);
        h_ = h;
    }
    HINTERNET get() {
        std::lock_guard lock(mu_);
        return h_;
    }
    void close() {
        std::lock_guard lock(mu_);
        if (h_) winhttp().WinHttpCloseHandle(h_);
        h_ = nullptr;
    }

private:
    std::mutex mu_;
    HINTERNET h_;
};

base::Error winError(const std::string& url, const char* step) {
    DWORD code = GetLastError();
    HMODULE mod = winhttp().module;
    wchar_t* buf = nullptr;
    DWORD n = 0;
    if (mod) {
        n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
                           mod, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    }
    std::string text;
    if (n && buf) {
        std::wstring w(buf, n);
        while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L' ')) w.pop_back();
        text = win::narrow(w);
    } else {
        switch (code) {
            case ERROR_WINHTTP_NAME_NOT_RESOLVED:
                text = "the server name could not be resolved";
                break;
            case ERROR_WINHTTP_CANNOT_CONNECT:
                text = "the connection to the server failed";
                break;
            case ERROR_WINHTTP_TIMEOUT:
                text = "the server did not answer in time";
                break;
            case ERROR_WINHTTP_CONNECTION_ERROR:
                text = "the connection was reset";
                break;
            case ERROR_WINHTTP_SECURE_FAILURE:
                text = "the server's certificate is not valid";
                break;
            default:
                text = win::errorText(code);
        }
    }
    if (buf) LocalFree(buf);
    return base::fail(url + ": " + step + ": " + text);
}

int ms(std::chrono::milliseconds d) { return static_cast<int>(std::min<long long>(d.count(), 0x7fffffff)); }

// Opens a WinHTTP session with the system's proxy settings (automatic where the system allows it);
// loopback addresses go direct.
HINTERNET openSession(const std::wstring& agent, bool loopback) {
    if (loopback)
        return winhttp().WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                     WINHTTP_NO_PROXY_BYPASS, 0);
    HINTERNET s = winhttp().WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                        WINHTTP_NO_PROXY_BYPASS, 0);
    if (!s)
        s = winhttp().WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, 0);
    return s;
}

// Closes the request's handles when the time limit passes before done() is called.
class Deadline {
public:
    Deadline(std::chrono::milliseconds limit, std::function<void()> expire) {
        if (limit.count() <= 0) return;
        auto until = std::chrono::steady_clock::now() + limit;
        thread_ = std::thread([this, until, expire = std::move(expire)] {
            std::unique_lock lock(mu_);
            if (cv_.wait_until(lock, until, [this] { return finished_; })) return;
            expired_ = true;
            lock.unlock();
            expire();
        });
    }
    ~Deadline() { done(); }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    void done() {
        {
            std::lock_guard lock(mu_);
            finished_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    bool expired() {
        std::lock_guard lock(mu_);
        return expired_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool finished_ = false, expired_ = false;
    std::thread thread_;
};

// What WinHTTP connects to for a URL.
struct Target {
    INTERNET_SCHEME scheme{};
    std::wstring host;
    INTERNET_PORT port = 0;
    std::wstring path;  // with the query; "/" when empty

    DWORD flags() const { return scheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0; }
};

base::Result<Target> crackUrl(const std::string& url) {
    std::wstring wurl = win::wide(url);
    URL_COMPONENTS uc{};
    uc.dwStructSize = sizeof uc;
    uc.dwSchemeLength = uc.dwHostNameLength = uc.dwUrlPathLength = uc.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!winhttp().WinHttpCrackUrl(wurl.c_str(), 0, 0, &uc)) return base::fail(url + ": not a URL");
    Target t;
    t.scheme = uc.nScheme;
    t.host.assign(uc.lpszHostName, uc.dwHostNameLength);
    t.port = uc.nPort;
    t.path = std::wstring(uc.lpszUrlPath, uc.dwUrlPathLength) + std::wstring(uc.lpszExtraInfo, uc.dwExtraInfoLength);
    if (t.path.empty()) t.path = L"/";
    return t;
}

// The request's headers as WinHTTP takes them: the User-Agent apart, the others as CRLF lines.
struct Headers {
    std::wstring agent = L"Pelorin";
    std::wstring extra;

    const wchar_t* lines() const { return extra.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : extra.c_str(); }
    DWORD linesLength() const { return extra.empty() ? 0 : static_cast<DWORD>(-1L); }
};

Headers requestHeaders(const std::vector<std::pair<std::string, std::string>>& headers) {
    Headers h;
    for (const auto& [k, v] : headers) {
        if (_stricmp(k.c_str(), "User-Agent") == 0) {
            h.agent = win::wide(v);
        } else {
            h.extra += win::wide(k) + L": " + win::wide(v) + L"\r\n";
        }
    }
    return h;
}

}  // namespace

base::Result<HttpHead> httpGet(const base::Context& ctx, const std::string& url, const HttpOptions& opts,
                               const HttpHeadHandler& onHead, const HttpBodyHandler& onBody) {
    if (!winhttp().ok) return base::fail(url + ": WinHTTP is not available");
    if (!httpAllowed(url)) return httpRefused(url);
    auto target = crackUrl(url);
    if (!target) return target.error();
    if (target->scheme != INTERNET_SCHEME_HTTP && target->scheme != INTERNET_SCHEME_HTTPS)
        return base::fail(url + ": not an HTTP address");
    const Headers headers = requestHeaders(opts.headers);

    Handle session(winhttp().WinHttpOpen(headers.agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                         WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session.get())
        session.reset(winhttp().WinHttpOpen(headers.agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                            WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session.get()) return winError(url, "open");
    winhttp().WinHttpSetTimeouts(session.get(), ms(opts.connectTimeout), ms(opts.connectTimeout), ms(opts.readTimeout),
                                 ms(opts.readTimeout));
    Handle connection(winhttp().WinHttpConnect(session.get(), target->host.c_str(), target->port, 0));
    if (!connection.get()) return winError(url, "connect");
    Handle request(winhttp().WinHttpOpenRequest(connection.get(), L"GET", target->path.c_str(), nullptr,
                                                WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, target->flags()));
    if (!request.get()) return winError(url, "request");

    // Cancelling closes the handles, which ends a blocked send, receive or read at once.
    base::OnCancel onCancel(ctx.token(), std::function<void()>([&] {
                                request.close();
                                connection.close();
                            }));
    auto cancelled = [&] { return base::fail(url + ": cancelled"); };

    if (!winhttp().WinHttpSendRequest(request.get(), headers.lines(), headers.linesLength(), WINHTTP_NO_REQUEST_DATA, 0,
                                      0, 0)) {
        if (ctx.cancelled()) return cancelled();
        return winError(url, "send");
    }
    if (!winhttp().WinHttpReceiveResponse(request.get(), nullptr)) {
        if (ctx.cancelled()) return cancelled();
        return winError(url, "receive");
    }
    if (ctx.cancelled()) return cancelled();

    HttpHead head;
    DWORD status = 0, size = sizeof status;
    if (!winhttp().WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                       WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
        return winError(url, "status");
    head.status = static_cast<int>(status);
    wchar_t lenText[32] = {};
    size = sizeof lenText;
    if (winhttp().WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX,
                                      lenText, &size, WINHTTP_NO_HEADER_INDEX)) {
        wchar_t* end = nullptr;
        long long n = wcstoll(lenText, &end, 10);
        if (end != lenText && n >= 0) head.contentLength = n;
    }
    if (!onHead(head)) return head;

    std::vector<char> buf(1 << 18);
    for (;;) {
        DWORD got = 0;
        if (!winhttp().WinHttpReadData(request.get(), buf.data(), static_cast<DWORD>(buf.size()), &got)) {
            if (ctx.cancelled()) return cancelled();
            return winError(url, "read");
        }
        if (ctx.cancelled()) return cancelled();
        if (got == 0) break;
        if (!onBody(std::string_view(buf.data(), got))) return base::fail(url + ": transfer stopped");
    }
    return head;
}

}  // namespace pelorin::platform

namespace pelorin::platform {
namespace {

// The request body: `body`, or bodyLength bytes of bodyFile from bodyOffset.
class Body {
public:
    base::Status open(const HttpRequest& req) {
        req_ = &req;
        mem_ = req.body;
        length_ = static_cast<std::int64_t>(req.body.size());
        if (req.bodyFile.empty()) return {};
        file_.open(req.bodyFile, std::ios::binary);
        if (!file_) return base::fail(req.bodyFile.string() + ": cannot open the file");
        file_.seekg(req.bodyOffset);
        if (!file_) return base::fail(req.bodyFile.string() + ": cannot seek in the file");
        length_ = req.bodyLength;
        return {};
    }
    std::int64_t length() const { return length_; }
    // The next `want` bytes: in memory, or read from the file into buf.
    base::Result<const char*> next(std::vector<char>& buf, std::size_t want) {
        if (!file_.is_open()) {
            const char* data = mem_.data();
            mem_.remove_prefix(want);
            return data;
        }
        file_.read(buf.data(), static_cast<std::streamsize>(want));
        if (file_.gcount() != static_cast<std::streamsize>(want))
            return base::fail(req_->bodyFile.string() + ": the file ended before the body was sent");
        return buf.data();
    }

private:
    const HttpRequest* req_ = nullptr;
    std::ifstream file_;
    std::string_view mem_;
    std::int64_t length_ = 0;
};

// One httpRequest's handles and its steps on them.
struct Exchange {
    Exchange(const base::Context& ctx, const std::string& url) : ctx(ctx), url(url) {}

    const base::Context& ctx;
    const std::string& url;
    Handle session, connection, request;
    Deadline* deadline = nullptr;  // set once the exchange is open

    // Opens the session, the connection and the request.
    base::Status open(const HttpRequest& req, const Target& t, const std::wstring& agent) {
        session.reset(openSession(agent, isLoopbackHttp(url)));
        if (!session.get()) return winError(url, "open");
        int limit = req.timeout.count() > 0 ? ms(req.timeout) : 0;
        winhttp().WinHttpSetTimeouts(session.get(), ms(req.connectTimeout), ms(req.connectTimeout), limit, limit);
        connection.reset(winhttp().WinHttpConnect(session.get(), t.host.c_str(), t.port, 0));
        if (!connection.get()) return winError(url, "connect");
        std::wstring method = win::wide(req.method);
        request.reset(winhttp().WinHttpOpenRequest(connection.get(), method.c_str(), t.path.c_str(), nullptr,
                                                   WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, t.flags()));
        if (!request.get()) return winError(url, "request");
        // Redirects are the caller's to see (a resumable upload's 308 is not one); the session serves
        // one request, so its connection is not kept.
        DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_KEEP_ALIVE;
        winhttp().WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
        return {};
    }

    // Closing the handles ends a blocked send, receive or read at once.
    void close() {
        request.close();
        connection.close();
    }

    // Why a call failed: cancelled, out of time, or WinHTTP's error.
    base::Error stopped(const char* step) {
        if (ctx.cancelled()) return base::fail(url + ": cancelled");
        if (deadline->expired()) return base::fail(url + ": the request took longer than its time limit");
        return winError(url, step);
    }

    base::Status send(const Headers& headers, Body& body, std::vector<char>& buf) {
        if (!winhttp().WinHttpSendRequest(request.get(), headers.lines(), headers.linesLength(),
                                          WINHTTP_NO_REQUEST_DATA, 0, static_cast<DWORD>(body.length()), 0))
            return stopped("send");
        for (std::int64_t left = body.length(); left > 0;) {
            std::size_t want =
                static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(buf.size())));
            auto data = body.next(buf, want);
            if (!data) return data.error();
            DWORD wrote = 0;
            if (!winhttp().WinHttpWriteData(request.get(), *data, static_cast<DWORD>(want), &wrote))
                return stopped("send");
            left -= static_cast<std::int64_t>(want);
        }
        return {};
    }

    // Waits for the answer; its status and headers.
    base::Status readHead(HttpResponse& res) {
        if (!winhttp().WinHttpReceiveResponse(request.get(), nullptr)) return stopped("receive");
        if (ctx.cancelled()) return base::fail(url + ": cancelled");
        DWORD status = 0, size = sizeof status;
        if (!winhttp().WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
            return stopped("status");
        res.status = static_cast<int>(status);
        size = 0;
        winhttp().WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                                      WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
        if (size > 0) {
            std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
            DWORD bytes = static_cast<DWORD>(raw.size() * sizeof(wchar_t));
            if (winhttp().WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF,
                                              WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &bytes,
                                              WINHTTP_NO_HEADER_INDEX)) {
                raw.resize(bytes / sizeof(wchar_t));
                res.headers = parseHeaderLines(win::narrow(raw));
            }
        }
        return {};
    }

    // Reads the whole body, keeping its first maxBody bytes.
    base::Status readBody(std::vector<char>& buf, std::size_t maxBody, HttpResponse& res) {
        for (;;) {
            DWORD got = 0;
            if (!winhttp().WinHttpReadData(request.get(), buf.data(), static_cast<DWORD>(buf.size()), &got))
                return stopped("read");
            if (ctx.cancelled()) return base::fail(url + ": cancelled");
            if (got == 0) return {};
            std::size_t room = maxBody - std::min(maxBody, res.body.size());
            if (got > room) res.truncated = true;
            res.body.append(buf.data(), std::min<std::size_t>(got, room));
        }
    }
};

}  // namespace

base::Result<HttpResponse> httpRequest(const base::Context& ctx, const HttpRequest& req) {
    const std::string& url = req.url;
    if (!winhttp().ok) return base::fail(url + ": WinHTTP is not available");
    if (!httpAllowed(url)) return httpRefused(url);
    auto target = crackUrl(url);
    if (!target) return target.error();
    Body body;
    if (auto st = body.open(req); !st) return st.error();
    const Headers headers = requestHeaders(req.headers);

    Exchange x(ctx, url);
    if (auto st = x.open(req, *target, headers.agent); !st) return st.error();
    auto closeAll = [&x] { x.close(); };
    base::OnCancel onCancel(ctx.token(), std::function<void()>(closeAll));
    Deadline deadline(req.timeout, closeAll);
    x.deadline = &deadline;

    std::vector<char> buf(1 << 18);
    if (auto st = x.send(headers, body, buf); !st) return st.error();
    HttpResponse res;
    if (auto st = x.readHead(res); !st) return st.error();
    if (auto st = x.readBody(buf, req.maxBody, res); !st) return st.error();
    deadline.done();
    return res;
}

}  // namespace pelorin::platform
