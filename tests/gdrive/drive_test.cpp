#include "gdrive/drive.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/base64.hpp"
#include "i18n/i18n.hpp"
#include "platform/secret.hpp"
#include "support/fake_google.hpp"
#include "support/temp_dir.hpp"

namespace pelorin {
namespace {

using namespace std::chrono_literals;
using test::FakeGoogle;
using Fault = FakeGoogle::Fault;

constexpr std::int64_t kClip = 20'000'000;

std::string stoppedPrefix() { return i18n::T("drive.uploadStopped", ""); }

// A file of size bytes with a fixed pattern, and the pattern's FNV-1a.
std::uint64_t makeFile(const std::filesystem::path& p, std::int64_t size) {
    std::ofstream out(p, std::ios::binary);
    std::string block(1 << 20, '\0');
    std::uint64_t h = FakeGoogle::File{}.fnv;
    for (std::int64_t done = 0; done < size;) {
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((done + i) * 7 % 251);
        std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(size - done, block.size()));
        out.write(block.data(), static_cast<std::streamsize>(n));
        h = FakeGoogle::fnv(h, block.data(), n);
        done += static_cast<std::int64_t>(n);
    }
    return h;
}

struct Fixture : ::testing::Test {
    FakeGoogle google;
    test::TempDir dir;
    base::Context ctx;
    std::vector<std::chrono::milliseconds> pauses;
    std::vector<std::string> logLines;
    std::mutex logMu;

    gdrive::Options options() {
        gdrive::Options o;
        o.tokenFile = dir / "google.json";
        o.siteURL = google.root() + "/";  // a trailing "/" must not double the paths' slash
        o.bases = gdrive::basesAt(google.root());
        o.pause = [this](const base::Context&, std::chrono::milliseconds d) {
            pauses.push_back(d);
            return true;
        };
        o.log = [this](std::string_view line) {
            std::lock_guard l(logMu);
            logLines.emplace_back(line);
        };
        return o;
    }

    // Follows the authorisation URL like a browser and answers the redirect's code and state.
    std::pair<std::string, std::string> authorise(gdrive::Client& c) {
        std::string url = c.AuthURL();
        EXPECT_EQ(url.rfind(google.root() + "/o/oauth2/v2/auth?", 0), 0u) << url;
        httplib::Client http(google.root());
        auto res = http.Get(url.substr(google.root().size()));
        EXPECT_TRUE(res);
        if (!res) return {};
        EXPECT_EQ(res->status, 302);
        std::string loc = res->get_header_value("Location");
        EXPECT_EQ(loc.rfind(gdrive::kRedirectURI, 0), 0u) << loc;
        httplib::Params params;
        httplib::detail::parse_query_text(loc.substr(loc.find('?') + 1), params);
        return {params.find("code")->second, params.find("state")->second};
    }

    std::unique_ptr<gdrive::Client> signedIn() {
        auto c = std::make_unique<gdrive::Client>(options());
        EXPECT_TRUE(c->EnsureClientID(ctx));
        auto [code, state] = authorise(*c);
        auto st = c->Finish(ctx, code, state);
        EXPECT_TRUE(st) << (st ? "" : st.error().message);
        return c;
    }
};

TEST_F(Fixture, SignInRefusesWrongStateThenSucceedsAndPersists) {
    gdrive::Client c(options());
    EXPECT_FALSE(c.SignedIn());
    ASSERT_TRUE(c.EnsureClientID(ctx));
    EXPECT_EQ(c.ClientID(), google.clientId);

    auto [code, state] = authorise(c);
    ASSERT_FALSE(code.empty());
    auto wrong = c.Finish(ctx, code, state + "x");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message, i18n::T("drive.stateMismatch"));
    EXPECT_FALSE(c.Finish(ctx, code, ""));
    EXPECT_FALSE(c.SignedIn());
    EXPECT_FALSE(std::filesystem::exists(dir / "google.json"));

    auto ok = c.Finish(ctx, code, state);
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_TRUE(c.SignedIn());
    EXPECT_EQ(c.Email(), google.email);
    // The exchange carried the verifier (64 characters) that the fake checked against the challenge.
    auto exchange = nlohmann::json::parse(google.lastTokenExchange());
    EXPECT_EQ(exchange["code_verifier"].get<std::string>().size(), 64u);
    EXPECT_EQ(exchange["redirect_uri"], gdrive::kRedirectURI);
    // The redirect cannot be used twice.
    EXPECT_FALSE(c.Finish(ctx, code, state));

    std::string text = test::readFile(dir / "google.json");
    auto j = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"refresh_token", "email", "folder_id"}));
    EXPECT_NE(text.find("\n  \"email\""), std::string::npos);
#ifndef _WIN32
    EXPECT_EQ(std::filesystem::status(dir / "google.json").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // No keyring in the tests: the token is kept as it is, said once in the log.
    EXPECT_EQ(j["refresh_token"].get<std::string>().rfind("1//refresh-", 0), 0u);
    ASSERT_EQ(logLines.size(), 1u);
    EXPECT_NE(logLines[0].find("no keyring was found"), std::string::npos) << logLines[0];
#else
    // DPAPI: the stored value is not the token.
    EXPECT_EQ(j["refresh_token"].get<std::string>().find("1//refresh-"), std::string::npos);
#endif

    gdrive::Client again(options());
    EXPECT_TRUE(again.SignedIn());
    EXPECT_EQ(again.Email(), google.email);
    auto token = again.token(ctx);  // renews through the website with the stored refresh token
    ASSERT_TRUE(token) << token.error().message;
    EXPECT_EQ(google.refreshes(), 1);

    again.SignOut();
    EXPECT_FALSE(again.SignedIn());
    EXPECT_FALSE(std::filesystem::exists(dir / "google.json"));
    auto out = again.token(ctx);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, i18n::T("drive.notSignedIn"));
}

TEST_F(Fixture, SiteFailures) {
    struct Case {
        const char* name;
        std::string site;
        std::string want;
    };
    httplib::Server html;
    html.Get("/api/config", [](const httplib::Request&, httplib::Response& r) {
        r.status = 500;
        r.set_content("<html>oops</html>", "text/html");
    });
    int port = html.bind_to_any_port("127.0.0.1");
    std::thread t([&] { html.listen_after_bind(); });
    while (!html.is_running()) std::this_thread::sleep_for(1ms);
    std::string closedURL = "http://127.0.0.1:1";  // nothing listens there
    for (const Case& k : std::vector<Case>{
             {"no site", "", i18n::T("site.notFromSite")},
             {"html page", "http://127.0.0.1:" + std::to_string(port), i18n::T("site.noClient")},
             {"unreachable", closedURL, i18n::T("site.unreachable", closedURL, "")},
         }) {
        auto o = options();
        o.siteURL = k.site;
        gdrive::Client c(o);
        auto st = c.EnsureClientID(ctx);
        ASSERT_FALSE(st) << k.name;
        EXPECT_EQ(st.error().message.substr(0, k.want.size()), k.want) << k.name;
    }
    html.stop();
    t.join();
}

// The website's 200 that lacks the access token, or the refresh token, signs nobody in.
TEST_F(Fixture, TokenAnswersWithoutTheirTokensSignNobodyIn) {
    const struct {
        nlohmann::json answer;
        std::string says;
    } cases[] = {
        {{{"access_token", ""}, {"refresh_token", "1//r"}, {"expires_in", 3600}}, "Google sign-in failed (200"},
        {{{"refresh_token", "1//r"}, {"expires_in", 3600}}, "Google sign-in failed (200"},
        {{{"access_token", "a"}, {"expires_in", 3600}}, i18n::T("drive.noRefresh")},
    };
    i18n::Set("en");
    for (const auto& k : cases) {
        SCOPED_TRACE(k.answer.dump());
        gdrive::Client c(options());
        ASSERT_TRUE(c.EnsureClientID(ctx));
        auto [code, state] = authorise(c);
        google.answerNextToken(k.answer);
        auto st = c.Finish(ctx, code, state);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message.rfind(k.says, 0), 0u) << st.error().message;
        EXPECT_FALSE(c.SignedIn());
        EXPECT_FALSE(std::filesystem::exists(dir / "google.json"));
    }
}

TEST_F(Fixture, TokenRenewedSixtySecondsBeforeExpiry) {
    auto clock = std::make_shared<std::chrono::system_clock::time_point>(std::chrono::system_clock::now());
    auto o = options();
    o.now = [clock] { return *clock; };
    gdrive::Client c(o);
    ASSERT_TRUE(c.EnsureClientID(ctx));
    auto [code, state] = authorise(c);
    ASSERT_TRUE(c.Finish(ctx, code, state));
    auto first = c.token(ctx);
    ASSERT_TRUE(first);
    *clock += 3539s;
    EXPECT_EQ(*c.token(ctx), *first);
    EXPECT_EQ(google.refreshes(), 0);
    *clock += 2s;
    auto renewed = c.token(ctx);
    ASSERT_TRUE(renewed);
    EXPECT_NE(*renewed, *first);
    EXPECT_EQ(google.refreshes(), 1);
}

TEST_F(Fixture, ExpiredTokenIsDroppedAndTheRequestSentAgain) {
    auto c = signedIn();
    google.expireTokens();
    auto email = c->fetchEmail(ctx);
    ASSERT_TRUE(email) << email.error().message;
    EXPECT_EQ(*email, google.email);
    EXPECT_EQ(google.unauthorized(), 1);
    EXPECT_EQ(google.refreshes(), 1);
}

// An error answer is shown by its reason: Drive's message, else the first line, never more than 300
// bytes (and never half a character).
TEST_F(Fixture, DriveErrorsKeepTheirReason) {
    auto c = signedIn();
    const std::string google15 = R"({
 "error": {
  "errors": [
   {
    "domain": "global",
    "reason": "insufficientFilePermissions",
    "message": "The user does not have sufficient permissions for this file."
   }
  ],
  "code": 403,
  "message": "The user does not have sufficient permissions for this file."
 }
}
)";
    const struct {
        std::string body, says;
    } cases[] = {
        {google15, "The user does not have sufficient permissions for this file."},
        {"  Service Unavailable\r\n<html>\n<body>busy</body>\n", "Service Unavailable"},
        {"  " + std::string(2500, 'x'), std::string(300, 'x')},
        {std::string(299, 'x') + "\u00e9\u00e9", std::string(299, 'x')},
    };
    for (const auto& k : cases) {
        google.failSearch(403, k.body);
        auto r = c->Folder(ctx);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "Google Drive GET: 403 " + k.says);
    }
}

TEST_F(Fixture, UploadsTwentyMillionBytesInThreePieces) {
    auto c = signedIn();
    auto hash = makeFile(dir / "clip.mp4", kClip);
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    gdrive::Properties props = {{"pl", "match"}, {"sc", "3-1"}, {"op", "KAZUYA"}};
    auto id = c->UploadFile(ctx, dir / "clip.mp4", "2026-12-15 14.03 vs KAZUYA (WIN 3-1).mp4", "video/mp4", props,
                            [&](std::int64_t s, std::int64_t t) { progress.emplace_back(s, t); });
    ASSERT_TRUE(id) << id.error().message;
    EXPECT_EQ(google.contentRanges(),
              (std::vector<std::string>{"bytes 0-8388607/20000000", "bytes 8388608-16777215/20000000",
                                        "bytes 16777216-19999999/20000000"}));
    EXPECT_EQ(progress, (std::vector<std::pair<std::int64_t, std::int64_t>>{
                            {8388608, kClip}, {16777216, kClip}, {kClip, kClip}}));
    auto folders = google.folders();
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders[0].name, "Pelorin");
    EXPECT_EQ(c->FolderID(), folders[0].id);
    EXPECT_NE(test::readFile(dir / "google.json").find(folders[0].id), std::string::npos);
    bool found = false;
    for (const auto& f : google.files()) {
        if (f.id != *id) continue;
        found = true;
        EXPECT_EQ(f.name, "2026-12-15 14.03 vs KAZUYA (WIN 3-1).mp4");
        EXPECT_EQ(f.mimeType, "video/mp4");
        EXPECT_EQ(f.parents, std::vector<std::string>{folders[0].id});
        EXPECT_EQ(f.appProperties, props);
        EXPECT_EQ(f.properties, props);
        EXPECT_FALSE(f.copyRequiresWriterPermission);
        EXPECT_EQ(f.size, kClip);
        EXPECT_EQ(f.fnv, hash);
    }
    EXPECT_TRUE(found);
    EXPECT_TRUE(pauses.empty());

    // The thumbnail in one multipart request, into the same folder.
    std::string jpeg = "\xff\xd8\xff\xe0 not really a jpeg \r\n--\r\n\xff\xd9";
    auto small = c->UploadSmall(ctx, "thumb.jpg", "image/jpeg", {{"pl", "thumb"}, {"mid", "42"}}, jpeg);
    ASSERT_TRUE(small) << small.error().message;
    for (const auto& f : google.files()) {
        if (f.id != *small) continue;
        EXPECT_EQ(f.mimeType, "image/jpeg");
        EXPECT_EQ(f.parents, std::vector<std::string>{folders[0].id});
        EXPECT_EQ(f.size, static_cast<std::int64_t>(jpeg.size()));
        EXPECT_EQ(f.fnv, FakeGoogle::fnv(FakeGoogle::File{}.fnv, jpeg.data(), jpeg.size()));
        EXPECT_EQ(f.properties.at("mid"), "42");
    }
    EXPECT_EQ(google.searches(), 1);  // the folder is found once per account
}

TEST_F(Fixture, PieceFailuresAndResume) {
    struct Case {
        const char* name;
        std::vector<FakeGoogle::PutFault> faults;
        bool ok;
        std::vector<std::chrono::milliseconds> pauses;
        std::vector<std::string> ranges;  // empty: not checked
    };
    const std::string p0 = "bytes 0-8388607/20000000", p1 = "bytes 8388608-16777215/20000000",
                      p2 = "bytes 16777216-19999999/20000000";
    std::vector<Case> cases = {
        {"503 storm then success", {{Fault::Status, 503}, {Fault::Status, 503}, {Fault::Status, 503}}, true,
         {2s, 4s, 6s}, {p0, p0, p0, p0, p1, p2}},
        {"429 and 500 count as failures", {{Fault::Status, 429}, {Fault::Status, 500}}, true, {2s, 4s}, {}},
        {"six dropped connections stop the upload",
         std::vector<FakeGoogle::PutFault>(6, {Fault::Drop, 0}), false, {2s, 4s, 6s, 8s, 10s}, {}},
        {"five failures are still allowed", std::vector<FakeGoogle::PutFault>(5, {Fault::Drop, 0}), true,
         {2s, 4s, 6s, 8s, 10s}, {}},
        // The service answers 308 without Range: it holds nothing, the first piece goes again.
        {"no Range restarts at zero", {{Fault::NoRange, 0}}, true, {}, {p0, p0, p1, p2}},
        // It kept half of the first piece.
        {"short Range resumes inside the piece", {{Fault::ShortRange, 0}}, true, {},
         {p0, "bytes 4194304-12582911/20000000", "bytes 12582912-19999999/20000000"}},
    };

    auto c = signedIn();
    auto hash = makeFile(dir / "clip.mp4", kClip);
    std::size_t before = 0;
    for (const Case& k : cases) {
        pauses.clear();
        for (const auto& f : k.faults) google.queuePutFault(f);
        int queriesBefore = google.offsetQueries();
        auto id = c->UploadFile(ctx, dir / "clip.mp4", "clip.mp4", "video/mp4", {{"pl", "match"}}, nullptr);
        auto ranges = google.contentRanges();
        std::vector<std::string> mine(ranges.begin() + static_cast<std::ptrdiff_t>(before), ranges.end());
        before = ranges.size();
        EXPECT_EQ(pauses, k.pauses) << k.name;
        // An offset query before every retry.
        EXPECT_EQ(google.offsetQueries() - queriesBefore, static_cast<int>(k.pauses.size())) << k.name;
        if (!k.ranges.empty()) {
            EXPECT_EQ(mine, k.ranges) << k.name;
        }
        if (k.ok) {
            ASSERT_TRUE(id) << k.name << ": " << id.error().message;
            bool complete = false;
            for (const auto& f : google.files())
                if (f.id == *id) complete = f.size == kClip && f.fnv == hash;
            EXPECT_TRUE(complete) << k.name;
        } else {
            ASSERT_FALSE(id) << k.name;
            EXPECT_EQ(id.error().message.rfind(stoppedPrefix(), 0), 0u) << id.error().message;
        }
    }
}

// A session kept by the caller: an attempt that ended goes on in it, a finished one answers with its file without a byte sent again, an unknown one is begun anew.
TEST_F(Fixture, KeptSessionsGoOnAndAreNeverSentTwice) {
    auto c = signedIn();
    auto hash = makeFile(dir / "clip.mp4", kClip);
    std::vector<std::string> begun;
    auto keep = [&](const std::string& session) {
        gdrive::Resume r;
        r.session = session;
        r.begun = [&](const std::string& s) { begun.push_back(s); };
        return r;
    };
    auto clips = [&] {
        std::vector<FakeGoogle::File> out;
        for (const auto& f : google.files())
            if (!f.folder) out.push_back(f);
        return out;
    };
    // The first piece fails six times: the attempt ends with nothing sent.
    for (int i = 0; i <= gdrive::kMaxFailures; ++i) google.queuePutFault({Fault::Status, 503});
    EXPECT_FALSE(c->UploadFile(ctx, dir / "clip.mp4", "clip.mp4", "video/mp4", {{"pl", "match"}}, nullptr, keep("")));
    ASSERT_EQ(begun.size(), 1u);
    EXPECT_NE(begun[0].find("upload_id="), std::string::npos);
    // The next attempt goes on in the same session.
    auto ranges = google.contentRanges().size();
    auto id = c->UploadFile(ctx, dir / "clip.mp4", "clip.mp4", "video/mp4", {{"pl", "match"}}, nullptr, keep(begun[0]));
    EXPECT_EQ(begun.size(), 1u);  // the same session
    ASSERT_TRUE(id) << id.error().message;
    ASSERT_EQ(clips().size(), 1u);
    EXPECT_EQ(clips()[0].fnv, hash);
    EXPECT_GT(google.contentRanges().size(), ranges);
    // The same session again (the answer to its last piece was lost): its file, nothing sent.
    ranges = google.contentRanges().size();
    auto again = c->UploadFile(ctx, dir / "clip.mp4", "clip.mp4", "video/mp4", {{"pl", "match"}}, nullptr,
                               keep(begun[0]));
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(*again, *id);
    EXPECT_EQ(google.contentRanges().size(), ranges);
    EXPECT_EQ(clips().size(), 1u);
    // A rate-limited question about the session is waited out: no new session, the attempt ends.
    const std::size_t sessions = begun.size();
    auto limited = c->UploadFile(ctx, dir / "clip.mp4", "clip.mp4", "video/mp4", {{"pl", "match"}}, nullptr,
                                 keep(google.root() + "/upload/drive/v3/files?uploadType=resumable&upload_id=ratelimited"));
    EXPECT_FALSE(limited);
    EXPECT_EQ(begun.size(), sessions);
    // With the service out of reach, the error never shows the session's address.
    google.setOffline(true);
    auto offline = c->UploadFile(ctx, dir / "clip.mp4", "clip.mp4", "video/mp4", {{"pl", "match"}}, nullptr, keep(begun[0]));
    google.setOffline(false);
    ASSERT_FALSE(offline);
    EXPECT_EQ(offline.error().message.find("upload_id"), std::string::npos) << offline.error().message;
    // A session the service does not know, or refuses (another account's): a new one.
    for (std::string kept : {"gone", "forbidden"}) {
        SCOPED_TRACE(kept);
        const std::size_t before = begun.size(), files = clips().size();
        auto fresh = c->UploadFile(ctx, dir / "clip.mp4", "clip.mp4", "video/mp4", {{"pl", "match"}}, nullptr,
                                   keep(google.root() + "/upload/drive/v3/files?uploadType=resumable&upload_id=" + kept));
        ASSERT_TRUE(fresh) << fresh.error().message;
        EXPECT_EQ(begun.size(), before + 1);
        EXPECT_NE(*fresh, *id);
        EXPECT_EQ(clips().size(), files + 1);
    }
}

TEST_F(Fixture, TokenExpiresMidUpload) {
    auto c = signedIn();
    auto hash = makeFile(dir / "clip.mp4", kClip);
    google.expireTokensAfterPieces(1);
    auto id = c->UploadFile(ctx, dir / "clip.mp4", "clip.mp4", "video/mp4", {{"pl", "match"}}, nullptr);
    ASSERT_TRUE(id) << id.error().message;
    EXPECT_GE(google.unauthorized(), 1);
    EXPECT_GE(google.refreshes(), 1);
    for (const auto& f : google.files())
        if (f.id == *id) {
            EXPECT_EQ(f.fnv, hash);
        }
}

TEST_F(Fixture, TwoFirstUploadsMakeOneFolder) {
    auto c = signedIn();
    google.setSearchDelay(300ms);
    base::Result<std::string> a = base::fail(""), b = base::fail("");
    std::thread t1([&] { a = c->UploadSmall(ctx, "a.jpg", "image/jpeg", {{"pl", "thumb"}}, "a"); });
    std::thread t2([&] { b = c->UploadSmall(ctx, "b.jpg", "image/jpeg", {{"pl", "thumb"}}, "b"); });
    t1.join();
    t2.join();
    ASSERT_TRUE(a) << a.error().message;
    ASSERT_TRUE(b) << b.error().message;
    auto folders = google.folders();
    ASSERT_EQ(folders.size(), 1u);
    for (const auto& f : google.files())
        if (!f.folder) {
            EXPECT_EQ(f.parents, std::vector<std::string>{folders[0].id});
        }
}

// A folder the player deleted in Drive: the next uploads, small and resumable, find that it is gone
// and go into a new one.
TEST_F(Fixture, ADeletedFolderIsMadeAgain) {
    auto c = signedIn();
    makeFile(dir / "clip.mp4", 1000);
    ASSERT_TRUE(c->UploadSmall(ctx, "a.jpg", "image/jpeg", {{"pl", "thumb"}}, "jpeg"));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const std::string old = c->FolderID();
        ASSERT_FALSE(old.empty());
        google.deleteFile(old);
        auto id = round == 0 ? c->UploadSmall(ctx, "b.jpg", "image/jpeg", {{"pl", "thumb"}}, "jpeg")
                             : c->UploadFile(ctx, dir / "clip.mp4", "clip.mp4", "video/mp4", {{"pl", "match"}}, nullptr);
        ASSERT_TRUE(id) << id.error().message;
        const auto folders = google.folders();
        ASSERT_EQ(folders.size(), 1u);
        EXPECT_NE(folders[0].id, old);
        EXPECT_EQ(c->FolderID(), folders[0].id);
        for (const auto& f : google.files()) {
            if (f.id == *id) {
                EXPECT_EQ(f.parents, std::vector<std::string>{folders[0].id});
            }
        }
    }
}

// The kept sign-in as the file holds it: a plain token (no keyring, or an earlier version) is used;
// a protected one that cannot be decrypted is not taken for the token: "sign in again", and the
// file keeps it (the keyring may be unlocked by the next start). A sign-in clears the state.
TEST_F(Fixture, AKeptSignInThatCannotBeDecryptedAsksForANewSignIn) {
    struct Case {
        std::string stored;
        bool signedIn, again;
    } cases[] = {
        {"1//refresh-plain", true, false},
        {"protected:" + base::base64("not anything the keyring made"), false, true},
        {"protected:%%%", false, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.stored);
        const std::string file = nlohmann::json{{"refresh_token", k.stored}, {"email", "player@example.com"}}.dump();
        test::writeFile(dir / "google.json", file);
        gdrive::Client c(options());
        EXPECT_EQ(c.SignedIn(), k.signedIn);
        EXPECT_EQ(c.NeedsSignIn(), k.again);
        EXPECT_EQ(c.Email(), "player@example.com");
        if (!k.again) continue;
        EXPECT_FALSE(c.Folder(ctx));
        EXPECT_EQ(nlohmann::json::parse(test::readFile(dir / "google.json"))["refresh_token"], k.stored);
        ASSERT_TRUE(c.EnsureClientID(ctx));
        auto [code, state] = authorise(c);
        ASSERT_TRUE(c.Finish(ctx, code, state));
        EXPECT_TRUE(c.SignedIn());
        EXPECT_FALSE(c.NeedsSignIn());
    }
}

// A sign-in that Google refuses (revoked, expired: invalid_grant) is dropped and asks for a new one.
TEST_F(Fixture, ARefusedSignInAsksForANewOne) {
    auto c = signedIn();
    google.revokeRefreshTokens();
    google.expireTokens();
    auto r = c->fetchEmail(ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, i18n::T("drive.signInAgain"));
    EXPECT_FALSE(c->SignedIn());
    EXPECT_TRUE(c->NeedsSignIn());
    EXPECT_EQ(nlohmann::json::parse(test::readFile(dir / "google.json"))["refresh_token"], "");
    gdrive::Client again(options());
    EXPECT_FALSE(again.SignedIn());
}

TEST_F(Fixture, MissingFileAndEmptyFile) {
    auto c = signedIn();
    EXPECT_FALSE(c->UploadFile(ctx, dir / "nope.mp4", "x.mp4", "video/mp4", {}, nullptr));
    test::writeFile(dir / "empty.mp4", "");
    auto r = c->UploadFile(ctx, dir / "empty.mp4", "x.mp4", "video/mp4", {}, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, i18n::T("drive.uploadIncomplete"));
}

TEST(Helpers, EncodingsAndRanges) {
    // RFC 7636, appendix B.
    EXPECT_EQ(gdrive::pkceChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    EXPECT_EQ(gdrive::randString(48).size(), 64u);
    EXPECT_EQ(gdrive::randString(16).size(), 22u);
    EXPECT_EQ(gdrive::queryEscape("a b/c"), "a%20b%2Fc");
    EXPECT_EQ(gdrive::nextOffset("bytes=0-4194303"), 4194304);
    EXPECT_EQ(gdrive::nextOffset(""), 0);
}

TEST(Secret, RoundTripOrPlainFallback) {
    std::string token = "1//refresh-token-value";
    auto p = platform::protectSecret(token);
    ASSERT_TRUE(p) << p.error().message;
#ifdef _WIN32
    ASSERT_TRUE(p->isProtected);
    EXPECT_EQ(p->data.find(token), std::string::npos);
    auto back = platform::unprotectSecret(p->data);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, token);
    EXPECT_FALSE(platform::unprotectSecret("garbage that DPAPI never made"));
#else
    // The tests run without a session bus, so without a keyring.
    EXPECT_FALSE(p->isProtected);
    EXPECT_EQ(p->data, token);
    EXPECT_NE(p->why.find("no keyring was found"), std::string::npos) << p->why;
    EXPECT_FALSE(platform::unprotectSecret(p->data));
#endif
}

}  // namespace
}  // namespace pelorin

int main(int argc, char** argv) {
    // No keyring and no proxy: the tests talk to their own loopback services only.
#ifdef _WIN32
    _putenv_s("PL_TEST_GOOGLE", "");
#else
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/pelorin-test-bus", 1);
    unsetenv("http_proxy");
    unsetenv("HTTP_PROXY");
#endif
    pelorin::i18n::Set("en");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
