#pragma once
// The Google Drive client: sign-in through the companion website (OAuth 2.0 with PKCE, the website
// holding the OAuth client), the access token renewed through the website, the program's Drive
// folder, and uploads (one request for small files, resumable in 8 MiB pieces for clips).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/result.hpp"
#include "platform/http.hpp"

namespace pelorin::gdrive {

// The Google endpoints: the authorisation URL and the Drive API and upload bases.
struct Bases {
    std::string auth;    // ".../o/oauth2/v2/auth"
    std::string api;     // ".../drive/v3"
    std::string upload;  // ".../upload/drive/v3"
};

// Google's own endpoints, or those of a test service at PL_TEST_GOOGLE when it is set.
Bases googleBases();
Bases basesAt(std::string_view root);

inline constexpr const char* kRedirectURI = "http://127.0.0.1:47321/oauth/callback";
inline constexpr std::int64_t kChunk = 8 * 1024 * 1024;
inline constexpr int kMaxFailures = 5;  // consecutive failed pieces allowed; one more ends the upload

using Transport = std::function<base::Result<platform::HttpResponse>(const base::Context&, const platform::HttpRequest&)>;
using Progress = std::function<void(std::int64_t sent, std::int64_t total)>;
using Properties = std::map<std::string, std::string>;

// A resumable upload's session kept by the caller, so that an upload cut short (even by the end of
// the program) goes on in the same session instead of making a second file: `session` names one
// begun earlier (empty: none); `begun` is told of a new one before any of its bytes are sent.
struct Resume {
    std::string session;
    std::function<void(const std::string&)> begun;
};

// What the service says of a resumable session.
struct SessionState {
    bool done = false;      // the file exists (id)
    bool gone = false;      // the session is unknown or expired
    std::int64_t offset = 0;  // bytes it has, when neither
    std::string id;
};
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Options {
    std::filesystem::path tokenFile;  // "google.json"
    std::string siteURL;
    std::string clientID;  // empty: asked from the website (EnsureClientID)
    std::string redirectURI = kRedirectURI;
    Bases bases = googleBases();
    Transport http;  // none: the platform client with requestTimeout per request
    std::chrono::milliseconds requestTimeout{60000};
    // Diagnostic lines (not shown to the user); none: the standard log.
    std::function<void(std::string_view)> log;
    // The pause between failed pieces of an upload; false when the context ended. None: a wait on the context.
    std::function<bool(const base::Context&, std::chrono::milliseconds)> pause;
    std::chrono::milliseconds pauseUnit{2000};  // the n-th consecutive failure waits n units
    std::function<std::chrono::system_clock::time_point()> now;  // none: the system clock
};

// The token answer of the companion website.
struct TokenResp {
    std::string accessToken, refreshToken, error, errorDescription;
    std::int64_t expiresIn = 0;
};

class Client {
public:
    // Creates the client and loads the token file.
    explicit Client(Options opts);
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sign-in.
    base::Status EnsureClientID(const base::Context& ctx);
    std::string ClientID() const;
    void SetClientID(std::string id);
    bool SignedIn() const;
    // Not signed in because the kept sign-in stopped working: it cannot be decrypted, or Google
    // refused it. Until the next sign-in or sign-out.
    bool NeedsSignIn() const;
    std::string Email() const;
    std::string FolderID() const;
    void SignOut();
    std::string AuthURL();
    base::Status Finish(const base::Context& ctx, const std::string& code, const std::string& state);
    void Load();
    base::Status save();
    void diag(const std::string& line) const;  // a diagnostic line: to Options::log, else the standard log
    base::Result<std::string> token(const base::Context& ctx);
    base::Result<TokenResp> postSite(const base::Context& ctx, const std::string& path, const std::string& jsonBody);

    // Drive.
    // One authorised Drive request; a status of 400 or more is an error. A 401 drops the access token
    // and the request is sent once more with a renewed one.
    base::Result<platform::HttpResponse> request(const base::Context& ctx, const std::string& method,
                                                 const std::string& url, const std::string& body,
                                                 const Headers& headers);
    base::Result<std::string> fetchEmail(const base::Context& ctx);
    base::Result<std::string> Folder(const base::Context& ctx);
    // The id of a file in Drive, not in the bin, whose appProperties hold all of props; "" for none.
    base::Result<std::string> FindFile(const base::Context& ctx, const Properties& props);
    base::Result<std::string> UploadSmall(const base::Context& ctx, const std::string& name, const std::string& type,
                                          const Properties& props, std::string_view data);
    base::Result<std::string> UploadFile(const base::Context& ctx, const std::filesystem::path& path,
                                         const std::string& name, const std::string& type, const Properties& props,
                                         const Progress& progress, const Resume& resume = {});
    // Asks the service how far a resumable session got (PUT "bytes */size"; size -1: unknown).
    base::Result<SessionState> sessionState(const base::Context& ctx, const std::string& session, std::int64_t size);

private:
    base::Result<platform::HttpResponse> send(const base::Context& ctx, platform::HttpRequest req);
    std::string site() const;
    std::chrono::system_clock::time_point now() const;
    void dropAccess(const std::string& access);
    std::string fileMetadata(const std::string& name, const std::string& type, const Properties& props,
                             const std::string& folder) const;
    base::Result<std::string> uploadSmallTo(const base::Context& ctx, const std::string& folder, const std::string& name,
                                            const std::string& type, const Properties& props, std::string_view data);
    // Drops the kept folder id when it is still id (Drive said it is gone), so Folder looks again.
    void forgetFolder(const std::string& id);
    // make(folder) for a new file in the program's folder; when Drive answers that the folder is gone
    // (deleted by the player), once more into one found or made again.
    template <class Make>
    auto intoFolder(const base::Context& ctx, Make&& make) -> decltype(make(std::string())) {
        for (int attempt = 0;; ++attempt) {
            auto folder = Folder(ctx);
            if (!folder) return folder.error();
            auto made = make(*folder);
            if (attempt > 0 || made || !made.error().is(base::ErrorKind::NotFound)) return made;
            forgetFolder(*folder);
        }
    }

    Options o_;
    mutable std::mutex mu_;  // guards the fields below; never held during a request
    std::string clientID_;
    std::string refresh_, access_, email_, folderID_, verifier_, state_;
    std::string undecrypted_;   // the file's protected token that could not be decrypted
    bool needsSignIn_ = false;  // see NeedsSignIn
    std::chrono::system_clock::time_point expires_{};
    // Serialises finding or creating the folder, so that two first uploads make one folder.
    std::mutex folderMu_;
    std::atomic<bool> saidNoKeyring_{false};  // the log line about a missing keyring is written once
};

// Helpers, exposed for tests.
std::string randString(std::size_t n);          // n random bytes as base64url
std::string queryEscape(std::string_view s);
std::string pkceChallenge(std::string_view verifier);
// The number after the last "-" of a Range header, plus one; 0 when there is none.
std::int64_t nextOffset(std::string_view range);

}  // namespace pelorin::gdrive
