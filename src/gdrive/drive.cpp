/*
 * Signs a user in to Google Drive through a companion website and uploads files into one folder
 * there. AuthURL leaves a state and verifier that Finish needs to trade the returned code for
 * tokens; token then hands out the access token, renewing it once it runs out, for request and the
 * upload loop. The constructor loads the kept sign-in, and save writes it back after a sign-in, a
 * refusal or a change of folder. Failures carry an error kind, which token and intoFolder test
 * before they recover. mu_ is not recursive, so code holding it must not call a method that locks
 * it.
 */
#include "gdrive/drive.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/format.hpp"
#include "base/read_file.hpp"
#include "base/text.hpp"
#include "i18n/i18n.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/secret.hpp"
#include "platform/sha256.hpp"

namespace pelorin::gdrive {

using nlohmann::json;
using platform::HttpRequest;
using platform::HttpResponse;

namespace {

// With drive.file, Google shows the program just the files it created or was given, so FindFile
// searches among those and not the whole Drive. The second scope is for the address that
// fetchEmail reads.
constexpr const char* kScopes =
    "https://www.googleapis.com/auth/drive.file https://www.googleapis.com/auth/userinfo.email";
// Counted in bytes, not characters.
constexpr std::size_t kReasonText = 300;
// Marks the refresh token's protected form in the token file.
constexpr std::string_view kProtectedMark = "protected:";

// Lets callers append paths that begin with a slash without doubling it. A string of nothing but
// slashes becomes empty, which EnsureClientID takes as having no website.
std::string trimSlash(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

// A missing key and a value of another type, such as null or a number, both read as empty, so
// callers need one test for emptiness. The type check comes first because get would throw on a
// value that is not a string.
std::string jsonString(const json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// What an error answer says, for a person: Drive's own message, else the body's first line; short.
std::string reason(std::string_view body) {
    std::string text;
    // The false argument makes malformed text come back as a discarded value instead of an
    // exception; is_object is then false. The other parsers of answers here rely on the same
    // thing, since a proxy or a failing service may send HTML.
    json j = json::parse(body, nullptr, false);
    if (j.is_object() && j.contains("error") && j["error"].is_object()) text = jsonString(j["error"], "message");
    if (text.empty()) {
        std::string_view rest = base::trim(body);
        text = std::string(base::trim(rest.substr(0, rest.find('\n'))));
    }
    if (text.size() > kReasonText) {
        // text[n] is the first byte to be cut. If a two-byte character fills bytes 299 and 300,
        // byte 300 is a continuation byte, so n steps back to 299, where the character starts, and
        // the whole character is dropped.
        std::size_t n = kReasonText;
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;  // never inside a character
        text.resize(n);
    }
    return text;
}

// Whether a 403 answer gives one of these reasons.
bool refusedFor(const HttpResponse& res, std::initializer_list<std::string_view> reasons) {
    // Drive uses 403 for unrelated things, such as a full Drive, rate limiting and missing
    // permission, and the status alone cannot tell them apart. The reason is in
    // error.errors[].reason; a body without that shape matches nothing.
    if (res.status != 403) return false;
    json j = json::parse(res.body, nullptr, false);
    if (!j.is_object() || !j.contains("error") || !j["error"].is_object()) return false;
    const json errors = j["error"].value("errors", json::array());
    if (!errors.is_array()) return false;
    for (const json& e : errors) {
        const std::string why = e.is_object() ? jsonString(e, "reason") : std::string();
        // One matching entry is enough, wherever it stands in the list.
        if (std::find(reasons.begin(), reasons.end(), why) != reasons.end()) return true;
    }
    return false;
}

// Drive's "slow down" answer: 403 with a rate-limit reason, to be waited out like a 429.
bool rateLimited(const HttpResponse& res) { return refusedFor(res, {"rateLimitExceeded", "userRateLimitExceeded"}); }

// The kind of a failed answer: the Drive is full, the service is in trouble (5xx), a file that is
// not there, or a refusal.
base::ErrorKind answerKind(const HttpResponse& res) {
    // A 429 and a rate-limited 403 end up as Other here, so a caller that wants to wait them out
    // has to test for them before asking for the kind, as UploadFile does.
    if (res.status >= 500) return base::ErrorKind::Unavailable;
    // intoFolder looks for this kind to learn that the kept folder id no longer works.
    if (res.status == 404) return base::ErrorKind::NotFound;
    if (refusedFor(res, {"storageQuotaExceeded"})) return base::ErrorKind::NoSpace;
    return base::ErrorKind::Other;
}

// url without its query: a resumable session's address works like a password for its upload.
std::string withoutQuery(std::string_view url) { return std::string(url.substr(0, url.find('?'))); }

// The website's answer; a body that is not the expected JSON leaves it empty.
TokenResp decodeToken(std::string_view body) {
    TokenResp t;
    json j = json::parse(body, nullptr, false);
    if (!j.is_object()) return t;
    t.accessToken = jsonString(j, "access_token");
    t.refreshToken = jsonString(j, "refresh_token");
    t.error = jsonString(j, "error");
    t.errorDescription = jsonString(j, "error_description");
    // Without a number here expiresIn stays 0. After the 60-second margin that is an expiry in the
    // past, so the access token is renewed the next time token is called.
    if (auto it = j.find("expires_in"); it != j.end() && it->is_number()) t.expiresIn = it->get<std::int64_t>();
    return t;
}

std::string statusText(int status) { return "HTTP " + std::to_string(status); }

}  // namespace

// Puts the three endpoints under one root, with the same paths that Google spreads over two hosts.
Bases basesAt(std::string_view root) {
    std::string r = trimSlash(std::string(root));
    return {r + "/o/oauth2/v2/auth", r + "/drive/v3", r + "/upload/drive/v3"};
}

Bases googleBases() {
    // Read whenever an Options is built with its default bases; a Client keeps the result, so
    // changing the variable later does not move it. A variable set to nothing counts as unset.
    const char* test = std::getenv("PL_TEST_GOOGLE");
    if (test && *test) return basesAt(test);
    return {"https://accounts.google.com/o/oauth2/v2/auth", "https://www.googleapis.com/drive/v3",
            "https://www.googleapis.com/upload/drive/v3"};
}

// ---- helpers

std::string randString(std::size_t n) { return base::base64url(platform::randomBytes(n)); }

// Percent-encodes each byte outside the unreserved set of RFC 3986, so a space becomes %20 and not
// a plus sign, and a slash (0x2F) becomes %2F. Text in UTF-8 is encoded byte by byte: é gives
// %C3%A9.
std::string queryEscape(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // The bytes must be unsigned: a signed char above 0x7F would be negative and index outside the
    // hex digits below.
    for (unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The S256 method encodes the 32 bytes of the digest, not its hexadecimal text, so the hex is
// turned back into bytes before base64url.
std::string pkceChallenge(std::string_view verifier) {
    std::string hex = platform::sha256(verifier);
    std::string raw;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return base::base64url(raw);
}

// The range names the last byte the service holds, counted from 0, so the next one to send is one
// further: "bytes=0-8388607" gives 8388608. Anything but digits after the dash gives 0, which
// means starting from the first byte.
std::int64_t nextOffset(std::string_view range) {
    auto dash = range.rfind('-');
    if (dash == std::string_view::npos) return 0;
    std::string_view num = base::trim(range.substr(dash + 1));
    std::int64_t v = 0;
    if (num.empty()) return 0;
    for (char c : num) {
        if (c < '0' || c > '9') return 0;
        v = v * 10 + (c - '0');
    }
    return v + 1;
}

// ---- sign-in

Client::Client(Options opts) : o_(std::move(opts)) {
    // o_ is read without mu_ throughout, which holds because nothing changes it after
    // construction. The client id is copied out because SetClientID may replace it later.
    clientID_ = o_.clientID;
    Load();
}

std::string Client::site() const { return trimSlash(o_.siteURL); }

std::chrono::system_clock::time_point Client::now() const {
    return o_.now ? o_.now() : std::chrono::system_clock::now();
}

base::Result<HttpResponse> Client::send(const base::Context& ctx, HttpRequest req) {
    // Replaces whatever timeout the caller put in the request.
    req.timeout = o_.requestTimeout;
    auto res = o_.http ? o_.http(ctx, req) : platform::httpRequest(ctx, req);
    if (res) return res;
    // The error names the address without its query, which may hold a session's key. A request
    // that did not get an answer met a service it could not reach.
    base::Error e = res.error();
    // Errors that already have a more specific kind keep it, and so does a request ended by its
    // context, since a cancellation says nothing about the service.
    if (!ctx.cancelled() && e.kind == base::ErrorKind::Other) e.kind = base::ErrorKind::Unavailable;
    const std::string shown = withoutQuery(req.url);
    for (std::size_t at; (at = e.message.find(req.url)) != std::string::npos;) e.message.replace(at, req.url.size(), shown);
    return e;
}

std::string Client::ClientID() const {
    std::lock_guard lock(mu_);
    return clientID_;
}

void Client::SetClientID(std::string id) {
    std::lock_guard lock(mu_);
    clientID_ = std::move(id);
}

bool Client::NeedsSignIn() const {
    std::lock_guard lock(mu_);
    return needsSignIn_;
}

// Tells whether a refresh token is held, not whether Google still accepts it; that shows when
// token next renews.
bool Client::SignedIn() const {
    std::lock_guard lock(mu_);
    return !refresh_.empty();
}

std::string Client::Email() const {
    std::lock_guard lock(mu_);
    return email_;
}

std::string Client::FolderID() const {
    std::lock_guard lock(mu_);
    return folderID_;
}

// Asks the website once: an id from Options, SetClientID or an earlier call is kept. AuthURL does
// not check for an id, so this has to succeed first unless one was set.
base::Status Client::EnsureClientID(const base::Context& ctx) {
    if (!ClientID().empty()) return {};
    std::string s = site();
    if (s.empty()) return i18n::Errorf("site.notFromSite");
    HttpRequest req;
    req.url = s + "/api/config";
    // This request goes straight to the transport because send would overwrite the 15 seconds with
    // requestTimeout.
    req.timeout = std::chrono::seconds(15);
    auto res = o_.http ? o_.http(ctx, req) : platform::httpRequest(ctx, req);
    if (!res) return i18n::Errorf("site.unreachable", o_.siteURL, res.error());
    json j = json::parse(res->body, nullptr, false);
    std::string id = j.is_object() ? jsonString(j, "clientId") : std::string();
    if (id.empty()) return i18n::Errorf("site.noClient");
    SetClientID(id);
    return {};
}

// Starts a sign-in and returns the address to open in a browser. Each call replaces the verifier
// and state, so a redirect from an earlier address fails in Finish. Google gives a refresh token
// for offline access, and for an account that has already agreed it does so again only when
// consent is prompted; Finish rejects an answer without one.
std::string Client::AuthURL() {
    // 48 bytes become 64 base64url characters, within the 43 to 128 that PKCE allows for a
    // verifier.
    std::string verifier = randString(48), state = randString(16);
    std::string clientID;
    {
        std::lock_guard lock(mu_);
        verifier_ = verifier;
        state_ = state;
        clientID = clientID_;
    }
    // Keys in ascending order.
    std::map<std::string, std::string> q = {
        {"access_type", "offline"},
        {"client_id", clientID},
        {"code_challenge", pkceChallenge(verifier)},
        {"code_challenge_method", "S256"},
        {"prompt", "consent"},
        {"redirect_uri", o_.redirectURI},
        {"response_type", "code"},
        {"scope", kScopes},
        {"state", state},
    };
    std::string query;
    for (const auto& [k, v] : q) {
        if (!query.empty()) query += '&';
        query += queryEscape(k) + "=" + queryEscape(v);
    }
    return o_.bases.auth + "?" + query;
}

// Shared by the code exchange in Finish and the renewal in token. A transport failure keeps its
// kind, so callers can tell an unreachable website from a refused grant.
base::Result<TokenResp> Client::postSite(const base::Context& ctx, const std::string& path,
                                         const std::string& jsonBody) {
    HttpRequest req;
    req.method = "POST";
    req.url = site() + path;
    req.headers = {{"Content-Type", "application/json"}};
    req.body = jsonBody;
    auto res = send(ctx, req);
    if (!res) return base::withKind(i18n::Errorf("drive.siteUnreachable", res.error()), res.error().kind);
    TokenResp t = decodeToken(res->body);
    // Both conditions are needed: a 200 whose body is not the expected JSON decodes to an empty
    // token and must not pass as a sign-in.
    if (res->status == 200 && !t.accessToken.empty()) return t;
    // The grant was revoked or has expired: only a new sign-in helps.
    if (t.error == "invalid_grant") return base::withKind(i18n::Errorf("drive.signInAgain"), base::ErrorKind::Refused);
    return i18n::Errorf("drive.loginFailed", res->status, t.errorDescription.empty() ? t.error : t.errorDescription);
}

// Completes the sign-in that AuthURL began. The state must be the latest one handed out, which
// ties the redirect to this client. If the exchange fails, state_ and verifier_ stay as they were,
// and the fields of an existing sign-in are not touched.
base::Status Client::Finish(const base::Context& ctx, const std::string& code, const std::string& state) {
    std::string verifier;
    {
        std::lock_guard lock(mu_);
        // The emptiness tests matter when no sign-in is pending: without them an empty state would
        // equal the empty state_.
        if (state.empty() || state_.empty() || state != state_) return i18n::Errorf("drive.stateMismatch");
        verifier = verifier_;
    }
    json body = {{"code", code}, {"code_verifier", verifier}, {"redirect_uri", o_.redirectURI}};
    auto t = postSite(ctx, "/api/token", body.dump());
    if (!t) return t.error();
    // An access token alone would stop working within its lifetime with no way to renew it, so
    // such an answer does not count as a sign-in.
    if (t->refreshToken.empty()) return i18n::Errorf("drive.noRefresh");
    {
        std::lock_guard lock(mu_);
        refresh_ = t->refreshToken;
        // save would otherwise have no use for it, but the old protected token belongs to the
        // sign-in just replaced.
        undecrypted_.clear();
        needsSignIn_ = false;
        access_ = t->accessToken;
        expires_ = now() + std::chrono::seconds(t->expiresIn - 60);
        // The new sign-in may be for another account, where the old folder id and address would be
        // wrong. Folder looks the folder up again when it is next needed.
        folderID_.clear();
        email_.clear();
        // The sign-in is used up: the same redirect cannot complete another one.
        state_.clear();
        verifier_.clear();
    }
    // Runs after the lock is released and access_ is set, because fetchEmail reaches token, which
    // locks mu_ and uses that access token. A failed lookup leaves the address empty and does not
    // undo the sign-in.
    if (auto email = fetchEmail(ctx)) {
        std::lock_guard lock(mu_);
        email_ = *email;
    }
    return save();
}

// Returns the kept access token while it is valid, else renews it through the website. The refresh
// token is copied so that mu_ is free during the request. A failure other than a refusal leaves
// the kept sign-in alone, so a later call can try again.
base::Result<std::string> Client::token(const base::Context& ctx) {
    std::string refresh;
    {
        std::lock_guard lock(mu_);
        if (!access_.empty() && now() < expires_) return access_;
        if (refresh_.empty()) return i18n::Errorf("drive.notSignedIn");
        refresh = refresh_;
    }
    json body = {{"refresh_token", refresh}};
    auto t = postSite(ctx, "/api/refresh", body.dump());
    if (!t && t.error().is(base::ErrorKind::Refused)) {
        {
            std::lock_guard lock(mu_);
            // A new sign-in may have replaced the refresh token while the request ran; the
            // comparison keeps a refusal of the old one from wiping it.
            if (refresh_ == refresh) refresh_.clear(), access_.clear(), needsSignIn_ = true;
        }
        diag("Google refused the kept sign-in; the player must sign in again");
        (void)save();
    }
    if (!t) return t.error();
    std::lock_guard lock(mu_);
    access_ = t->accessToken;
    // The 60 seconds are a margin for requests under way: with expires_in 3600 the token is handed
    // out for 3540 seconds.
    expires_ = now() + std::chrono::seconds(t->expiresIn - 60);
    return access_;
}

// Takes the token that was refused, so that a 401 arriving late does not discard a newer one that
// another thread has already fetched.
void Client::dropAccess(const std::string& access) {
    std::lock_guard lock(mu_);
    if (access_ == access) access_.clear();
}

void Client::SignOut() {
    {
        std::lock_guard lock(mu_);
        refresh_.clear();
        access_.clear();
        email_.clear();
        folderID_.clear();
        // If this stayed, the next save would write the old protected token back into the file.
        undecrypted_.clear();
        needsSignIn_ = false;
    }
    std::error_code ec;
    std::filesystem::remove(o_.tokenFile, ec);
}

void Client::diag(const std::string& line) const {
    if (o_.log) {
        o_.log(line);
    } else {
        platform::stdlog(line);
    }
}

// Fills the fields from the token file. When the file cannot be read or is not a JSON object, they
// stay as they were.
void Client::Load() {
    auto text = base::readFile(o_.tokenFile);
    if (!text) {
        // A missing file is the normal state before the first sign-in, so it is not logged.
        if (!text.error().is(base::ErrorKind::NotFound)) diag("sign-in: " + text.error().message + "; signed out until it can be read");
        return;
    }
    json j = json::parse(*text, nullptr, false);
    if (!j.is_object()) return;
    const std::string stored = jsonString(j, "refresh_token");
    std::string refresh = stored;
    bool lost = false;
    if (stored.starts_with(kProtectedMark)) {
        // Protected: it must be decrypted (a locked or missing keyring, another Windows user cannot).
        auto raw = base::unbase64(std::string_view(stored).substr(kProtectedMark.size()));
        auto plain = raw ? platform::unprotectSecret(*raw) : base::Result<std::string>(base::fail("not Base64"));
        if (plain) {
            refresh = *plain;
        } else {
            // refresh still holds the marked text copied from stored; left there, it would make
            // SignedIn true and be sent to the website as a token.
            refresh.clear();
            lost = true;
            diag("google.json: the kept sign-in cannot be decrypted (" + plain.error().message + "); sign in again");
        }
    } else if (auto raw = base::unbase64(stored); raw && !raw->empty()) {
        // Earlier versions kept the protected form unmarked; a plain token (no keyring when it was
        // written) is taken as it is. The next save marks or protects it.
        if (auto plain = platform::unprotectSecret(*raw)) refresh = *plain;
    }
    std::lock_guard lock(mu_);
    refresh_ = refresh;
    // Kept as it is in the file, so that the sign-in comes back once it can be decrypted again.
    undecrypted_ = lost ? stored : std::string();
    needsSignIn_ = lost;
    email_ = jsonString(j, "email");
    folderID_ = jsonString(j, "folder_id");
}

// Copies the fields under mu_ and does the encryption and the file write outside it. Callers must
// have released mu_ first.
base::Status Client::save() {
    std::string refresh, email, folder;
    {
        std::lock_guard lock(mu_);
        refresh = refresh_;
        email = email_;
        folder = folderID_;
    }
    std::string stored;
    {
        std::lock_guard lock(mu_);
        // With no usable token, the one that could not be decrypted is written back, so saving an
        // address or folder id does not destroy it.
        if (refresh.empty()) stored = undecrypted_;
    }
    if (!refresh.empty()) {
        auto p = platform::protectSecret(refresh);
        // Returns before anything is written, so the file on disk keeps its earlier content.
        if (!p) return base::fail(o_.tokenFile.string() + ": " + p.error().message);
        if (p->isProtected) {
            stored = std::string(kProtectedMark) + base::base64(p->data);
        } else {
            stored = refresh;
            if (!saidNoKeyring_.exchange(true)) {
                diag("google.json: " + p->why + "; the refresh token is kept unprotected in the file");
            }
        }
    }
    nlohmann::ordered_json out;
    out["refresh_token"] = stored;
    out["email"] = email;
    out["folder_id"] = folder;
    return platform::writeFileAtomic(o_.tokenFile, out.dump(2));
}

// ---- Drive

base::Result<HttpResponse> Client::request(const base::Context& ctx, const std::string& method,
                                           const std::string& url, const std::string& body, const Headers& headers) {
    // At most two rounds. token is asked again in each, so the second round picks up a renewed
    // access token after the drop below.
    for (int attempt = 0;; ++attempt) {
        auto access = token(ctx);
        if (!access) return access.error();
        HttpRequest req;
        req.method = method;
        req.url = url;
        req.body = body;
        req.headers = {{"Authorization", "Bearer " + *access}};
        req.headers.insert(req.headers.end(), headers.begin(), headers.end());
        auto res = send(ctx, req);
        if (!res) return res.error();
        // Statuses below 400 go back to the caller unjudged, including redirects and the 308 of
        // resumable uploads.
        if (res->status < 400) return res;
        if (res->status == 401) {
            // Also done after the second 401, which is then reported as an error; the next request
            // begins by renewing the token.
            dropAccess(*access);
            if (attempt == 0) continue;
        }
        // 404: what the request names is not there (a file, or the folder a new file goes in).
        return base::fail(answerKind(*res), base::format("Google Drive %s: %d %s", method, res->status, reason(res->body)));
    }
}

// Drive's about query requires a fields parameter, and naming just the address keeps the answer
// small. An answer with a user but no address succeeds with an empty string.
base::Result<std::string> Client::fetchEmail(const base::Context& ctx) {
    auto res = request(ctx, "GET", o_.bases.api + "/about?fields=" + queryEscape("user(emailAddress)"), "", {});
    if (!res) return res.error();
    json j = json::parse(res->body, nullptr, false);
    if (!j.is_object() || !j.contains("user") || !j["user"].is_object())
        return base::fail("Google Drive: unexpected answer to the account query");
    return jsonString(j["user"], "emailAddress");
}

base::Result<std::string> Client::FindFile(const base::Context& ctx, const Properties& props) {
    // A value in a Drive query is quoted with ' and escapes ' and \ with a backslash.
    auto quoted = [](const std::string& s) {
        std::string out = "'";
        for (char c : s) {
            // Without the backslash, a quote inside a value would end the string early: it's
            // becomes 'it\'s'.
            if (c == '\'' || c == '\\') out += '\\';
            out += c;
        }
        return out + "'";
    };
    std::string q;
    // Each property adds one condition ending in "and", which the trashed test closes. {pl: root}
    // gives: appProperties has { key='pl' and value='root' } and trashed=false. Empty props leave
    // just the trashed test, which matches any file the program can see.
    for (const auto& [key, value] : props) q += "appProperties has { key=" + quoted(key) + " and value=" + quoted(value) + " } and ";
    q += "trashed=false";
    std::string url = o_.bases.api + "/files?fields=" + queryEscape("files(id)") + "&q=" + queryEscape(q) +
                      "&spaces=" + queryEscape("drive");
    auto found = request(ctx, "GET", url, "", {});
    if (!found) return found.error();
    json j = json::parse(found->body, nullptr, false);
    if (j.is_discarded()) return base::fail("Google Drive GET: " + reason(found->body));
    // When several files match, the first one listed is taken.
    if (j.is_object() && j.contains("files") && j["files"].is_array() && !j["files"].empty() && j["files"][0].is_object())
        return jsonString(j["files"][0], "id");
    return std::string();
}

// Returns the kept folder id, else finds the folder, else creates it. folderMu_ is held
// throughout, requests included, so a second caller waits and then gets the kept id. folderMu_ is
// taken before mu_; taking them the other way round elsewhere could deadlock.
base::Result<std::string> Client::Folder(const base::Context& ctx) {
    std::lock_guard serial(folderMu_);
    if (std::string id = FolderID(); !id.empty()) return id;
    // The folder is recognised by this property and not by its name, so renaming it in Drive or
    // changing the program's language does not lead to a second one. The creation below must set
    // the same pair.
    auto found = FindFile(ctx, {{"pl", "root"}});
    if (!found) return found.error();
    std::string id = *found;
    if (id.empty()) {
        json meta = {{"name", i18n::T("drive.folder")},
                     {"mimeType", "application/vnd.google-apps.folder"},
                     {"appProperties", {{"pl", "root"}}}};
        auto made = request(ctx, "POST", o_.bases.api + "/files?fields=id", meta.dump(),
                            {{"Content-Type", "application/json"}});
        if (!made) return made.error();
        json m = json::parse(made->body, nullptr, false);
        id = m.is_object() ? jsonString(m, "id") : std::string();
        if (id.empty()) return base::fail("Google Drive POST: no folder id in the answer");
    }
    {
        std::lock_guard lock(mu_);
        folderID_ = id;
    }
    (void)save();
    return id;
}

// Writes props twice: appProperties are private to this program and are what FindFile searches,
// while properties can be read by other apps too. Callers should not pass pl=root, by which Folder
// recognises its folder.
std::string Client::fileMetadata(const std::string& name, const std::string& type, const Properties& props,
                                 const std::string& folder) const {
    json p = json::object();
    for (const auto& [k, v] : props) p[k] = v;
    // nlohmann's object keeps its members in key order.
    json meta = {{"appProperties", p},  {"copyRequiresWriterPermission", false},
                 {"mimeType", type},    {"name", name},
                 {"parents", json::array({folder})}, {"properties", p}};
    return meta.dump();
}

void Client::forgetFolder(const std::string& id) {
    {
        std::lock_guard lock(mu_);
        // Another thread may already have stored a newer folder id after the same 404; that one
        // must stay.
        if (folderID_ != id) return;
        folderID_.clear();
    }
    diag("Google Drive: the folder " + id + " is gone; it is found or made again");
    (void)save();
}

// The lambda may run twice, the second time with a new folder id, so it must leave its captures
// unchanged. data has to stay valid until this returns.
base::Result<std::string> Client::UploadSmall(const base::Context& ctx, const std::string& name,
                                              const std::string& type, const Properties& props,
                                              std::string_view data) {
    return intoFolder(ctx, [&](const std::string& folder) { return uploadSmallTo(ctx, folder, name, type, props, data); });
}

// Sends metadata and content in one multipart/related request. Drive expects the JSON part first
// and the file's bytes second, and the blank line after each part's headers separates them from
// its content.
base::Result<std::string> Client::uploadSmallTo(const base::Context& ctx, const std::string& folder,
                                                const std::string& name, const std::string& type,
                                                const Properties& props, std::string_view data) {
    // 30 random bytes give 60 hex digits, under the 70 characters MIME allows. The data is not
    // searched for the boundary; its randomness is what keeps the two apart.
    std::string boundary;
    static const char* hex = "0123456789abcdef";
    for (unsigned char c : platform::randomBytes(30)) {
        boundary += hex[c >> 4];
        boundary += hex[c & 15];
    }
    std::string body;
    body += "--" + boundary + "\r\n";
    body += "Content-Type: application/json; charset=UTF-8\r\n\r\n";
    body += fileMetadata(name, type, props, folder) + "\r\n";
    body += "--" + boundary + "\r\n";
    body += "Content-Type: " + type + "\r\n\r\n";
    // Appended by length, so zero bytes in the data are kept.
    body.append(data);
    body += "\r\n--" + boundary + "--\r\n";
    auto res = request(ctx, "POST", o_.bases.upload + "/files?uploadType=multipart&fields=id", body,
                       {{"Content-Type", "multipart/related; boundary=" + boundary}});
    if (!res) return res.error();
    json j = json::parse(res->body, nullptr, false);
    std::string id = j.is_object() ? jsonString(j, "id") : std::string();
    if (id.empty()) return base::fail("Google Drive POST: no file id in the answer");
    return id;
}

// Sends no content, just a Content-Range with a star in place of the byte range, which asks for
// the state. An error from here means the state is not known, whereas gone means the session
// cannot be used again.
base::Result<SessionState> Client::sessionState(const base::Context& ctx, const std::string& session,
                                                std::int64_t size) {
    for (int attempt = 0;; ++attempt) {
        auto access = token(ctx);
        if (!access) return access.error();
        HttpRequest req;
        req.method = "PUT";
        req.url = session;
        req.headers = {{"Authorization", "Bearer " + *access},
                       {"Content-Range", size < 0 ? std::string("bytes */*") : base::format("bytes */%d", size)}};
        auto res = send(ctx, req);
        if (!res) return res.error();
        SessionState st;
        if (res->status == 308) {
            st.offset = nextOffset(res->header("Range"));
            return st;
        }
        if (res->status == 200 || res->status == 201) {
            json j = json::parse(res->body, nullptr, false);
            st.id = j.is_object() ? jsonString(j, "id") : std::string();
            // A finished answer without an id gives the caller nothing to return, so it is
            // reported as gone and not as done.
            st.done = !st.id.empty();
            st.gone = !st.done;
            return st;
        }
        // One renewal is tried. A second 401 becomes an error and not gone, since it concerns the
        // sign-in and not the session.
        if (res->status == 401 && attempt == 0) {
            dropAccess(*access);
            continue;
        }
        // Any other refusal (unknown, expired, another account's) leaves the session unusable; a
        // busy, failing or rate-limiting service does not.
        if (res->status >= 400 && res->status < 500 && res->status != 401 && res->status != 408 && res->status != 429 &&
            !rateLimited(*res)) {
            st.gone = true;
            return st;
        }
        return i18n::Errorf("drive.resumeFailed", res->status);
    }
}

// Uploads a file in pieces through a resumable session, either the one in resume or a new one. The
// service's answers, not the count of bytes sent, decide where each next piece starts. Returns the
// id of the file in Drive.
base::Result<std::string> Client::UploadFile(const base::Context& ctx, const std::filesystem::path& path,
                                             const std::string& name, const std::string& type,
                                             const Properties& props, const Progress& progress,
                                             const Resume& resume) {
    // Only a failure matters here, before the file is opened; intoFolder asks Folder again, which
    // then has the id at hand.
    auto folder = Folder(ctx);
    if (!folder) return folder.error();
    // The file stays open for the whole upload, so that it cannot be replaced underneath.
    std::ifstream file(path, std::ios::binary);
    if (!file) return base::fail(path.string() + ": cannot open the file");
    std::error_code ec;
    auto fileSize = std::filesystem::file_size(path, ec);
    if (ec) return base::fail(path.string() + ": " + ec.message());
    // Measured once; every piece and every state query names this total.
    const std::int64_t size = static_cast<std::int64_t>(fileSize);

    // A session begun earlier may have everything already (the answer to its last piece was lost).
    std::string session;
    std::int64_t offset = 0;
    if (!resume.session.empty()) {
        auto st = sessionState(ctx, resume.session, size);
        // The caller's session may still be good when its state cannot be learned, so this ends
        // with an error instead of starting a second upload.
        if (!st) return st.error();
        if (st->done) {
            if (progress) progress(size, size);
            return st->id;
        }
        // A session that is gone falls through to a new one below, starting at byte 0.
        if (!st->gone) {
            session = resume.session;
            offset = st->offset;
        }
    }
    if (session.empty()) {
        // Only this request names the folder; the pieces go to the session's own address. That is
        // why the retry for a deleted folder wraps the start and not the loop.
        auto start = intoFolder(ctx, [&](const std::string& in) {
            return request(ctx, "POST", o_.bases.upload + "/files?uploadType=resumable&fields=id",
                           fileMetadata(name, type, props, in),
                           {{"Content-Type", "application/json; charset=UTF-8"},
                            {"X-Upload-Content-Type", type},
                            {"X-Upload-Content-Length", std::to_string(size)}});
        });
        if (!start) return start.error();
        session = start->header("Location");
        if (session.empty()) return i18n::Errorf("drive.uploadStart");
        // Told before the first piece, so that a caller who stores the session can resume even if
        // the program ends during that piece.
        if (resume.begun) resume.begun(session);
    }

    int failures = 0;
    while (offset < size) {
        // Drive wants pieces in multiples of 256 KiB except for the last, and 8 MiB is 32 of them.
        // A 20 MiB file goes as 8, 8 and 4 MiB; the last is "bytes 16777216-20971519/20971520",
        // both ends included.
        std::int64_t n = std::min<std::int64_t>(kChunk, size - offset);
        if (n <= 0) break;
        // Asked for before each piece, because a long upload can outlast one access token.
        auto access = token(ctx);
        if (!access) return access.error();
        HttpRequest req;
        req.method = "PUT";
        req.url = session;
        req.bodyFile = path;
        req.bodyOffset = offset;
        req.bodyLength = n;
        req.headers = {{"Authorization", "Bearer " + *access},
                       {"Content-Range", base::format("bytes %d-%d/%d", offset, offset + n - 1, size)}};
        auto res = send(ctx, req);
        // Tested before the retry decision, so that a cancelled piece is not taken for a transport
        // failure and waited out.
        if (ctx.cancelled()) return base::fail(path.string() + ": cancelled");
        // A transport failure, a server error, rate limiting and an expired token all cost one
        // attempt; the upload then resumes from what the service confirms.
        bool retry = !res || res->status >= 500 || res->status == 429 || res->status == 401 || rateLimited(*res);
        if (retry) {
            if (res && res->status == 401) dropAccess(*access);
            ++failures;
            // With the default pauseUnit of 2 seconds, failures one to five wait 2, 4, 6, 8 and 10
            // seconds, 30 in all; the sixth in a row ends the upload here.
            if (failures > kMaxFailures)
                return base::withKind(i18n::Errorf("drive.uploadStopped", res ? statusText(res->status) : res.error().message),
                                      base::ErrorKind::Unavailable);
            auto wait = o_.pauseUnit * failures;
            // The two waits report opposite things: o_.pause returns true when the time has
            // passed, waitFor when the context ended, hence the negation.
            bool waited = o_.pause ? o_.pause(ctx, wait) : !ctx.waitFor(wait);
            if (!waited) return base::fail(path.string() + ": cancelled");
            // The lost answer may have been the one that finished the file.
            auto at = sessionState(ctx, session, size);
            if (!at) return at.error();
            if (at->done) {
                if (progress) progress(size, size);
                return at->id;
            }
            if (at->gone) return i18n::Errorf("drive.uploadIncomplete");
            // Part of the failed piece may have arrived, so the next one can start in the middle
            // of it.
            offset = at->offset;
            continue;
        }
        if (res->status == 200 || res->status == 201) {
            json j = json::parse(res->body, nullptr, false);
            std::string id = j.is_object() ? jsonString(j, "id") : std::string();
            if (progress) progress(size, size);
            return id;
        }
        // What is left are refusals that waiting would not change, such as a full Drive, which
        // answerKind reports as NoSpace.
        if (res->status != 308)
            return base::fail(answerKind(*res), base::format("Google Drive: %d %s", res->status, reason(res->body)));
        // The service may keep less than was sent, so the offset comes from its Range header and
        // not from adding n.
        offset = nextOffset(res->header("Range"));
        if (progress) progress(offset, size);
        // The limit is on failures in a row, so an accepted piece gives the next one the full
        // allowance and the shortest wait again.
        failures = 0;
    }
    // Reached when the offset gets to the size without a 200 or 201, the answers that carry the
    // file's id.
    return i18n::Errorf("drive.uploadIncomplete");
}

}  // namespace pelorin::gdrive
