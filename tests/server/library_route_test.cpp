// The page's match library: thumbnails, match videos streamed in byte ranges from the clips folder
// only, and the clips folder opened in the file manager.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/clip_files.hpp"
#include "server/raw_client.hpp"
#include "support/app_state.hpp"
#include "support/served_app.hpp"

using namespace pelorin;
using test::RawClient;
using test::ServedApp;
using test::request;
namespace fs = std::filesystem;

namespace {

constexpr const char* kClip = "1700000000000000000.mp4";
constexpr std::uint64_t kPart = 4 << 20;  // the most one answer holds

// Bytes that tell their own place: byte i is (i * 7 + i / 251) mod 256.
std::string patterned(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return s;
}

// One request on a fresh connection, answered whole.
test::Answer get(const ServedApp& s, const std::string& target, const std::string& extra = "") {
    RawClient cli(s.port);
    cli.send(request("GET", target, extra));
    auto a = cli.answer();
    return a ? *a : test::Answer{};
}

}  // namespace

TEST(LibraryRoutes, AClipIsServedWholeOrInTheRangeAsked) {
    ServedApp s;
    const std::string bytes = patterned(9 << 20);
    test::writeFile(core::clipsFolder(s.app->Dirs) / kClip, bytes);
    const std::string path = std::string("/clips/") + kClip;
    const std::uint64_t size = bytes.size();

    // Without a Range header: the whole file, sent in pieces.
    auto whole = get(s, path);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.header("Content-Type"), "video/mp4");
    EXPECT_EQ(whole.header("Accept-Ranges"), "bytes");
    EXPECT_TRUE(whole.body == bytes) << whole.body.size();

    struct Case {
        const char* range;
        std::uint64_t first, length;
    };
    const Case parts[] = {
        {"bytes=100-199", 100, 100},
        {"bytes=-10", size - 10, 10},
        {"bytes=0-", 0, kPart},                    // an open range is served a piece at a time
        {"bytes=8388608-", 8388608, size - 8388608},
        {"bytes=5-99999999999", 5, kPart},
        {"Bytes=7-7", 7, 1},
    };
    for (const Case& c : parts) {
        auto a = get(s, path, std::string("Range: ") + c.range + "\r\n");
        EXPECT_EQ(a.status, 206) << c.range;
        EXPECT_EQ(a.header("Content-Range"), "bytes " + std::to_string(c.first) + "-" +
                                                 std::to_string(c.first + c.length - 1) + "/" + std::to_string(size))
            << c.range;
        EXPECT_TRUE(a.body == bytes.substr(c.first, c.length)) << c.range << ": " << a.body.size();
    }
    // Past the end: nothing to send, and the size to ask within.
    auto past = get(s, path, "Range: bytes=" + std::to_string(size) + "-\r\n");
    EXPECT_EQ(past.status, 416);
    EXPECT_EQ(past.header("Content-Range"), "bytes */" + std::to_string(size));
    // Several ranges, or none that reads, are answered with the whole file.
    for (const char* odd : {"bytes=0-1,5-6", "bytes=x-y", "lines=1-2", "bytes=9-3"}) {
        auto a = get(s, path, std::string("Range: ") + odd + "\r\n");
        EXPECT_EQ(a.status, 200) << odd;
        EXPECT_EQ(a.body.size(), size) << odd;
    }
    // The connection stays open for the player's next range.
    auto cli = s.client();
    for (int i = 0; i < 3; ++i) {
        auto a = cli.Get(path, httplib::Headers{{"Range", "bytes=" + std::to_string(i * 1000) + "-" + std::to_string(i * 1000 + 9)}});
        ASSERT_TRUE(a) << i;
        EXPECT_EQ(a->status, 206);
        EXPECT_EQ(a->body, bytes.substr(i * 1000, 10));
    }
}

// Only a clip of the clips folder itself is ever served: no other file, however it is named.
TEST(LibraryRoutes, TheClipRouteNeverLeavesTheClipsFolder) {
    ServedApp s;
    const fs::path clips = core::clipsFolder(s.app->Dirs);
    const std::string secret = "SECRET-CONTENT";
    test::writeFile(s.app->Dirs.Config / "google.json", secret);
    test::writeFile(s.dir / "1700000000000000002.mp4", secret);  // a clip-like name outside the folder
    fs::create_directories(clips / "sub");
    test::writeFile(clips / "sub" / "1700000000000000003.mp4", secret);
    test::writeFile(clips / "notes.txt", secret);
    std::error_code ec;
    fs::create_symlink(s.dir / "1700000000000000002.mp4", clips / "1700000000000000001.mp4", ec);
    const bool linked = !ec;  // links need a right Windows may not give
    test::writeFile(clips / kClip, "clip");

    const std::string targets[] = {
        "/clips/../../roam/Pelorin/google.json",
        "/clips/..%2F..%2Froam%2FPelorin%2Fgoogle.json",
        "/clips/%2e%2e/%2e%2e/roam/Pelorin/google.json",
        "/clips/..%5C..%5Croam%5CPelorin%5Cgoogle.json",
        "/clips/" + (s.dir / "1700000000000000002.mp4").generic_string(),
        "/clips//" + (s.dir / "1700000000000000002.mp4").relative_path().generic_string(),
        "/clips/..%2F1700000000000000002.mp4",
        "/clips/sub/1700000000000000003.mp4",
        "/clips/sub%2F1700000000000000003.mp4",
        "/clips/notes.txt",
        "/clips/",
        "/clips/C:%5CWindows%5Cwin.ini",
        "/clips/1700000000000000001.mp4",  // the link
    };
    for (const std::string& t : targets) {
        if (!linked && t.ends_with("0001.mp4")) continue;
        auto a = get(s, t);
        EXPECT_EQ(a.status, 404) << t;
        EXPECT_EQ(a.body.find(secret), std::string::npos) << t;
    }
    // An encoded name of a real clip is that clip.
    EXPECT_EQ(get(s, "/clips/%31700000000000000000.mp4").body, "clip");

    // The route's guards: the program's own Host, GET, and no other site's page.
    const std::string path = std::string("/clips/") + kClip;
    EXPECT_EQ(get(s, path).status, 200);
    EXPECT_EQ(s.client("evil.example").Get(path)->status, 403);
    EXPECT_EQ(s.client().Post(path, "", "text/plain")->status, 403);
    for (const char* site : {"cross-site", "same-site"})
        EXPECT_EQ(get(s, path, std::string("Sec-Fetch-Site: ") + site + "\r\n").status, 403) << site;
    for (const char* site : {"same-origin", "none"})
        EXPECT_EQ(get(s, path, std::string("Sec-Fetch-Site: ") + site + "\r\n").status, 200) << site;
}

TEST(LibraryRoutes, ThumbnailsAndWhichClipsAreOnThisPC) {
    ServedApp s;
    const fs::path clips = core::clipsFolder(s.app->Dirs);
    core::Job here, gone;
    here.ID = "1700000000000000000";
    here.ClipPath = clips / kClip;
    here.Thumb = {0xFF, 0xD8, 0xFF, 0xD9};
    here.Status = core::JobStatus::Done;
    gone.ID = "1700000000000000005";
    gone.ClipPath = clips / "1700000000000000005.mp4";
    gone.Status = core::JobStatus::Done;
    test::writeFile(here.ClipPath, "clip");
    test::setJobs(*s.app, {here, gone});
    core::App::TestAccess::keepClipsWithin(*s.app);

    auto state = nlohmann::json::parse(s.client().Get("/api/state")->body);
    std::map<std::string, nlohmann::json> byID;
    for (const auto& j : state["jobs"]) byID[j["id"]] = j;
    EXPECT_EQ(byID[here.ID]["clip"], kClip);
    EXPECT_EQ(byID[here.ID]["thumb"], true);
    EXPECT_EQ(byID[gone.ID]["clip"], "");
    EXPECT_EQ(byID[gone.ID]["thumb"], false);

    auto thumb = s.client().Get("/api/thumb?id=" + here.ID);
    ASSERT_TRUE(thumb);
    EXPECT_EQ(thumb->status, 200);
    EXPECT_EQ(thumb->get_header_value("Content-Type"), "image/jpeg");
    EXPECT_EQ(thumb->body, std::string("\xFF\xD8\xFF\xD9"));
    for (const std::string& id : {gone.ID, std::string("nothing"), std::string()})
        EXPECT_EQ(s.client().Get("/api/thumb?id=" + id)->status, 404) << id;
    EXPECT_EQ(get(s, "/api/thumb?id=" + here.ID, "Sec-Fetch-Site: cross-site\r\n").status, 403);
}

#ifndef _WIN32
// "Show in folder" is a page action that opens the clips folder with the desktop's opener.
TEST(LibraryRoutes, ShowInFolderOpensTheClipsFolder) {
    ServedApp s;
    const fs::path bin = s.dir / "bin", called = s.dir / "called";
    fs::create_directories(bin);
    test::writeFile(bin / "xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > '" + called.string() + "'\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + oldPath).c_str(), 1);

    EXPECT_EQ(s.client().Get("/api/showFolder")->status, 403);
    EXPECT_EQ(s.client().Post("/api/showFolder", "{}", "application/json")->status, 403);
    EXPECT_FALSE(fs::exists(called));
    EXPECT_EQ(s.post("/api/showFolder")->status, 200);
    for (int i = 0; i < 100 && test::readFile(called).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::setenv("PATH", oldPath.c_str(), 1);
    EXPECT_EQ(test::readFile(called), core::clipsFolder(s.app->Dirs).string());
}
#endif
