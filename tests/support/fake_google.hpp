#pragma once
// A stand-in for Google (OAuth authorisation, Drive v3) and for the companion website, on a real HTTP
// server at 127.0.0.1, speaking their wire formats: the authorisation redirect with code and state,
// the PKCE check at the code exchange, token refresh, file search, folder creation, multipart
// uploads, resumable sessions with 308 and Range. Faults can be queued: statuses, dropped
// connections, a lost or short Range, expired access tokens; the whole service can go offline
// (every connection dropped unanswered) and pieces can be held a while before they are read.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gdrive/drive.hpp"
#include "platform/sha256.hpp"

namespace pelorin::test {

class FakeGoogle {
public:
    struct File {
        std::string id, name, mimeType;
        std::vector<std::string> parents;
        std::map<std::string, std::string> appProperties, properties;
        bool copyRequiresWriterPermission = true;
        std::int64_t size = 0;
        std::uint64_t fnv = 14695981039346656037ull;  // FNV-1a of the content
        bool folder = false;
        std::string content;  // the bytes, when keepContents is set
        // When its upload began (the session was made) and when the file was stored.
        std::chrono::steady_clock::time_point begun, stored;
    };
    // What happens to the next piece of a resumable upload.
    enum class Fault { Status, Drop, NoRange, ShortRange };
    struct PutFault {
        Fault kind = Fault::Status;
        int status = 503;
    };

    std::string clientId = "test-client.apps.example";
    std::string email = "player@example.com";
    int expiresIn = 3600;
    // Keeps every uploaded file's bytes in File::content (set before the first upload).
    std::atomic<bool> keepContents{false};

    FakeGoogle() {
        port_ = svr_.bind_to_any_port("127.0.0.1");
        routes();
        thread_ = std::thread([this] { svr_.listen_after_bind(); });
        while (!svr_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~FakeGoogle() {
        svr_.stop();
        thread_.join();
    }
    FakeGoogle(const FakeGoogle&) = delete;
    FakeGoogle& operator=(const FakeGoogle&) = delete;

    std::string root() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }

    // ---- controls (any thread)
    void queuePutFault(PutFault f) {
        std::lock_guard l(mu_);
        putFaults_.push_back(f);
    }
    // Answers the next code exchange of the website with 200 and this body.
    void answerNextToken(nlohmann::json body) {
        std::lock_guard l(mu_);
        tokenAnswer_ = std::move(body);
    }
    // Answers the next one-request (multipart) upload with this status.
    void failSmallUpload(int status) {
        std::lock_guard l(mu_);
        smallFault_ = status;
    }
    // Answers the next file search with this status and body.
    void failSearch(int status, std::string body) {
        std::lock_guard l(mu_);
        searchFault_ = std::make_pair(status, std::move(body));
    }
    // Deletes a file or folder for good, as the player may in Drive's own page.
    void deleteFile(const std::string& id) {
        std::lock_guard l(mu_);
        files_.erase(id);
    }
    // Every refresh token handed out so far is revoked (the website answers invalid_grant).
    void revokeRefreshTokens() {
        std::lock_guard l(mu_);
        refresh_.clear();
    }
    // Every access token handed out so far stops working (Drive answers 401).
    void expireTokens() {
        std::lock_guard l(mu_);
        access_.clear();
    }
    // Expires the tokens after this many more accepted pieces.
    void expireTokensAfterPieces(int n) {
        std::lock_guard l(mu_);
        expireAfter_ = n;
    }
    void setSearchDelay(std::chrono::milliseconds d) {
        std::lock_guard l(mu_);
        searchDelay_ = d;
    }
    // While offline, every request's connection is closed without an answer, as when the network
    // to the service is cut.
    void setOffline(bool off) { offline_ = off; }
    // Holds each piece of a resumable upload this long before reading its body.
    void setPieceDelay(std::chrono::milliseconds d) {
        std::lock_guard l(mu_);
        pieceDelay_ = d;
    }

    // ---- observations
    std::vector<File> files() const {
        std::lock_guard l(mu_);
        std::vector<File> out;
        for (const auto& [id, f] : files_) out.push_back(f);
        return out;
    }
    std::vector<File> folders() const {
        std::vector<File> out;
        for (auto& f : files())
            if (f.folder) out.push_back(f);
        return out;
    }
    std::vector<std::string> contentRanges() const {  // of every piece PUT, in order
        std::lock_guard l(mu_);
        return ranges_;
    }
    int offsetQueries() const { return offsetQueries_; }
    std::string lastSession() const {  // the address of the newest resumable session
        std::lock_guard l(mu_);
        return lastSession_;
    }
    int piecesHeld() const { return piecesHeld_; }     // pieces that have begun their hold
    int finishedAnswers() const { return finishedAnswers_; }  // answers of a finished session
    int dropped() const { return dropped_; }           // requests refused while offline
    int refreshes() const { return refreshes_; }
    int searches() const { return searches_; }
    int unauthorized() const { return unauthorized_; }
    std::string lastTokenExchange() const {
        std::lock_guard l(mu_);
        return lastExchange_;
    }

    static std::uint64_t fnv(std::uint64_t h, const char* d, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            h ^= static_cast<unsigned char>(d[i]);
            h *= 1099511628211ull;
        }
        return h;
    }

private:
    using json = nlohmann::json;
    struct Session {
        File file;
        std::int64_t total = 0;
    };

    static void jsonAnswer(httplib::Response& res, int status, const json& j) {
        res.status = status;
        res.set_content(j.dump(), "application/json; charset=UTF-8");
    }
    static void driveError(httplib::Response& res, int status, const std::string& msg) {
        jsonAnswer(res, status, {{"error", {{"code", status}, {"message", msg}}}});
    }
    static std::map<std::string, std::string> stringMap(const json& j) {
        std::map<std::string, std::string> m;
        if (j.is_object())
            for (auto it = j.begin(); it != j.end(); ++it) m[it.key()] = it.value().get<std::string>();
        return m;
    }
    // A parent the metadata names that is not a folder here (called with mu_ held).
    std::optional<std::string> missingParent(const json& meta) const {
        if (!meta.contains("parents") || !meta["parents"].is_array()) return std::nullopt;
        for (const auto& p : meta["parents"]) {
            auto it = p.is_string() ? files_.find(p.get<std::string>()) : files_.end();
            if (it == files_.end() || !it->second.folder) return p.is_string() ? p.get<std::string>() : std::string("?");
        }
        return std::nullopt;
    }
    File fileFrom(const json& meta) {
        File f;
        f.id = "f" + std::to_string(++nextId_);
        f.name = meta.value("name", "");
        f.mimeType = meta.value("mimeType", "");
        if (meta.contains("parents")) f.parents = meta["parents"].get<std::vector<std::string>>();
        f.appProperties = stringMap(meta.value("appProperties", json::object()));
        f.properties = stringMap(meta.value("properties", json::object()));
        f.copyRequiresWriterPermission = meta.value("copyRequiresWriterPermission", true);
        return f;
    }
    // Checks the bearer token; answers 401 and false when it is not valid.
    bool authorized(const httplib::Request& req, httplib::Response& res) {
        std::string h = req.get_header_value("Authorization");
        std::lock_guard l(mu_);
        if (h.rfind("Bearer ", 0) == 0 && access_.count(h.substr(7))) return true;
        ++unauthorized_;
        driveError(res, 401, "Request had invalid authentication credentials.");
        return false;
    }
    bool authorizedQuiet(const httplib::Request& req) {
        std::string h = req.get_header_value("Authorization");
        std::lock_guard l(mu_);
        return h.rfind("Bearer ", 0) == 0 && access_.count(h.substr(7));
    }
    std::string newAccess() {
        std::string t = "ya29.access-" + std::to_string(++nextToken_);
        access_.insert(t);
        return t;
    }
    static std::string challengeOf(const std::string& verifier) { return gdrive::pkceChallenge(verifier); }

    void routes() {
        svr_.set_pre_routing_handler([this](const httplib::Request&, httplib::Response& res) {
            if (!offline_) return httplib::Server::HandlerResponse::Unhandled;
            ++dropped_;
            // The head goes out, then the connection closes before the promised body.
            res.status = 502;
            res.set_content_provider(100, "text/plain",
                                     [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
            return httplib::Server::HandlerResponse::Handled;
        });
        // The companion website.
        svr_.Get("/api/config", [this](const httplib::Request&, httplib::Response& res) {
            jsonAnswer(res, 200, {{"clientId", clientId}});
        });
        svr_.Post("/api/token", [this](const httplib::Request& req, httplib::Response& res) {
            json b = json::parse(req.body, nullptr, false);
            std::lock_guard l(mu_);
            lastExchange_ = req.body;
            if (!b.is_object() || req.get_header_value("Content-Type") != "application/json")
                return jsonAnswer(res, 400, {{"error", "invalid_request"}});
            auto it = codes_.find(b.value("code", ""));
            if (it == codes_.end())
                return jsonAnswer(res, 400, {{"error", "invalid_grant"}, {"error_description", "Bad code"}});
            if (tokenAnswer_) {
                jsonAnswer(res, 200, *tokenAnswer_);
                tokenAnswer_.reset();
                return;
            }
            auto [challenge, redirect] = it->second;
            codes_.erase(it);
            if (challengeOf(b.value("code_verifier", "")) != challenge)
                return jsonAnswer(res, 400, {{"error", "invalid_grant"}, {"error_description", "PKCE check failed"}});
            if (b.value("redirect_uri", "") != redirect)
                return jsonAnswer(res, 400, {{"error", "redirect_uri_mismatch"}});
            std::string refresh = "1//refresh-" + std::to_string(++nextToken_);
            refresh_.insert(refresh);
            jsonAnswer(res, 200,
                       {{"access_token", newAccess()}, {"refresh_token", refresh}, {"expires_in", expiresIn}});
        });
        svr_.Post("/api/refresh", [this](const httplib::Request& req, httplib::Response& res) {
            json b = json::parse(req.body, nullptr, false);
            std::lock_guard l(mu_);
            ++refreshes_;
            if (!b.is_object() || !refresh_.count(b.value("refresh_token", "")))
                return jsonAnswer(res, 400, {{"error", "invalid_grant"}, {"error_description", "Token has been revoked."}});
            jsonAnswer(res, 200, {{"access_token", newAccess()}, {"expires_in", expiresIn}});
        });

        // Google's authorisation page: consents at once and redirects with a code.
        svr_.Get("/o/oauth2/v2/auth", [this](const httplib::Request& req, httplib::Response& res) {
            if (req.get_param_value("client_id") != clientId || req.get_param_value("response_type") != "code" ||
                req.get_param_value("code_challenge_method") != "S256" ||
                req.get_param_value("code_challenge").size() != 43 || req.get_param_value("access_type") != "offline") {
                res.status = 400;
                return;
            }
            std::string code;
            {
                std::lock_guard l(mu_);
                code = "4/code-" + std::to_string(++nextToken_);
                codes_[code] = {req.get_param_value("code_challenge"), req.get_param_value("redirect_uri")};
            }
            res.status = 302;
            res.set_header("Location", req.get_param_value("redirect_uri") + "?state=" +
                                           gdrive::queryEscape(req.get_param_value("state")) +
                                           "&code=" + gdrive::queryEscape(code) + "&scope=" +
                                           gdrive::queryEscape(req.get_param_value("scope")));
        });

        // Drive.
        svr_.Get("/drive/v3/about", [this](const httplib::Request& req, httplib::Response& res) {
            if (!authorized(req, res)) return;
            jsonAnswer(res, 200, {{"user", {{"emailAddress", email}}}});
        });
        svr_.Get("/drive/v3/files", [this](const httplib::Request& req, httplib::Response& res) {
            if (!authorized(req, res)) return;
            std::chrono::milliseconds delay;
            {
                std::lock_guard l(mu_);
                ++searches_;
                delay = searchDelay_;
                if (searchFault_) {
                    res.status = searchFault_->first;
                    res.set_content(searchFault_->second, "application/json");
                    searchFault_.reset();
                    return;
                }
            }
            std::this_thread::sleep_for(delay);
            // Drive's query language as far as the program uses it: appProperties clauses and the bin.
            const std::string q = req.get_param_value("q");
            std::map<std::string, std::string> want;
            std::string_view rest = q;
            for (;;) {
                const std::string_view head = "appProperties has { key='", mid = "' and value='", tail = "' } and ";
                if (!rest.starts_with(head)) break;
                const auto k = rest.find(mid), v = rest.find(tail);
                if (k == std::string_view::npos || v == std::string_view::npos || v < k) break;
                want[std::string(rest.substr(head.size(), k - head.size()))] = rest.substr(k + mid.size(), v - k - mid.size());
                rest.remove_prefix(v + tail.size());
            }
            if (want.empty() || rest != "trashed=false" || req.get_param_value("fields") != "files(id)" ||
                req.get_param_value("spaces") != "drive")
                return driveError(res, 400, "Invalid query");
            json list = json::array();
            std::lock_guard l(mu_);
            for (const auto& [id, f] : files_) {
                bool all = true;
                for (const auto& [k, v] : want) all = all && f.appProperties.count(k) && f.appProperties.at(k) == v;
                if (all) list.push_back({{"id", id}});
            }
            jsonAnswer(res, 200, {{"files", list}});
        });
        svr_.Post("/drive/v3/files", [this](const httplib::Request& req, httplib::Response& res) {
            if (!authorized(req, res)) return;
            json meta = json::parse(req.body, nullptr, false);
            if (!meta.is_object() || meta.value("mimeType", "") != "application/vnd.google-apps.folder")
                return driveError(res, 400, "Bad folder");
            std::lock_guard l(mu_);
            File f = fileFrom(meta);
            f.folder = true;
            files_[f.id] = f;
            jsonAnswer(res, 200, {{"id", f.id}});
        });
        svr_.Post("/upload/drive/v3/files", [this](const httplib::Request& req, httplib::Response& res) {
            if (!authorized(req, res)) return;
            std::string type = req.get_param_value("uploadType");
            if (type == "multipart") return multipart(req, res);
            if (type != "resumable") return driveError(res, 400, "Bad uploadType");
            json meta = json::parse(req.body, nullptr, false);
            if (!meta.is_object() || req.get_header_value("Content-Type") != "application/json; charset=UTF-8")
                return driveError(res, 400, "Bad metadata");
            std::lock_guard l(mu_);
            Session s;
            if (auto missing = missingParent(meta)) return driveError(res, 404, "File not found: " + *missing + ".");
            s.file = fileFrom(meta);
            s.file.begun = std::chrono::steady_clock::now();
            s.total = std::stoll(req.get_header_value("X-Upload-Content-Length"));
            std::string id = "sess" + std::to_string(++nextId_);
            sessions_[id] = s;
            res.status = 200;
            lastSession_ = root() + "/upload/drive/v3/files?uploadType=resumable&upload_id=" + id;
            res.set_header("Location", lastSession_);
        });
        svr_.Put("/upload/drive/v3/files",
                 [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                     piece(req, res, reader);
                 });
    }

    void multipart(const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard l(mu_);
            if (smallFault_) {
                driveError(res, *smallFault_, "Backend Error");
                smallFault_.reset();
                return;
            }
        }
        std::string ct = req.get_header_value("Content-Type");
        const std::string pre = "multipart/related; boundary=";
        if (ct.rfind(pre, 0) != 0) return driveError(res, 400, "Bad content type");
        std::string b = "--" + ct.substr(pre.size());
        const std::string& body = req.body;
        // --b CRLF headers CRLF CRLF json CRLF --b CRLF headers CRLF CRLF data CRLF --b-- CRLF
        auto p1 = body.find(b + "\r\n");
        auto h1 = body.find("\r\n\r\n", p1);
        auto p2 = body.find("\r\n" + b + "\r\n", h1);
        auto h2 = body.find("\r\n\r\n", p2 + 2);
        auto end = body.rfind("\r\n" + b + "--\r\n");
        if (p1 != 0 || h1 == std::string::npos || p2 == std::string::npos || h2 == std::string::npos ||
            end == std::string::npos || end < h2)
            return driveError(res, 400, "Bad multipart body");
        if (body.substr(p1 + b.size() + 2, h1 - p1 - b.size() - 2) != "Content-Type: application/json; charset=UTF-8")
            return driveError(res, 400, "Bad metadata part");
        json meta = json::parse(body.substr(h1 + 4, p2 - h1 - 4), nullptr, false);
        if (!meta.is_object()) return driveError(res, 400, "Bad metadata");
        std::string data = body.substr(h2 + 4, end - h2 - 4);
        std::lock_guard l(mu_);
        if (auto missing = missingParent(meta)) return driveError(res, 404, "File not found: " + *missing + ".");
        File f = fileFrom(meta);
        f.size = static_cast<std::int64_t>(data.size());
        f.fnv = fnv(f.fnv, data.data(), data.size());
        if (keepContents) f.content = data;
        f.begun = f.stored = std::chrono::steady_clock::now();
        files_[f.id] = f;
        jsonAnswer(res, 200, {{"id", f.id}});
    }

    void piece(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
        std::string range = req.get_header_value("Content-Range");
        std::string id = req.get_param_value("upload_id");
        // The body is hashed as it arrives, never held whole.
        std::int64_t got = 0, first = 0, last = -1, total = 0, have = 0, limit = 0;
        std::uint64_t hash = 0;
        bool parsed = std::sscanf(range.c_str(), "bytes %lld-%lld/%lld", reinterpret_cast<long long*>(&first),
                                  reinterpret_cast<long long*>(&last), reinterpret_cast<long long*>(&total)) == 3;
        std::optional<PutFault> fault;
        bool ok = authorizedQuiet(req);
        std::string content;
        std::chrono::milliseconds hold{0};
        {
            std::lock_guard l(mu_);
            auto it = sessions_.find(id);
            if (ok && parsed && it != sessions_.end()) {
                have = it->second.file.size;
                hash = it->second.file.fnv;
                if (keepContents) content = it->second.file.content;
                limit = last + 1;
                if (!putFaults_.empty()) {
                    fault = putFaults_.front();
                    putFaults_.pop_front();
                    if (fault->kind == Fault::ShortRange) limit = first + (last - first + 1) / 2;
                    if (fault->kind == Fault::Status || fault->kind == Fault::Drop || fault->kind == Fault::NoRange)
                        limit = 0;
                }
            }
        }
        {
            std::lock_guard l(mu_);
            hold = range.rfind("bytes */", 0) == 0 ? std::chrono::milliseconds(0) : pieceDelay_;
        }
        if (hold.count() > 0) {
            ++piecesHeld_;
            std::this_thread::sleep_for(hold);
        }
        std::int64_t kept = have;
        reader([&](const char* d, std::size_t n) {
            std::int64_t at = first + got;
            got += static_cast<std::int64_t>(n);
            std::int64_t from = std::max(at, kept), to = std::min(at + static_cast<std::int64_t>(n), limit);
            if (from == kept && to > from) {
                hash = fnv(hash, d + (from - at), static_cast<std::size_t>(to - from));
                if (keepContents) content.append(d + (from - at), static_cast<std::size_t>(to - from));
                kept = to;
            }
            return true;
        });
        if (!authorized(req, res)) return;
        std::unique_lock l(mu_);
        auto it = sessions_.find(id);
        if (it == sessions_.end()) {
            // A finished session answers with its file, as Google's does, to a status query or a
            // piece sent again.
            if (auto d = finished_.find(id); d != finished_.end()) {
                ++finishedAnswers_;
                return jsonAnswer(res, 200, {{"id", d->second}});
            }
            // A session of another account (upload_id "forbidden…") is refused, not unknown.
            if (id.rfind("forbidden", 0) == 0)
                return driveError(res, 403, "The user does not have sufficient permissions for this file.");
            // Drive's rate limit (upload_id "ratelimited…"): a 403 with its reason.
            if (id.rfind("ratelimited", 0) == 0)
                return jsonAnswer(res, 403, {{"error", {{"errors", json::array({{{"domain", "usageLimits"}, {"reason", "userRateLimitExceeded"},
                                                                                 {"message", "User Rate Limit Exceeded"}}})},
                                                        {"code", 403}, {"message", "User Rate Limit Exceeded"}}}});
            return driveError(res, 404, "No such session");
        }
        Session& s = it->second;
        auto answer308 = [&] {
            res.status = 308;
            if (s.file.size > 0) res.set_header("Range", "bytes=0-" + std::to_string(s.file.size - 1));
        };
        if (range.rfind("bytes */", 0) == 0) {
            ++offsetQueries_;
            return answer308();
        }
        ranges_.push_back(range);
        if (!parsed || total != s.total || last - first + 1 != got || first > have)
            return driveError(res, 400, "Bad Content-Range " + range);
        if (fault) {
            switch (fault->kind) {
                case Fault::Status:
                    return driveError(res, fault->status, "Injected");
                case Fault::Drop:
                    // The head goes out, then the connection closes before the promised body.
                    res.status = 502;
                    res.set_content_provider(
                        100, "application/json", [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
                    return;
                case Fault::NoRange:
                    // The service lost everything of this session so far.
                    s.file.size = 0;
                    s.file.fnv = File{}.fnv;
                    s.file.content.clear();
                    res.status = 308;
                    return;
                case Fault::ShortRange:
                    break;  // half of the piece was kept
            }
        }
        s.file.size = kept;
        s.file.fnv = hash;
        if (keepContents) s.file.content = std::move(content);
        if (!fault && expireAfter_ > 0 && --expireAfter_ == 0) access_.clear();
        if (s.file.size == s.total) {
            File f = s.file;
            f.stored = std::chrono::steady_clock::now();
            files_[f.id] = f;
            finished_[id] = f.id;
            sessions_.erase(it);
            return jsonAnswer(res, 200, {{"id", f.id}, {"name", f.name}});
        }
        answer308();
    }

    httplib::Server svr_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mu_;
    std::map<std::string, File> files_;
    std::map<std::string, Session> sessions_;
    std::map<std::string, std::string> finished_;  // session -> file id
    std::map<std::string, std::pair<std::string, std::string>> codes_;  // code -> challenge, redirect
    std::set<std::string> access_, refresh_;
    std::deque<PutFault> putFaults_;
    std::optional<std::pair<int, std::string>> searchFault_;
    std::optional<int> smallFault_;
    std::string lastSession_;
    std::optional<nlohmann::json> tokenAnswer_;
    std::vector<std::string> ranges_;
    std::string lastExchange_;
    std::chrono::milliseconds searchDelay_{0}, pieceDelay_{0};
    std::atomic<bool> offline_{false};
    int expireAfter_ = 0;
    int nextId_ = 0, nextToken_ = 0;
    std::atomic<int> offsetQueries_{0}, refreshes_{0}, searches_{0}, unauthorized_{0}, piecesHeld_{0}, dropped_{0},
        finishedAnswers_{0};
};

}  // namespace pelorin::test
