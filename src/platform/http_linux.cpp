#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>

#include "platform/http.hpp"

namespace pelorin::platform {
namespace {

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct FileClose {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;
using Slist = std::unique_ptr<curl_slist, SlistFree>;

// The common options of every transfer: protocols, certificate checks, signals, cancellation.
struct Transfer {
    const base::Context* ctx = nullptr;
    Easy easy{curl_easy_init()};
    Slist headers;

    static int onProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        return static_cast<Transfer*>(p)->ctx->cancelled() ? 1 : 0;
    }

    bool setup(const std::string& url, const std::vector<std::pair<std::string, std::string>>& hdrs,
               std::chrono::milliseconds connectTimeout) {
        if (!easy) return false;
        CURL* c = easy.get();
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        // Loopback HTTP is the only plain HTTP allowed; an HTTPS answer never redirects to plain HTTP.
        bool loopback = isLoopbackHttp(url);
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, loopback ? "http,https" : "https");
        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, loopback ? "http,https" : "https");
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeout.count()));
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
        curl_easy_setopt(c, CURLOPT_USERAGENT, "Pelorin");
        curl_slist* list = nullptr;
        // No "Expect: 100-continue" round trip before a body.
        list = curl_slist_append(list, "Expect:");
        for (const auto& [k, v] : hdrs) {
            std::string line = k + ": " + v;
            if (v.empty()) line = k + ";";  // curl's way of sending a header with an empty value
            list = curl_slist_append(list, line.c_str());
        }
        headers.reset(list);
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
        return true;
    }

    base::Error failure(const std::string& url, CURLcode code, const char* detail) const {
        if (ctx->cancelled() || code == CURLE_ABORTED_BY_CALLBACK) return base::fail(url + ": cancelled");
        std::string text = detail && *detail ? detail : curl_easy_strerror(code);
        return base::fail(url + ": " + text);
    }
};

}  // namespace

base::Result<HttpHead> httpGet(const base::Context& ctx, const std::string& url, const HttpOptions& opts,
                               const HttpHeadHandler& onHead, const HttpBodyHandler& onBody) {
    if (url.find("://") == std::string::npos) return base::fail(url + ": not a URL");
    if (!httpAllowed(url)) return httpRefused(url);
    globalInit();
    Transfer t;
    t.ctx = &ctx;
    if (!t.setup(url, opts.headers, opts.connectTimeout)) return base::fail(url + ": the HTTP client is not available");
    CURL* c = t.easy.get();
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    // The read time limit: a transfer that receives nothing for that long fails.
    long readSeconds = std::max<long>(1, static_cast<long>((opts.readTimeout.count() + 999) / 1000));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, readSeconds);

    struct State {
        CURL* c;
        const HttpHeadHandler* onHead;
        const HttpBodyHandler* onBody;
        HttpHead head;
        bool headDone = false, readBody = true, bodyStopped = false;
    } st{c, &onHead, &onBody, {}, false, true, false};

    auto write = +[](char* data, size_t, size_t n, void* p) -> size_t {
        auto* s = static_cast<State*>(p);
        if (!s->headDone) {
            s->headDone = true;
            long code = 0;
            curl_easy_getinfo(s->c, CURLINFO_RESPONSE_CODE, &code);
            s->head.status = static_cast<int>(code);
            curl_off_t len = -1;
            if (curl_easy_getinfo(s->c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) == CURLE_OK && len >= 0)
                s->head.contentLength = len;
            s->readBody = (*s->onHead)(s->head);
            if (!s->readBody) return CURL_WRITEFUNC_ERROR;
        }
        if (!(*s->onBody)(std::string_view(data, n))) {
            s->bodyStopped = true;
            return CURL_WRITEFUNC_ERROR;
        }
        return n;
    };
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &st);
    char err[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, err);

    CURLcode rc = curl_easy_perform(c);
    if (ctx.cancelled()) return base::fail(url + ": cancelled");
    if (st.bodyStopped) return base::fail(url + ": transfer stopped");
    if (!st.readBody) return st.head;
    if (rc != CURLE_OK) return t.failure(url, rc, err);
    if (!st.headDone) {
        // An empty body: the head is complete all the same.
        long code = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
        st.head.status = static_cast<int>(code);
        st.head.contentLength = 0;
        if (!onHead(st.head)) return st.head;
    }
    return st.head;
}

base::Result<HttpResponse> httpRequest(const base::Context& ctx, const HttpRequest& req) {
    const std::string& url = req.url;
    if (url.find("://") == std::string::npos) return base::fail(url + ": not a URL");
    if (!httpAllowed(url)) return httpRefused(url);
    globalInit();

    std::unique_ptr<std::FILE, FileClose> file;
    if (!req.bodyFile.empty()) {
        file.reset(std::fopen(req.bodyFile.c_str(), "rb"));
        if (!file) return base::fail(req.bodyFile.string() + ": cannot open the file");
        if (fseeko(file.get(), req.bodyOffset, SEEK_SET) != 0)
            return base::fail(req.bodyFile.string() + ": cannot seek in the file");
    }

    Transfer t;
    t.ctx = &ctx;
    if (!t.setup(url, req.headers, req.connectTimeout)) return base::fail(url + ": the HTTP client is not available");
    CURL* c = t.easy.get();
    if (req.timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));

    struct Source {
        std::FILE* file = nullptr;
        std::string_view mem;
        std::int64_t left = 0;
        bool readError = false;
    } src;
    std::int64_t length = 0;
    if (file) {
        src.file = file.get();
        length = req.bodyLength;
    } else {
        src.mem = req.body;
        length = static_cast<std::int64_t>(req.body.size());
    }
    src.left = length;

    bool sendsBody = req.method != "GET" && req.method != "HEAD";
    if (req.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    if (sendsBody) {
        auto read = +[](char* buf, size_t, size_t n, void* p) -> size_t {
            auto* s = static_cast<Source*>(p);
            std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(n), s->left));
            if (want == 0) return 0;
            std::size_t got = 0;
            if (s->file) {
                got = std::fread(buf, 1, want, s->file);
                if (got == 0) {
                    s->readError = true;
                    return CURL_READFUNC_ABORT;
                }
            } else {
                std::copy_n(s->mem.data(), want, buf);
                s->mem.remove_prefix(want);
                got = want;
            }
            s->left -= static_cast<std::int64_t>(got);
            return got;
        };
        curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(length));
        curl_easy_setopt(c, CURLOPT_READFUNCTION, read);
        curl_easy_setopt(c, CURLOPT_READDATA, &src);
        curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024L);
    }
    if (req.method != "GET" && req.method != "PUT" && req.method != "HEAD")
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());

    HttpResponse res;
    std::size_t maxBody = req.maxBody;
    auto onHeader = +[](char* data, size_t, size_t n, void* p) -> size_t {
        auto* r = static_cast<HttpResponse*>(p);
        std::string_view line(data, n);
        // A new status line (after an interim answer) starts a new set of headers.
        if (line.substr(0, 5) == "HTTP/") r->headers.clear();
        auto parsed = parseHeaderLines(line);
        for (auto& h : parsed) r->headers.push_back(std::move(h));
        return n;
    };
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &res);
    struct Sink {
        HttpResponse* res;
        std::size_t max;
    } sink{&res, maxBody};
    auto write = +[](char* data, size_t, size_t n, void* p) -> size_t {
        auto* s = static_cast<Sink*>(p);
        std::size_t room = s->max - std::min(s->max, s->res->body.size());
        if (n > room) s->res->truncated = true;
        s->res->body.append(data, std::min(n, room));
        return n;
    };
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    char err[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, err);

    CURLcode rc = curl_easy_perform(c);
    if (ctx.cancelled()) return base::fail(url + ": cancelled");
    if (src.readError) return base::fail(req.bodyFile.string() + ": the file ended before the body was sent");
    if (rc != CURLE_OK) return t.failure(url, rc, err);
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    res.status = static_cast<int>(code);
    return res;
}

}  // namespace pelorin::platform
