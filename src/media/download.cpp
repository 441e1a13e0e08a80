#include <cstdlib>
#include <fstream>
#include <random>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "i18n/i18n.hpp"
#include "media/ffmpeg.hpp"
#include "media/zip.hpp"
#include "platform/http.hpp"
#include "platform/sha256.hpp"
#include "platform/system.hpp"

namespace pelorin::media {
namespace {

constexpr std::string_view kExe[] = {"ffmpeg.exe", "ffprobe.exe"};

bool isHexDigest(std::string_view s) {
    return s.size() == 64 && s.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

std::string archiveName(std::string_view url) {
    url = url.substr(0, url.find_first_of("?#"));
    auto slash = url.rfind('/');
    return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

// A temporary download file, closed and deleted on every way out.
struct TempFile {
    std::filesystem::path path;
    std::ofstream out;
    ~TempFile() {
        if (out.is_open()) out.close();
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove(path, ec);
    }
};

base::Status createTemp(TempFile& t, const std::filesystem::path& folder) {
    std::random_device rd;
    static const char digits[] = "0123456789abcdef";
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string name = "dl-";
        for (int i = 0; i < 16; ++i) name += digits[rd() & 15];
        name += ".zip";
        auto p = folder / name;
        std::error_code ec;
        if (std::filesystem::exists(p, ec)) continue;
        t.out.open(p, std::ios::binary | std::ios::trunc);
        if (!t.out) return base::fail("create " + base::utf8(p));
        t.path = p;
        return {};
    }
    return base::fail("create a temporary file in " + base::utf8(folder));
}

base::Result<std::string> expectedDigest(const base::Context& ctx, const Source& src,
                                         const platform::HttpOptions& opts) {
    if (!src.sha256.empty()) {
        if (!isHexDigest(src.sha256)) return base::fail(src.url + ": the configured SHA-256 digest is not valid");
        return base::lower(src.sha256);
    }
    if (src.digestUrl.empty()) return base::fail(src.url + ": no SHA-256 digest is known for this archive");
    if (!platform::httpAllowed(src.digestUrl)) return base::fail(src.digestUrl + ": not an HTTPS address");
    auto r = platform::httpGetText(ctx, src.digestUrl, opts, 1 << 20);
    if (!r) return r.error();
    if (r->first != 200) return base::fail(base::format("%s: HTTP %d", src.digestUrl, r->first));
    auto d = parseDigest(r->second, archiveName(src.url));
    if (!d) return base::fail(src.digestUrl + ": no SHA-256 digest for " + archiveName(src.url));
    return *d;
}

}  // namespace

std::vector<Source> defaultSources() {
    // A test's own archive server, on this machine only.
    if (const char* test = std::getenv("PL_TEST_FFMPEG"); test && platform::isLoopbackHttp(test))
        return {{test, "", std::string(test) + ".sha256"}};
    if (!platform::onWindows()) return {};
    return {
        {"https://www.gyan.dev/ffmpeg/builds/ffmpeg-release-essentials.zip", "",
         "https://www.gyan.dev/ffmpeg/builds/ffmpeg-release-essentials.zip.sha256"},
        {"https://github.com/BtbN/FFmpeg-Builds/releases/download/latest/ffmpeg-master-latest-win64-gpl.zip", "",
         "https://github.com/BtbN/FFmpeg-Builds/releases/download/latest/checksums.sha256"},
    };
}

std::filesystem::path downloadFolder(const std::filesystem::path& data) { return data / "ffmpeg"; }

std::optional<std::string> parseDigest(std::string_view text, std::string_view archive) {
    for (auto line : base::lines(text)) {
        auto f = base::words(line);
        if (f.empty() || !isHexDigest(f[0])) continue;
        if (f.size() == 1) return base::lower(std::string(f[0]));
        std::string_view name = f[1];
        if (!name.empty() && name[0] == '*') name.remove_prefix(1);
        if (f.size() == 2 && name == archive) return base::lower(std::string(f[0]));
    }
    return std::nullopt;
}

base::Result<std::shared_ptr<Tools>> downloadOne(const base::Context& ctx, const Source& src,
                                                 const std::filesystem::path& folder, const Progress& progress) {
    if (!platform::httpAllowed(src.url)) return base::fail(src.url + ": not an HTTPS address");
    platform::HttpOptions opts;
    opts.headers = {{"User-Agent", "Pelorin"}};

    // Without a digest to check against, the archive is not even fetched.
    auto want = expectedDigest(ctx, src, opts);
    if (!want) return want.error();

    TempFile tmp;
    std::optional<base::Error> failure;
    std::int64_t done = 0, total = -1;
    auto got = platform::httpGet(
        ctx, src.url, opts,
        [&](const platform::HttpHead& h) {
            if (h.status != 200) {
                failure = base::fail(base::format("%s: HTTP %d", src.url, h.status));
                return false;
            }
            total = h.contentLength;
            if (auto st = createTemp(tmp, folder); !st) {
                failure = st.error();
                return false;
            }
            return true;
        },
        [&](std::string_view piece) {
            if (!tmp.out.write(piece.data(), static_cast<std::streamsize>(piece.size()))) {
                failure = base::fail("write " + base::utf8(tmp.path));
                return false;
            }
            done += static_cast<std::int64_t>(piece.size());
            if (progress) progress(done, total);
            return true;
        });
    if (failure) return *failure;
    if (!got) return got.error();
    tmp.out.close();
    if (!tmp.out) return base::fail("write " + base::utf8(tmp.path));

    auto digest = platform::sha256File(tmp.path);
    if (!digest) return digest.error();
    if (*digest != *want)
        return base::fail(src.url + ": the SHA-256 digest of the archive does not match (" + *digest + ", expected " +
                          *want + ")");

    auto found = extractNamed(tmp.path, folder, {std::string(kExe[0]), std::string(kExe[1])});
    if (!found) return found.error();
    if (found->size() != 2) return i18n::Errorf("ff.zipNoExe");
    return std::make_shared<Tools>(folder / std::string(kExe[0]), folder / std::string(kExe[1]));
}

base::Result<std::shared_ptr<Tools>> Download(const base::Context& ctx, const std::filesystem::path& data,
                                              const std::vector<Source>& sources, const Progress& progress) {
    auto folder = downloadFolder(data);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return base::fail("create " + base::utf8(folder) + ": " + ec.message());

    std::shared_ptr<Tools> last;
    std::optional<base::Error> lastErr;
    for (const auto& src : sources) {
        auto r = downloadOne(ctx, src, folder, progress);
        if (!r) {
            lastErr = r.error();
            continue;
        }
        if ((*r)->CanCapture(ctx)) return *r;
        last = *r;
    }
    if (last) return last;
    return i18n::Errorf("ff.dlFailed", lastErr ? lastErr->message : std::string("no download source"));
}

}  // namespace pelorin::media
