// Downloading the tools from a loopback server that serves ZIP archives.
#include <gtest/gtest.h>

#include "fake.hpp"
#include "i18n/i18n.hpp"
#include "media/ffmpeg.hpp"
#include "media/zip.hpp"
#include "platform/http.hpp"
#include "platform/sha256.hpp"
#include "support/temp_dir.hpp"
#include "zip_writer.hpp"

using namespace pelorin;
using namespace std::chrono_literals;
using test::TempDir;

namespace {

// Tests the download from its parts up to the whole: reading digest files, unpacking by file name,
// fetching one source, and trying a list of sources in order. A source's digest is obtained first,
// then the archive is fetched to a temporary file, compared with the digest and unpacked, and the
// pair replaces the old files only when both programs are good. downloadOne writes into the folder
// it is given and returns the plain error, while Download uses an ffmpeg folder below it and wraps
// the error in the page's message. The failing cases also check that no temporary files stay
// behind.
std::string zipOf(std::vector<std::pair<std::string, std::string>> entries) {
    test::ZipWriter z;
    for (auto& [name, data] : entries) z.add(name, data);
    return z.finish();
}

// A valid archive whose programs are plain text. They install but cannot be started, so Download
// treats them as a build without capture and goes on to the next source. The folder entry and the
// README are there to be skipped.
std::string goodZip() {
    return zipOf({{"ffmpeg-7.1-essentials_build/", ""},
                  {"ffmpeg-7.1-essentials_build/bin/ffmpeg.exe", "FFMPEG PROGRAM"},
                  {"ffmpeg-7.1-essentials_build/bin/ffprobe.exe", "FFPROBE PROGRAM"},
                  {"ffmpeg-7.1-essentials_build/README.txt", "read me"}});
}

// Files whose names start with "dl-": temporary downloads left behind.
int leftovers(const std::filesystem::path& folder) {
    int n = 0;
    std::error_code ec;
    // With an error code the iterator of a missing folder is empty and does not throw, so the
    // count is 0. Files ending in .part count as leftovers too.
    for (auto& e : std::filesystem::directory_iterator(folder, ec))
        if (e.path().filename().string().rfind("dl-", 0) == 0 || e.path().extension() == ".part") ++n;
    return n;
}

// Records every progress call in order. The function from fn() keeps a pointer to this object, so
// the object must stay in place until the download returns.
struct Progress {
    std::vector<std::pair<std::int64_t, std::int64_t>> calls;
    media::Progress fn() {
        return [this](std::int64_t done, std::int64_t total) { calls.emplace_back(done, total); };
    }
};

}  // namespace

TEST(Digest, ParsesPublishedDigestFiles) {
    std::string h(64, 'a');
    std::string H(64, 'A');
    // A digest alone on its line has no file name to compare, so it is taken for the archive asked
    // for.
    EXPECT_EQ(media::parseDigest(h + "\n", "x.zip"), h);
    // Capitals are turned into lower case and the carriage return is dropped, so digests can be
    // compared as plain strings.
    EXPECT_EQ(media::parseDigest(H + "\r\n", "x.zip"), h);
    std::string other(64, 'b');
    // In a list the line with the archive's name counts, not the first one. Here that is the
    // second line, and the star before x.zip is not part of the name.
    EXPECT_EQ(media::parseDigest(other + "  a.zip\n" + h + " *x.zip\n", "x.zip"), h);
    EXPECT_FALSE(media::parseDigest(other + "  a.zip\n", "x.zip"));
    EXPECT_FALSE(media::parseDigest("not a digest\n", "x.zip"));
    // A digest must have exactly 64 hex digits; 63 are refused.
    EXPECT_FALSE(media::parseDigest(std::string(63, 'a') + "\n", "x.zip"));
    // Well-known test values of SHA-256. The result is in lower case, the same form that
    // parseDigest returns.
    EXPECT_EQ(platform::sha256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(platform::sha256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Zip, ExtractsByFinalNameInLowerCase) {
    TempDir dir;
    // The entry "ffmpeg.exe/" is a folder: it must not replace the "one" extracted before it. The
    // last entry uses backslashes, which separate folders here just as slashes do.
    test::writeFile(dir / "a.zip", zipOf({{"bin/FFMPEG.EXE", "one"},
                                          {"x/y/ffprobe.exe", "two"},
                                          {"ffmpeg.exe/", ""},
                                          {"other.exe", "three"},
                                          {"BIN\\FFPROBE.EXE", "four"}}));
    auto found = media::extractNamed(dir / "a.zip", dir.path(), {"ffmpeg.exe", "ffprobe.exe"});
    ASSERT_TRUE(found) << found.error().message;
    // Holds the lower-case names that were found, each once, although ffprobe.exe is in the
    // archive twice.
    EXPECT_EQ(*found, (std::set<std::string>{"ffmpeg.exe", "ffprobe.exe"}));
    EXPECT_EQ(test::readFile(dir / "ffmpeg.exe"), "one");
    EXPECT_EQ(test::readFile(dir / "ffprobe.exe"), "four");  // a later entry overwrites
    EXPECT_FALSE(std::filesystem::exists(dir / "other.exe"));
    EXPECT_FALSE(std::filesystem::exists(dir / "bin"));
    EXPECT_EQ(leftovers(dir.path()), 0);

    // Names that climb out of the folder still land in it.
    std::filesystem::create_directories(dir / "in");
    // Only the part after the last separator is used, so "../../FFmpeg.exe" becomes ffmpeg.exe
    // inside "in".
    test::writeFile(dir / "up.zip", zipOf({{"../../FFmpeg.exe", "up"}, {"/abs/ffprobe.exe", "abs"}}));
    found = media::extractNamed(dir / "up.zip", dir / "in", {"ffmpeg.exe", "ffprobe.exe"});
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(test::readFile(dir / "in" / "ffmpeg.exe"), "up");
    EXPECT_EQ(test::readFile(dir / "in" / "ffprobe.exe"), "abs");
    // The file one level up still has its old content, so nothing was written outside "in".
    EXPECT_EQ(test::readFile(dir / "ffmpeg.exe"), "one");

    // Nothing is written over the final names before the whole pair is known good: a damaged entry
    // (first or second) leaves the files there as they were.
    for (bool firstDamaged : {true, false}) {
        test::ZipWriter z;
        z.add("ffmpeg.exe", "new one", true, firstDamaged);
        // When this entry is the damaged one, "new one" has already been unpacked without error,
        // and the old ffmpeg.exe must still be kept.
        z.add("ffprobe.exe", "new two", true, !firstDamaged);
        test::writeFile(dir / "d.zip", z.finish());
        EXPECT_FALSE(media::extractNamed(dir / "d.zip", dir.path(), {"ffmpeg.exe", "ffprobe.exe"}));
        EXPECT_EQ(test::readFile(dir / "ffmpeg.exe"), "one");
        EXPECT_EQ(test::readFile(dir / "ffprobe.exe"), "four");
        EXPECT_EQ(leftovers(dir.path()), 0);
    }

    // Begins with the ZIP signature but has nothing usable after it. The failure is returned as an
    // error, not thrown.
    test::writeFile(dir / "bad.zip", "PK\x03\x04 this is not an archive");
    EXPECT_FALSE(media::extractNamed(dir / "bad.zip", dir.path(), {"ffmpeg.exe"}));
}

TEST(Download, FirstSource404ThenTheSecond) {
    TempDir dir;
    test::FileServer srv;
    std::string zip = goodZip();
    srv.set("/b/ffmpeg.zip", {zip});
    srv.set("/b/ffmpeg.zip.sha256", {platform::sha256(zip) + "  ffmpeg.zip\n"});
    // The digest of the first source is there but its archive is not, so the 404 below is the
    // archive's.
    srv.set("/a/ffmpeg.zip.sha256", {platform::sha256(zip) + "\n"});
    std::vector<media::Source> sources{{srv.url("/a/ffmpeg.zip"), "", srv.url("/a/ffmpeg.zip.sha256")},
                                       {srv.url("/b/ffmpeg.zip"), "", srv.url("/b/ffmpeg.zip.sha256")}};
    auto first = media::downloadOne({}, sources[0], dir.path(), {});
    ASSERT_FALSE(first);
    // The plain error with the address in front. Download would put it into the ff.dlFailed
    // message.
    EXPECT_EQ(first.error().message, srv.url("/a/ffmpeg.zip") + ": HTTP 404");

    Progress p;
    auto r = media::Download({}, dir / "data", sources, p.fn());
    ASSERT_TRUE(r) << r.error().message;
    auto folder = dir / "data" / "ffmpeg";
    EXPECT_EQ((*r)->FFmpeg, folder / "ffmpeg.exe");
    EXPECT_EQ((*r)->FFprobe, folder / "ffprobe.exe");
    // The programs are text and cannot be asked for their encoders. The download still succeeds,
    // with no encoder named.
    EXPECT_EQ((*r)->Encoder, "");
    EXPECT_EQ(test::readFile(folder / "ffmpeg.exe"), "FFMPEG PROGRAM");
    EXPECT_EQ(test::readFile(folder / "ffprobe.exe"), "FFPROBE PROGRAM");
    // Both spellings are checked because extraction writes names in lower case and Linux file
    // systems usually tell the two apart.
    EXPECT_FALSE(std::filesystem::exists(folder / "readme.txt"));
    EXPECT_FALSE(std::filesystem::exists(folder / "README.txt"));
    ASSERT_FALSE(p.calls.empty());
    EXPECT_EQ(p.calls.back(), (std::pair<std::int64_t, std::int64_t>(zip.size(), zip.size())));
    EXPECT_EQ(leftovers(folder), 0);
    // Once for the direct call above and once because Download tries its sources in order,
    // starting with this one.
    EXPECT_EQ(srv.hits("/a/ffmpeg.zip"), 2);
}

TEST(Download, NoContentLengthReportsMinusOne) {
    TempDir dir;
    test::FileServer srv;
    // Big enough to come in several pieces.
    std::string filler(700000, '\0');
    // Bytes that vary with their position, so that a lost, doubled or misplaced piece changes the
    // result. For example i = 1 gives 7919 >> 3 = 989, stored as 221, and i = 2 gives 1979, stored
    // as 187.
    for (std::size_t i = 0; i < filler.size(); ++i) filler[i] = static_cast<char>((i * 7919) >> 3);
    test::ZipWriter z;
    z.add("ffmpeg.exe", filler, false);
    z.add("ffprobe.exe", "probe");
    std::string zip = z.finish();
    // The third value makes the server leave out the length, which is reported as a total of -1.
    srv.set("/f.zip", {zip, 200, true});
    Progress p;
    auto r = media::downloadOne({}, {srv.url("/f.zip"), platform::sha256(zip), ""}, dir.path(), p.fn());
    ASSERT_TRUE(r) << r.error().message;
    // With fewer than two calls the loop below would have no pair of values to compare.
    ASSERT_GE(p.calls.size(), 2u);
    for (std::size_t i = 0; i < p.calls.size(); ++i) {
        EXPECT_EQ(p.calls[i].second, -1);
        if (i > 0) {
            // Each call must report more bytes than the one before.
            EXPECT_GT(p.calls[i].first, p.calls[i - 1].first);
        }
    }
    EXPECT_EQ(p.calls.back().first, static_cast<std::int64_t>(zip.size()));
    EXPECT_EQ(test::readFile(dir / "ffmpeg.exe"), filler);
    EXPECT_EQ(leftovers(dir.path()), 0);
}

TEST(Download, EntriesInSubFoldersAndCapitals) {
    TempDir dir;
    test::FileServer srv;
    std::string zip = zipOf({{"bin/FFMPEG.EXE", "big ffmpeg"}, {"bin/ffprobe.exe", "probe"}});
    srv.set("/z.zip", {zip});
    auto r = media::downloadOne({}, {srv.url("/z.zip"), platform::sha256(zip), ""}, dir.path(), {});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(test::readFile(dir / "ffmpeg.exe"), "big ffmpeg");
    EXPECT_EQ(test::readFile(dir / "ffprobe.exe"), "probe");
    EXPECT_FALSE(std::filesystem::exists(dir / "bin"));
}

TEST(Download, AnArchiveWithOnlyFFmpeg) {
    TempDir dir;
    test::FileServer srv;
    std::string zip = zipOf({{"bin/ffmpeg.exe", "lonely"}});
    srv.set("/z.zip", {zip});
    // The digest matches, so the failure comes from the missing ffprobe.exe and not from the check
    // before unpacking.
    auto r = media::Download({}, dir.path(), {{srv.url("/z.zip"), platform::sha256(zip), ""}}, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, i18n::T("ff.dlFailed", i18n::T("ff.zipNoExe")));
    EXPECT_FALSE(std::filesystem::exists(dir / "ffmpeg" / "ffmpeg.exe"));  // half a pair is never installed
    EXPECT_EQ(leftovers(dir / "ffmpeg"), 0);
}

// The two programs land together or not at all: a source that fails half-way keeps the pair there.
TEST(Download, APairLandsWholeOrNotAtAll) {
    // Exactly one of the two entries is damaged: the first when the argument is true, otherwise
    // the second.
    auto damaged = [](bool first) {
        test::ZipWriter z;
        z.add("bin/ffmpeg.exe", "NEW FFMPEG", true, first);
        z.add("bin/ffprobe.exe", "NEW FFPROBE", true, !first);
        return z.finish();
    };
    const std::pair<const char*, std::string> archives[] = {
        {"ffmpeg damaged", damaged(true)},
        {"ffprobe damaged", damaged(false)},
        {"only ffmpeg", zipOf({{"bin/ffmpeg.exe", "NEW FFMPEG"}})},
        {"only ffprobe", zipOf({{"bin/ffprobe.exe", "NEW FFPROBE"}})},
    };
    for (const auto& [name, zip] : archives) {
        TempDir dir;
        test::FileServer srv;
        srv.set("/z.zip", {zip});
        // The old pair goes straight into dir because downloadOne adds no ffmpeg folder of its
        // own.
        test::writeFile(dir / "ffmpeg.exe", "OLD FFMPEG");
        test::writeFile(dir / "ffprobe.exe", "OLD FFPROBE");
        // The digest is taken from the damaged archive itself, so the check passes and the failure
        // has to come from unpacking.
        auto r = media::downloadOne({}, {srv.url("/z.zip"), platform::sha256(zip), ""}, dir.path(), {});
        EXPECT_FALSE(r) << name;
        EXPECT_EQ(test::readFile(dir / "ffmpeg.exe"), "OLD FFMPEG") << name;
        EXPECT_EQ(test::readFile(dir / "ffprobe.exe"), "OLD FFPROBE") << name;
        EXPECT_EQ(leftovers(dir.path()), 0) << name;
    }

    // A first source gives a build that cannot capture; the second one fails half-way: the first
    // pair is used and is still whole.
    TempDir dir;
    test::FileServer srv;
    // With false the ffprobe entry is the bad one, so the new ffmpeg unpacks well before the
    // failure and could have replaced the first source's file.
    std::string good = goodZip(), bad = damaged(false);
    srv.set("/one.zip", {good});
    srv.set("/two.zip", {bad});
    auto r = media::Download(
        {}, dir.path(),
        {{srv.url("/one.zip"), platform::sha256(good), ""}, {srv.url("/two.zip"), platform::sha256(bad), ""}}, {});
    ASSERT_TRUE(r) << r.error().message;
    // The second source was really tried, because the first build cannot capture.
    EXPECT_EQ(srv.hits("/two.zip"), 1);
    EXPECT_EQ(test::readFile(dir / "ffmpeg" / "ffmpeg.exe"), "FFMPEG PROGRAM");
    EXPECT_EQ(test::readFile(dir / "ffmpeg" / "ffprobe.exe"), "FFPROBE PROGRAM");
    EXPECT_EQ(leftovers(dir / "ffmpeg"), 0);
}

TEST(Download, ADigestMismatchExtractsNothing) {
    TempDir dir;
    test::FileServer srv;
    std::string zip = goodZip();
    srv.set("/z.zip", {zip});
    // Well formed and with the right file name, so it is accepted as the digest and fails only in
    // the comparison.
    srv.set("/z.zip.sha256", {std::string(64, '0') + "  z.zip\n"});
    auto r = media::downloadOne({}, {srv.url("/z.zip"), "", srv.url("/z.zip.sha256")}, dir.path(), {});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("SHA-256"), std::string::npos) << r.error().message;
    EXPECT_FALSE(std::filesystem::exists(dir / "ffmpeg.exe"));
    EXPECT_FALSE(std::filesystem::exists(dir / "ffprobe.exe"));
    EXPECT_EQ(leftovers(dir.path()), 0);

    // A configured digest that differs: the same.
    r = media::downloadOne({}, {srv.url("/z.zip"), std::string(64, 'f'), ""}, dir.path(), {});
    ASSERT_FALSE(r);
    EXPECT_FALSE(std::filesystem::exists(dir / "ffmpeg.exe"));
    EXPECT_EQ(leftovers(dir.path()), 0);
}

TEST(Download, NoDigestNoDownload) {
    TempDir dir;
    test::FileServer srv;
    srv.set("/z.zip", {goodZip()});
    // The digest file is missing, names another archive, or there is none at all.
    auto r = media::downloadOne({}, {srv.url("/z.zip"), "", srv.url("/z.zip.sha256")}, dir.path(), {});
    // The error names the digest file, since that is the request that failed.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, srv.url("/z.zip.sha256") + ": HTTP 404");
    // The digest is the right one but stands beside other.zip, so it does not count for z.zip.
    srv.set("/sums", {platform::sha256(goodZip()) + "  other.zip\n"});
    EXPECT_FALSE(media::downloadOne({}, {srv.url("/z.zip"), "", srv.url("/sums")}, dir.path(), {}));
    EXPECT_FALSE(media::downloadOne({}, {srv.url("/z.zip"), "", ""}, dir.path(), {}));
    // In none of the three cases was the archive requested: without a digest to compare with, the
    // download does not begin.
    EXPECT_EQ(srv.hits("/z.zip"), 0);
    EXPECT_FALSE(std::filesystem::exists(dir / "ffmpeg.exe"));
    EXPECT_EQ(leftovers(dir.path()), 0);
}

TEST(Download, OnlyHttpsOrLoopback) {
    EXPECT_TRUE(platform::isLoopbackHttp("http://127.0.0.1:8080/x.zip"));
    EXPECT_TRUE(platform::isLoopbackHttp("http://localhost/x.zip"));
    EXPECT_TRUE(platform::isLoopbackHttp("http://[::1]:80/x"));
    // The host only starts like the loopback address. It has to match as a whole.
    EXPECT_FALSE(platform::isLoopbackHttp("http://127.0.0.1.example.com/x"));
    // An address with a user part is refused, even though its host is the loopback address.
    EXPECT_FALSE(platform::isLoopbackHttp("http://user@127.0.0.1/x"));
    // The function answers for plain HTTP only. An HTTPS address needs no loopback exception.
    EXPECT_FALSE(platform::isLoopbackHttp("https://127.0.0.1/x"));
    TempDir dir;
    // Names under .invalid are reserved and never resolve. An error that speaks of HTTPS therefore
    // shows that the address was refused for its scheme and not after a failed lookup.
    auto r = media::downloadOne({}, {"http://example.invalid/ffmpeg.zip", std::string(64, 'a'), ""}, dir.path(), {});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("HTTPS"), std::string::npos);
}

TEST(Download, CancellingStopsAndCleansUp) {
    TempDir dir;
    test::FileServer srv;
    std::string big(4 << 20, 'x');
    // Four MiB sent slowly and without a length, so the transfer is far from done at the second
    // progress call.
    srv.set("/slow.zip", {big, 200, true, 100});
    base::Context ctx;
    Progress p;
    auto start = std::chrono::steady_clock::now();
    auto r = media::downloadOne(ctx, {srv.url("/slow.zip"), std::string(64, 'a'), ""}, dir.path(),
                                [&](std::int64_t done, std::int64_t total) {
                                    p.calls.emplace_back(done, total);
                                    // Cancels from inside the progress function, in the middle of
                                    // the transfer, when part of the archive has already arrived.
                                    if (p.calls.size() == 2) ctx.cancel();
                                });
    ASSERT_FALSE(r);
    // The digest would not match either, so this message shows that the cancellation was noticed
    // before any comparison.
    EXPECT_NE(r.error().message.find("cancelled"), std::string::npos) << r.error().message;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(leftovers(dir.path()), 0);
}

TEST(Download, ACapableBuildEndsTheSearch) {
    TempDir dir;
    test::FileServer srv;
    std::string self = test::selfBytes();
    std::string capable = zipOf({{"bin/ffmpeg.exe", self}, {"bin/ffprobe.exe", self}});
    srv.set("/cap.zip", {capable});
    srv.set("/other.zip", {goodZip()});
    // The folder is made beforehand so that the configuration is in place when the unpacked
    // program is first asked what it can do. The download leaves other files in the folder alone.
    std::filesystem::create_directories(dir / "ffmpeg");
    test::writeFile(dir / "ffmpeg" / "fake.cfg", test::kCapable);  // read by the extracted fake
    auto r = media::Download({}, dir.path(),
                             {{srv.url("/cap.zip"), platform::sha256(capable), ""},
                              {srv.url("/other.zip"), platform::sha256(goodZip()), ""}},
                             {});
    ASSERT_TRUE(r) << r.error().message;
    // The first build can capture, so the second source is never asked.
    EXPECT_EQ(srv.hits("/other.zip"), 0);
    EXPECT_EQ((*r)->FFmpeg, dir / "ffmpeg" / "ffmpeg.exe");
}

TEST(Download, WithoutACapableBuildTheLastObtainedIsUsed) {
    TempDir dir;
    test::FileServer srv;
    std::string zip = goodZip();  // not runnable: no capability
    srv.set("/one.zip", {zip});
    auto r = media::Download(
        {}, dir.path(),
        {{srv.url("/one.zip"), platform::sha256(zip), ""}, {srv.url("/two.zip"), std::string(64, 'a'), ""}}, {});
    ASSERT_TRUE(r) << r.error().message;
    // The second source was tried and gave a 404, but that error is dropped because a usable pair
    // had already been obtained.
    EXPECT_EQ(srv.hits("/two.zip"), 1);
    EXPECT_EQ(test::readFile(dir / "ffmpeg" / "ffmpeg.exe"), "FFMPEG PROGRAM");

    // Every source failed: the last source's error.
    auto all = media::Download({}, dir.path(), {{srv.url("/two.zip"), std::string(64, 'a'), ""}}, {});
    // The pair from the first download is still in the folder, yet it does not turn the failure of
    // every source into a success.
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().message, i18n::T("ff.dlFailed", srv.url("/two.zip") + ": HTTP 404"));
}

TEST(Download, RedirectsAreFollowedAndTransportErrorsReported) {
    TempDir dir;
    test::FileServer srv;
    std::string zip = goodZip();
    srv.set("/real.zip", {zip});
    test::FileServer::Answer moved;
    moved.status = 302;
    moved.location = srv.url("/real.zip");
    srv.set("/latest.zip", moved);
    // The digest is that of the archive behind the redirect, since the bytes finally received are
    // the ones compared.
    auto r = media::downloadOne({}, {srv.url("/latest.zip"), platform::sha256(zip), ""}, dir.path(), {});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(srv.hits("/real.zip"), 1);
    EXPECT_EQ(test::readFile(dir / "ffprobe.exe"), "FFPROBE PROGRAM");

    // Nobody listens on the port any more.
    std::string gone;
    {
        // The server ends with this block, and gone keeps the address of a port that was in use a
        // moment ago.
        test::FileServer closed;
        gone = closed.url("/x.zip");
    }
    auto refused = media::downloadOne({}, {gone, platform::sha256(zip), ""}, dir.path(), {});
    ASSERT_FALSE(refused);
    // Only the address in front is compared, because the rest of the message comes from the failed
    // connection and is not fixed here.
    EXPECT_EQ(refused.error().message.rfind(gone, 0), 0u) << refused.error().message;
    EXPECT_EQ(leftovers(dir.path()), 0);
}
