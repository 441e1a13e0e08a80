#include "core/server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/base64.hpp"
#include "core/app.hpp"
#include "core/clip_files.hpp"
#include "core/json.hpp"
#include "core/references.hpp"
#include "detect/references.hpp"
#include "core/version.hpp"
#include "i18n/i18n.hpp"
#include "platform/admin.hpp"
#include "platform/net.hpp"
#include "platform/secret.hpp"

namespace pelorin::core {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// Built-in files.
std::span<const unsigned char> pageFile();

struct BoundSocket {
    asio::io_context io;
    tcp::acceptor acceptor{io};
};

namespace {

constexpr std::size_t kMaxBody = 1 << 20;
// Teaching frames arrive as pictures in the body: a few full-size screenshots in Base64.
constexpr std::string_view kTeachPath = "/api/references/teach";
constexpr std::size_t kMaxTeachBody = 32 << 20;

// The body limit of the route that a request target names.
std::size_t bodyLimitFor(std::string_view target) {
    return target.substr(0, target.find('?')) == kTeachPath ? kMaxTeachBody : kMaxBody;
}
constexpr std::size_t kHeaderBytes = 64 * 1024;  // request line and headers
constexpr std::size_t kHeaderFields = 100;
constexpr std::size_t kReadBuffer = 2 * kHeaderBytes;
constexpr int kBacklog = 1024;
constexpr int kMaxHandlers = 32;  // route handlers running at once; more wait their turn
constexpr auto kHandlerIdle = std::chrono::seconds(10);
// After a closing answer, what the client still sends is read and dropped for this long at most,
// so that the answer is not lost to a reset.
constexpr auto kLinger = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 8 << 20;
// How long Serve waits, once stopped, for handlers that are still running.
constexpr auto kHandlerGrace = std::chrono::milliseconds(250);
constexpr auto kCloseGrace = std::chrono::milliseconds(500);

constexpr std::size_t kFilePiece = 256 * 1024;  // a file body is read and written this much at a time

constexpr const char* kJSONType = "application/json; charset=utf-8";
constexpr const char* kHTMLType = "text/html; charset=utf-8";
constexpr const char* kTextType = "text/plain; charset=utf-8";

// One request as the routes see it.
struct Request {
    std::string method;  // the token as sent
    std::string path;    // percent-decoded
    std::string query;
    std::string host;
    std::string xpl;  // the first "X-PL" value
    std::string range;      // the "Range" header
    std::string fetchSite;  // the "Sec-Fetch-Site" header a browser sends: where the request comes from
    std::string body;
};

// An answer's body read from a file as it is sent, in pieces.
struct FileBody {
    std::shared_ptr<std::ifstream> in;  // positioned at the first byte to send
    std::uint64_t length = 0;
};

// One answer; written whole in a single write, or with a file body: its headers, then the file in pieces.
struct Answer {
    int status = 200;
    std::string type;
    std::string cacheControl;
    std::string body;
    std::string headers;  // further header lines, each ending in CRLF
    std::optional<FileBody> file;  // instead of body
    std::function<void()> afterWrite;  // runs once the answer has been sent (or could not be)
};

void writeJSON(Answer& a, const nlohmann::ordered_json& value) {
    a.cacheControl = "no-store";
    a.type = kJSONType;
    a.body = jsonBody(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Answer textAnswer(int status, const std::string& text) {
    Answer a;
    a.status = status;
    a.type = kTextType;
    a.body = text + "\n";
    return a;
}

// The answer as sent: status line, headers and (unless headOnly) the body. Refused and failed
// requests (status 400 and up) always close their connection.
std::string render(const Answer& a, bool keepAlive, bool headOnly) {
    std::string out = "HTTP/1.1 " + std::to_string(a.status) + " ";
    out += http::obsolete_reason(static_cast<http::status>(a.status));
    out += "\r\n";
    if (!a.type.empty()) out += "Content-Type: " + a.type + "\r\n";
    if (!a.cacheControl.empty()) out += "Cache-Control: " + a.cacheControl + "\r\n";
    out += a.headers;
    if (a.status != 204) out += "Content-Length: " + std::to_string(a.file ? a.file->length : a.body.size()) + "\r\n";
    if (!keepAlive) out += "Connection: close\r\n";
    out += "\r\n";
    if (!headOnly && a.status != 204) out += a.body;
    return out;
}

std::string dir() { return i18n::RTL() ? "rtl" : "ltr"; }

// Where the page's script and style tags take the answer's nonce.
constexpr std::string_view kNonceMark = "__NONCE__";

void replaceFirst(std::string& s, std::string_view what, const std::string& with) {
    auto at = s.find(what);
    if (at != std::string::npos) s.replace(at, what.size(), with);
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// %XX sequences as bytes (a malformed one stays as it is); "+" as a blank when asked.
std::string percentDecode(std::string_view s, bool plusIsBlank) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 && hexDigit(s[i + 2]) >= 0) {
            out += static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2]));
            i += 2;
        } else if (s[i] == '+' && plusIsBlank) {
            out += ' ';
        } else {
            out += s[i];
        }
    }
    return out;
}

// What a route's handler is given.
struct RouteCall {
    App& app;
    const Request& req;
    const std::function<void()>& cancel;
    std::chrono::milliseconds quitDelay;
};

// Fills the answer; a failed handler answers 400 {"error": text}.
using Handler = base::Status (*)(const RouteCall& call, Answer& out);

void writeOK(Answer& a) { writeJSON(a, {{"ok", true}}); }

base::Status serveState(const RouteCall& call, Answer& out) {
    writeJSON(out, call.app.Snapshot());
    return {};
}

base::Status serveIcon(const RouteCall&, Answer& out) {
    auto f = iconFile();
    out.type = "image/png";
    out.cacheControl = "max-age=86400";
    out.body.assign(reinterpret_cast<const char*>(f.data()), f.size());
    return {};
}

base::Status setConfig(const RouteCall& call, Answer& out) {
    core::Config next;
    if (auto st = decodeConfig(call.req.body, next); !st) return st;
    if (auto st = call.app.SetConfig(next); !st) return st;
    writeOK(out);
    return {};
}

base::Status servePreview(const RouteCall& call, Answer& out) {
    std::vector<std::uint8_t> jpeg = call.app.Preview();
    out.cacheControl = "no-store";
    if (jpeg.empty()) {
        out.status = 204;
    } else {
        out.type = "image/jpeg";
        out.body.assign(jpeg.begin(), jpeg.end());
    }
    return {};
}

base::Status downloadFFmpeg(const RouteCall& call, Answer& out) {
    call.app.DownloadFFmpeg();
    writeOK(out);
    return {};
}

base::Status signIn(const RouteCall& call, Answer& out) {
    auto url = call.app.SignInURL();
    if (!url) return url.error();
    writeJSON(out, {{"url", *url}});
    return {};
}

base::Status signOut(const RouteCall& call, Answer& out) {
    call.app.SignOut();
    call.app.logf("%s", i18n::T("log.signedOut"));
    writeOK(out);
    return {};
}

base::Status retryJob(const RouteCall& call, Answer& out) {
    call.app.Retry(queryValue(call.req.query, "id"));
    writeOK(out);
    return {};
}

base::Status startAtSignIn(const RouteCall& call, Answer& out) {
    const std::string on = queryValue(call.req.query, "on");
    if (on != "0" && on != "1") return base::fail("on must be 0 or 1");
    if (auto st = call.app.SetStartAtSignIn(on == "1"); !st) return st;
    writeOK(out);
    return {};
}

base::Status listDevices(const RouteCall& call, Answer& out) {
    auto devices = call.app.Devices(queryValue(call.req.query, "refresh") == "1");
    if (!devices) return devices.error();
    writeJSON(out, *devices);
    return {};
}

base::Status restartAsAdmin(const RouteCall& call, Answer& out) {
    base::Status st = call.app.RestartAsAdmin();
    if (!st && platform::isCancelled(st.error())) {
        writeJSON(out, {{"ok", false}, {"cancelled", true}});
        return {};
    }
    if (!st) return i18n::Errorf("log.adminFailed", st.error());
    writeOK(out);
    return {};
}

base::Status quit(const RouteCall& call, Answer& out) {
    writeOK(out);
    // The answer goes out first; the application stops a moment later.
    out.afterWrite = [cancel = call.cancel, quitDelay = call.quitDelay] {
        std::thread([cancel, quitDelay] {
            std::this_thread::sleep_for(quitDelay);
            cancel();
        }).detach();
    };
    return {};
}

base::Status finishSignIn(const RouteCall& call, Answer& out) {
    const Request& req = call.req;
    std::string error = queryValue(req.query, "error");
    std::string message;
    bool signedIn = false;
    if (!error.empty()) {
        message = i18n::T("oauth.cancel", error);
    } else if (auto st = call.app.FinishSignIn(queryValue(req.query, "code"), queryValue(req.query, "state")); !st) {
        message = st.error().message;
    } else {
        message = i18n::T("oauth.ok");
        signedIn = true;
    }
    out.type = kHTMLType;
    out.body = oauthPage(signedIn, message);
    return {};
}

base::Status useBuiltInReferences(const RouteCall& call, Answer& out) {
    if (auto st = call.app.UseBuiltInReferences(); !st) return st;
    writeOK(out);
    return {};
}

base::Status teachReferences(const RouteCall& call, Answer& out) {
    App& app = call.app;
    const std::filesystem::path strips = app.Dirs.Data / kUnreadNamesFolder;
    TeachRefused why;
    auto refused = [&out, &why](const base::Error& e) {
        out.status = 400;
        writeJSON(out, refusedJSON(e, why));
        return base::Status{};
    };
    auto request = decodeTeachRequest(call.req.body,
                                      {[&app](std::string_view id) { return app.OfferedFrame(id); },
                                       [&strips](std::string_view id) { return unreadNameFrame(strips, id); }},
                                      &why);
    if (!request) return refused(request.error());
    auto lesson = app.TeachReferences(request->shots, request->save, &why.teach);
    if (!lesson) return refused(lesson.error());
    writeJSON(out, lessonJSON(*lesson, request->save && lesson->ok()));
    return {};
}

base::Status cutTeachFrames(const RouteCall& call, Answer& out) {
    double seconds = 180;
    if (const std::string asked = queryValue(call.req.query, "seconds"); !asked.empty()) {
        char* end = nullptr;
        seconds = std::strtod(asked.c_str(), &end);
        if (*end != '\0' || !(seconds > 0)) return base::fail(base::ErrorKind::Refused, "\"seconds\" must be a positive number");
    }
    auto frames = call.app.CutTeachFrames(seconds);
    if (!frames) return frames.error();
    writeJSON(out, *frames);
    return {};
}

base::Status serveTeachFrame(const RouteCall& call, Answer& out) {
    auto jpeg = call.app.OfferedFrameSmall(queryValue(call.req.query, "id"));
    if (!jpeg) return jpeg.error();
    out.type = "image/jpeg";
    out.cacheControl = "no-store";
    out.body = std::move(*jpeg);
    return {};
}

// The name strips kept because they read as no one, newest first.
base::Status listUnreadNames(const RouteCall& call, Answer& out) {
    auto names = nlohmann::ordered_json::array();
    for (const UnreadName& n : unreadNames(call.app.Dirs.Data / kUnreadNamesFolder))
        names.push_back({{"id", n.id}, {"side", n.left ? "left" : "right"}});
    auto characters = nlohmann::ordered_json::array();
    for (std::string_view name : detect::characterNames()) characters.push_back(name);
    writeJSON(out, {{"names", names}, {"characters", characters}});
    return {};
}

base::Status serveUnreadName(const RouteCall& call, Answer& out) {
    auto png = unreadNamePNG(call.app.Dirs.Data / kUnreadNamesFolder, queryValue(call.req.query, "id"));
    if (!png) return png.error();
    out.type = "image/png";
    out.cacheControl = "no-store";
    out.body = std::move(*png);
    return {};
}

base::Status serveThumb(const RouteCall& call, Answer& out) {
    std::vector<std::uint8_t> jpeg = call.app.Thumbnail(queryValue(call.req.query, "id"));
    if (jpeg.empty()) {
        out = textAnswer(404, "no thumbnail");
        return {};
    }
    out.type = "image/jpeg";
    // A match's thumbnail never changes.
    out.cacheControl = "private, max-age=86400";
    out.body.assign(jpeg.begin(), jpeg.end());
    return {};
}

// Where the clip route's file names start.
constexpr std::string_view kClipsPath = "/clips/";
// The most of a clip one answer holds; the player asks for the rest as it needs it.
constexpr std::uint64_t kClipPart = 4 << 20;

// A match video of the clips folder, whole or the byte range asked for.
base::Status serveClip(const RouteCall& call, Answer& out) {
    const std::string name = call.req.path.substr(kClipsPath.size());
    auto path = clipFile(clipsFolder(call.app.Dirs), name);
    std::error_code ec;
    const std::uint64_t size = path ? std::filesystem::file_size(*path, ec) : 0;
    auto in = path && !ec ? std::make_shared<std::ifstream>(*path, std::ios::binary) : nullptr;
    if (!in || !*in) {
        out = textAnswer(404, "404 page not found");
        return {};
    }
    const RangeAsk ask = rangeAsked(call.req.range, size, kClipPart);
    out.type = "video/mp4";
    out.cacheControl = "no-cache";
    out.headers = "Accept-Ranges: bytes\r\n";
    if (ask.kind == RangeAsk::Unsatisfiable) {
        out.status = 416;
        out.type = kTextType;
        out.headers += "Content-Range: bytes */" + std::to_string(size) + "\r\n";
        return {};
    }
    ByteSpan span{0, size};
    if (ask.kind == RangeAsk::Part) {
        span = ask.span;
        out.status = 206;
        out.headers += "Content-Range: bytes " + std::to_string(span.first) + "-" +
                       std::to_string(span.first + span.length - 1) + "/" + std::to_string(size) + "\r\n";
    }
    in->seekg(static_cast<std::streamoff>(span.first));
    out.file = FileBody{std::move(in), span.length};
    return {};
}

// Opens the clips folder in the system's file manager.
base::Status showClipsFolder(const RouteCall& call, Answer& out) {
    call.app.ShowClipsFolder();
    writeOK(out);
    return {};
}

base::Status servePage(const RouteCall&, Answer& out) {
    out.type = kHTMLType;
    out.cacheControl = "no-store";
    // The page runs only its own script and style, marked with a nonce of this answer.
    const std::string nonce = pageNonce();
    out.body = pageHTML(nonce);
    out.headers = "Content-Security-Policy: " + pageCSP(nonce) + "\r\n";
    return {};
}

// Who may call a route, beyond the Host check that every request passes.
struct Guard {
    std::string_view method;  // the one method served; empty: any
    bool pageHeader = false;  // "X-PL: 1" is needed: the page's own script sends it
    // A browser's request from another site's page is refused (its "Sec-Fetch-Site"): for files the
    // page shows by address (a picture, a video), which need no script and so no custom header.
    bool sameOrigin = false;
};

// The page's actions: POST with "X-PL: 1".
constexpr Guard kPageAction{"POST", true};
// The page's own pictures and videos of the matches.
constexpr Guard kPageFile{"GET", false, true};

struct Route {
    std::string_view path;  // ending in "/": every path under it
    Handler handle;
    Guard guard = {};
};

constexpr Route kRoutes[] = {
    {"/", servePage},
    {"/icon.png", serveIcon},
    {"/api/state", serveState},
    {"/oauth/callback", finishSignIn},
    {"/api/config", setConfig, kPageAction},
    {"/api/preview", servePreview, kPageAction},
    {"/api/ffmpeg", downloadFFmpeg, kPageAction},
    {"/api/login", signIn, kPageAction},
    {"/api/logout", signOut, kPageAction},
    {"/api/retry", retryJob, kPageAction},
    {"/api/startAtSignIn", startAtSignIn, kPageAction},
    {"/api/devices", listDevices, kPageAction},
    {"/api/elevate", restartAsAdmin, kPageAction},
    {"/api/quit", quit, kPageAction},
    {"/api/references/builtin", useBuiltInReferences, kPageAction},
    {kTeachPath, teachReferences, kPageAction},
    {"/api/references/frames", cutTeachFrames, kPageAction},
    {"/api/references/frame", serveTeachFrame, kPageAction},
    {"/api/references/unread", listUnreadNames, kPageAction},
    {"/api/references/unread-image", serveUnreadName, kPageAction},
    {"/api/thumb", serveThumb, kPageFile},
    {kClipsPath, serveClip, kPageFile},
    {"/api/showFolder", showClipsFolder, kPageAction},
};

// Whether the request passes the guard; a request that does not is answered 403.
bool allows(const Guard& g, const Request& req) {
    if (!g.method.empty() && req.method != g.method) return false;
    if (g.sameOrigin && (req.fetchSite == "cross-site" || req.fetchSite == "same-site")) return false;
    return !g.pageHeader || req.xpl == "1";
}

// Answers a request from the route table, behind the Host check; an unknown path is answered 404.
// Runs off the I/O thread: actions may write files or wait for the network.
Answer route(App& app, const Request& req, const std::function<void()>& cancel, std::chrono::milliseconds quitDelay) {
    if (!hostAllowed(req.host)) return textAnswer(403, "forbidden");
    auto byPath = [&req](const Route& r) {
        if (r.path.ends_with('/') && r.path.size() > 1) return req.path.starts_with(r.path);
        return r.path == req.path;
    };
    const auto found = std::find_if(std::begin(kRoutes), std::end(kRoutes), byPath);
    if (found == std::end(kRoutes)) return textAnswer(404, "404 page not found");
    if (!allows(found->guard, req)) return textAnswer(403, "forbidden");
    Answer a;
    if (base::Status st = found->handle(RouteCall{app, req, cancel, quitDelay}, a); !st) {
        a = Answer{};
        a.status = 400;
        writeJSON(a, {{"error", st.error().message}});
    }
    return a;
}

class Connection;

// The serving state shared by the accept loop, the connections and the handler threads.
class Server : public std::enable_shared_from_this<Server> {
public:
    Server(App& app, Listener listener, std::function<void()> cancel)
        : app(app), listener(std::move(listener)), cancel(std::move(cancel)),
          io(this->listener.socket->io), retry(io) {}

    void accept();
    // Closes the listener and every open connection; later calls have no effect. Any thread.
    void stop();
    bool stopping() const { return stopping_; }
    std::chrono::steady_clock::time_point stoppedAt() const { return stoppedAt_.load(); }

    // Runs job on a handler thread: a small pool that grows to kMaxHandlers threads; jobs beyond
    // that wait their turn, and a thread idle for kHandlerIdle ends.
    void runHandler(std::function<void()> job);
    // Posts fn to the I/O thread unless the server is stopping.
    void toIO(std::function<void()> fn);
    // Waits up to the time for running handlers to finish.
    void waitHandlers(std::chrono::milliseconds limit);

    void add(const std::shared_ptr<Connection>& c);
    void remove(Connection* c);

    App& app;
    Listener listener;
    std::function<void()> cancel;
    asio::io_context& io;

private:
    void closeAll();

    asio::steady_timer retry;  // accepting again after a failed accept
    std::atomic<bool> stopping_{false};
    std::atomic<std::chrono::steady_clock::time_point> stoppedAt_{};

    void handlerLoop(bool wait = true);

    std::mutex mu_;  // guards the fields below
    std::condition_variable work_;  // a job is waiting, or the server stops
    std::condition_variable done_;  // a job has finished
    std::deque<std::function<void()>> waiting_;
    int threads_ = 0;  // handler threads
    int idle_ = 0;     // of which waiting for a job
    int busy_ = 0;     // of which running one
    std::unordered_map<Connection*, std::weak_ptr<Connection>> conns_;
};

// One accepted connection: reads one request at a time with a deadline for all of it, hands it to
// a handler thread and writes the answer; answers complete requests in the order they came.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(std::shared_ptr<Server> srv, tcp::socket s)
        : srv_(std::move(srv)), stream_(std::move(s)), buf_(kReadBuffer) {}
    ~Connection() { srv_->remove(this); }

    void start() {
        srv_->add(shared_from_this());
        readHeader();
    }
    // At once, without an answer (on the I/O thread).
    void close() {
        closed_ = true;
        stream_.close();
    }

private:
    void readHeader() {
        parser_.emplace();
        parser_->header_limit(kHeaderBytes);
        // The largest body of any route while the headers are read (a declared length is checked
        // against the limit with them); onHeader narrows it to the route's own.
        parser_->body_limit(kMaxTeachBody);
        bodyLimit_ = kMaxTeachBody;
        // One deadline for the headers and the body together.
        stream_.expires_after(srv_->listener.readTimeout);
        http::async_read_header(stream_, buf_, *parser_,
                                [self = shared_from_this()](error_code ec, std::size_t) { self->onHeader(ec); });
    }

    void onHeader(error_code ec) {
        if (ec) return failed(ec, true);
        const auto& req = parser_->get();
        if (static_cast<std::size_t>(std::distance(req.begin(), req.end())) > kHeaderFields) {
            return refuse(textAnswer(431, "request header fields too large"));
        }
        if (req.count(http::field::host) > 1) return refuse(textAnswer(400, "bad request"));
        bodyLimit_ = bodyLimitFor(req.target());
        if (parser_->content_length().value_or(0) > bodyLimit_) return failed(http::error::body_limit, false);
        parser_->body_limit(bodyLimit_);
        if (parser_->is_done()) return dispatch();
        if (req.version() >= 11 && beast::iequals(req[http::field::expect], "100-continue")) {
            out_ = "HTTP/1.1 100 Continue\r\n\r\n";
            asio::async_write(stream_, asio::buffer(out_), [self = shared_from_this()](error_code ec, std::size_t) {
                if (ec) return self->failed(ec, false);
                self->readBody();
            });
            return;
        }
        readBody();
    }

    void readBody() {
        http::async_read(stream_, buf_, *parser_, [self = shared_from_this()](error_code ec, std::size_t) {
            if (ec) return self->failed(ec, false);
            self->dispatch();
        });
    }

    // A request that could not be read: answered when it was malformed or too large, otherwise
    // (closed, reset, out of time, stopping) the connection just ends.
    void failed(error_code ec, bool inHeader) {
        if (closed_ || srv_->stopping()) return;
        if (ec == http::error::header_limit || (ec == http::error::buffer_overflow && inHeader)) {
            return refuse(textAnswer(431, "request header fields too large"));
        }
        if (ec == http::error::body_limit && inHeader && parser_ && parser_->is_header_done()) {
            bodyLimit_ = bodyLimitFor(parser_->get().target());
        }
        if (ec == http::error::body_limit || ec == http::error::buffer_overflow) {
            return refuse(textAnswer(413, "request body too large (limit " + std::to_string(bodyLimit_ >> 20) + " MiB)"));
        }
        if (ec == http::error::end_of_stream) return shutdown();
        if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
            ec != http::error::partial_message && ec != http::error::short_read) {
            return refuse(textAnswer(400, "bad request"));
        }
        close();
    }

    void dispatch() {
        stream_.expires_never();
        auto& msg = parser_->get();
        Request req;
        req.method = std::string(msg.method_string());
        std::string_view target = msg.target();
        auto q = target.find('?');
        req.path = percentDecode(target.substr(0, q), false);
        if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
        req.host = std::string(msg[http::field::host]);
        req.xpl = std::string(msg["X-PL"]);
        req.range = std::string(msg[http::field::range]);
        req.fetchSite = std::string(msg["Sec-Fetch-Site"]);
        req.body = std::move(msg.body());
        bool keepAlive = msg.keep_alive();
        bool head = msg.method() == http::verb::head;
        parser_.reset();

        srv_->runHandler([self = shared_from_this(), req = std::move(req), keepAlive, head] {
            Answer a;
            if (self->srv_->stopping()) return;
            try {
                a = route(self->srv_->app, req, self->srv_->cancel, self->srv_->listener.quitDelay);
            } catch (const std::exception& e) {
                a = textAnswer(500, std::string("internal error: ") + e.what());
            }
            self->srv_->toIO([self, a = std::move(a), keepAlive, head]() mutable {
                self->send(std::move(a), keepAlive, head);
            });
        });
    }

    void send(Answer a, bool keepAlive, bool head) {
        if (closed_) return;
        bool keep = keepAlive && a.status < 400;
        out_ = render(a, keep, head);
        if (a.file && !head) file_ = std::move(*a.file);
        write(keep, std::move(a.afterWrite));
    }

    // Writes out_, then the file body's pieces one after another.
    void write(bool keep, std::function<void()> after) {
        stream_.expires_after(srv_->listener.readTimeout);
        asio::async_write(stream_, asio::buffer(out_),
                          [self = shared_from_this(), keep, after = std::move(after)](error_code ec, std::size_t) mutable {
            if (!ec && self->file_.in && self->file_.length > 0) {
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(self->file_.length, kFilePiece));
                self->out_.resize(n);
                self->file_.in->read(self->out_.data(), static_cast<std::streamsize>(n));
                self->file_.length -= n;
                // A file that ends early cannot keep the length promised: the connection ends.
                if (static_cast<std::size_t>(self->file_.in->gcount()) == n) return self->write(keep, std::move(after));
                ec = asio::error::eof;
            }
            self->file_ = {};
            if (after) after();
            if (ec) return self->close();
            if (keep) return self->readHeader();
            self->linger();
        });
    }

    // Answers a request that is refused before it is routed, and closes the connection.
    void refuse(Answer a) { send(std::move(a), false, false); }

    // The client has finished: close our side too.
    void shutdown() {
        error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        close();
    }

    // After the last answer: stop sending, read and drop what the client still sends until it
    // closes (bounded in time and bytes), then close. Nothing read here is served.
    void linger() {
        error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        stream_.expires_after(kLinger);
        drain();
    }

    void drain() {
        stream_.async_read_some(asio::buffer(sink_), [self = shared_from_this()](error_code ec, std::size_t n) {
            self->drained_ += n;
            if (ec || self->drained_ > kLingerBytes) return self->close();
            self->drain();
        });
    }

    std::shared_ptr<Server> srv_;
    beast::tcp_stream stream_;
    beast::flat_buffer buf_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::string out_;
    FileBody file_;  // what is left of the answer's file body
    std::array<char, 16384> sink_;
    std::size_t drained_ = 0;
    std::size_t bodyLimit_ = kMaxBody;
    bool closed_ = false;
};

void Server::accept() {
    listener.socket->acceptor.async_accept([self = shared_from_this()](error_code ec, tcp::socket s) {
        if (self->stopping()) return;
        if (ec) {
            // Out of descriptors or a connection reset before it was taken: try again shortly.
            self->retry.expires_after(std::chrono::milliseconds(50));
            self->retry.async_wait([self](error_code ec) {
                if (!ec && !self->stopping()) self->accept();
            });
            return;
        }
        error_code ignored;
        s.set_option(tcp::no_delay(true), ignored);
        std::make_shared<Connection>(self, std::move(s))->start();
        self->accept();
    });
}

void Server::stop() {
    std::deque<std::function<void()>> dropped;  // ended outside the lock (they hold connections)
    {
        std::lock_guard lock(mu_);
        if (stopping_.exchange(true)) return;
        stoppedAt_ = std::chrono::steady_clock::now();
        dropped.swap(waiting_);
        work_.notify_all();
    }
    asio::post(io, [self = shared_from_this()] { self->closeAll(); });
}

void Server::closeAll() {
    error_code ec;
    listener.socket->acceptor.close(ec);
    retry.cancel();
    std::vector<std::shared_ptr<Connection>> open;
    {
        std::lock_guard lock(mu_);
        for (auto& [raw, weak] : conns_) {
            if (auto c = weak.lock()) open.push_back(std::move(c));
        }
    }
    for (auto& c : open) c->close();
}

void Server::runHandler(std::function<void()> job) {
    {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        waiting_.push_back(std::move(job));
        if (static_cast<int>(waiting_.size()) <= idle_ || threads_ >= kMaxHandlers) {
            work_.notify_one();
            return;
        }
        ++threads_;
    }
    try {
        std::thread([self = shared_from_this()] { self->handlerLoop(); }).detach();
    } catch (const std::system_error&) {
        // No new thread to be had: a running one takes the job, or this one does.
        bool none;
        {
            std::lock_guard lock(mu_);
            none = --threads_ == 0;
        }
        if (none) handlerLoop(false);
    }
}

void Server::handlerLoop(bool wait) {
    std::unique_lock lock(mu_);
    if (!wait) ++threads_;
    for (;;) {
        if (waiting_.empty()) {
            if (stopping_ || !wait) break;
            ++idle_;
            bool woken = work_.wait_for(lock, kHandlerIdle, [this] { return !waiting_.empty() || stopping_; });
            --idle_;
            if (!woken) break;
            continue;
        }
        auto job = std::move(waiting_.front());
        waiting_.pop_front();
        ++busy_;
        lock.unlock();
        job();
        // A job holds its connection, whose end takes mu_: it is dropped outside the lock.
        job = nullptr;
        lock.lock();
        --busy_;
        done_.notify_all();
    }
    --threads_;
}

void Server::toIO(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    // Checked under the lock that stop() takes, so nothing is posted after the loop has run dry.
    if (!stopping_) asio::post(io, std::move(fn));
}

void Server::waitHandlers(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    done_.wait_for(lock, limit, [this] { return busy_ == 0; });
}

void Server::add(const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(mu_);
    conns_[c.get()] = c;
}

void Server::remove(Connection* c) {
    std::lock_guard lock(mu_);
    conns_.erase(c);
}

}  // namespace

base::Result<Listener> listenOn(const std::string& host, int port) {
    const std::string where = "listen tcp " + host + ":" + std::to_string(port) + ": ";
    error_code ec;
    auto addr = asio::ip::make_address(host, ec);
    if (ec) return base::fail(where + ec.message());
    auto bound = std::make_shared<BoundSocket>();
    auto& a = bound->acceptor;
    tcp::endpoint at(addr, static_cast<unsigned short>(port));
    a.open(at.protocol(), ec);
    if (ec) return base::fail(where + ec.message());
    platform::exclusiveAddress(static_cast<std::uintptr_t>(a.native_handle()));
    a.bind(at, ec);
    if (!ec) a.listen(kBacklog, ec);
    if (ec) return base::fail(where + ec.message());
    Listener l;
    l.port = a.local_endpoint(ec).port();
    l.socket = std::move(bound);
    return l;
}

bool hostAllowed(std::string_view host) {
    return host == "127.0.0.1:47321" || host.substr(0, 15) == "localhost:47321";
}

std::string jsonBody(const std::string& dumped) { return jsonForHTML(dumped) + "\n"; }

std::string pageNonce() { return base::base64(platform::randomBytes(18)); }

std::string pageCSP(std::string_view nonce) {
    const std::string n = "'nonce-" + std::string(nonce) + "'";
    return "default-src 'none'; script-src " + n + "; style-src " + n +
           "; img-src 'self' blob:; media-src 'self'; connect-src 'self'; base-uri 'none'; form-action 'none'; "
           "frame-ancestors 'none'";
}

std::string pageHTML() { return pageHTML(pageNonce()); }

std::string pageHTML(std::string_view nonce) {
    auto f = pageFile();
    std::string page(reinterpret_cast<const char*>(f.data()), f.size());
    for (auto at = page.find(kNonceMark); at != std::string::npos; at = page.find(kNonceMark, at + nonce.size()))
        page.replace(at, kNonceMark.size(), nonce);
    replaceFirst(page, "/*__STRINGS__*/{}", jsonForHTML(i18n::tableJSON()));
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

std::string queryValue(std::string_view query, std::string_view key) {
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        auto eq = pair.find('=');
        if (percentDecode(pair.substr(0, eq), true) != key) continue;
        return eq == std::string_view::npos ? std::string() : percentDecode(pair.substr(eq + 1), true);
    }
    return "";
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
    if (!listener.socket || !listener.socket->acceptor.is_open()) return base::fail("no listener");
    auto bound = listener.socket;
    auto srv = std::make_shared<Server>(*this, std::move(listener), std::move(cancel));
    srv->accept();
    // Either context stops the server; stopping twice is harmless.
    base::OnCancel onCancel(serveCtx.token(), [srv] { srv->stop(); });
    base::OnCancel onAppCancel(ctx.token(), [srv] { srv->stop(); });

    // The loop ends when nothing is left to do after the close; should a cancelled operation not
    // come back in time, it is given up.
    auto& io = bound->io;
    while (!io.stopped()) {
        // A stop wakes the loop at once (it closes the listener); after it, the grace is watched closely.
        io.run_for(srv->stopping() ? std::chrono::milliseconds(100) : std::chrono::milliseconds(1000));
        if (srv->stopping() && std::chrono::steady_clock::now() - srv->stoppedAt() > kCloseGrace) io.stop();
    }
    srv->waitHandlers(kHandlerGrace);
    if (!srv->stopping()) return base::fail("http: the server stopped");
    return base::fail("http: Server closed");
}

}  // namespace pelorin::core
