#include "media/zip.hpp"

#include <unzip.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "platform/files.hpp"
#include "platform/system.hpp"

namespace pelorin::media {
namespace {

// minizip reads through these, so that paths are opened as paths (wide on Windows).
voidpf openFile(voidpf, const void* filename, int mode) {
    if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ) return nullptr;
    return platform::openForReading(*static_cast<const std::filesystem::path*>(filename));
}
uLong readFile(voidpf, voidpf stream, void* buf, uLong size) {
    return static_cast<uLong>(std::fread(buf, 1, size, static_cast<FILE*>(stream)));
}
uLong writeFile(voidpf, voidpf, const void*, uLong) { return 0; }
ZPOS64_T tellFile(voidpf, voidpf stream) {
    return static_cast<ZPOS64_T>(platform::filePosition(static_cast<FILE*>(stream)));
}
long seekFile(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    int whence = origin == ZLIB_FILEFUNC_SEEK_CUR ? SEEK_CUR : origin == ZLIB_FILEFUNC_SEEK_END ? SEEK_END : SEEK_SET;
    return platform::seekFile(static_cast<FILE*>(stream), static_cast<std::int64_t>(offset), whence) ? 0 : -1;
}
int closeFile(voidpf, voidpf stream) { return std::fclose(static_cast<FILE*>(stream)); }
int errorFile(voidpf, voidpf stream) { return std::ferror(static_cast<FILE*>(stream)); }

struct Archive {
    unzFile f = nullptr;
    ~Archive() {
        if (f) unzClose(f);
    }
};

std::string lowerBaseName(std::string_view name) {
    auto slash = name.find_last_of("/\\");
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    return base::lower(name);
}

std::filesystem::path withSuffix(const std::filesystem::path& p, const char* suffix) {
    auto out = p;
    out += suffix;
    return out;
}

// Writes the current entry to part, checking its CRC once it was read to the end.
base::Status extractCurrent(unzFile f, const std::filesystem::path& part, const std::string& shown) {
    if (unzOpenCurrentFile(f) != UNZ_OK) return base::fail("zip: cannot open " + shown);
    base::Status st;
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        if (!out) {
            unzCloseCurrentFile(f);
            return base::fail("create " + base::utf8(part));
        }
        std::vector<char> buf(1 << 18);
        for (;;) {
            int n = unzReadCurrentFile(f, buf.data(), static_cast<unsigned>(buf.size()));
            if (n < 0) {
                st = base::fail("zip: cannot read " + shown);
                break;
            }
            if (n == 0) break;
            if (!out.write(buf.data(), n)) {
                st = base::fail("write " + base::utf8(part));
                break;
            }
        }
        out.close();
        if (st && !out) st = base::fail("write " + base::utf8(part));
    }
    int closed = unzCloseCurrentFile(f);
    if (st && closed != UNZ_OK) st = base::fail("zip: " + shown + " is damaged");
    return st;
}

// The .part files of one extraction, removed on every way out unless installed.
struct Parts {
    std::filesystem::path folder;
    std::vector<std::string> names;
    ~Parts() {
        std::error_code ec;
        for (const auto& n : names) std::filesystem::remove(withSuffix(folder / n, ".part"), ec);
    }
};

// Moves every "<name>.part" over "<name>", all or none: the files in place are first moved aside
// as "<name>.old" and put back when one of the new files cannot be moved in.
base::Status install(const std::filesystem::path& folder, const std::vector<std::string>& names) {
    std::error_code ec;
    std::vector<std::string> asideDone, placed;
    auto undo = [&] {
        std::error_code e;
        for (const auto& n : placed) std::filesystem::remove(folder / n, e);
        for (const auto& n : asideDone) std::filesystem::rename(withSuffix(folder / n, ".old"), folder / n, e);
    };
    for (const auto& n : names) {
        auto target = folder / n, old = withSuffix(target, ".old");
        std::filesystem::remove(old, ec);  // from an earlier install whose program was running then
        if (!std::filesystem::exists(target, ec)) continue;
        std::filesystem::rename(target, old, ec);
        if (ec) {
            undo();
            return base::fail("rename " + base::utf8(target) + ": " + ec.message());
        }
        asideDone.push_back(n);
    }
    for (const auto& n : names) {
        auto target = folder / n;
        std::filesystem::rename(withSuffix(target, ".part"), target, ec);
        if (ec) {
            undo();
            return base::fail("rename " + base::utf8(target) + ": " + ec.message());
        }
        placed.push_back(n);
        if (!platform::onWindows()) std::filesystem::permissions(target, std::filesystem::perms(0755), ec);
    }
    // A program that still runs cannot be removed on Windows; the next install removes it.
    for (const auto& n : asideDone) std::filesystem::remove(withSuffix(folder / n, ".old"), ec);
    return {};
}

}  // namespace

base::Result<std::set<std::string>> extractNamed(const std::filesystem::path& archive,
                                                 const std::filesystem::path& folder,
                                                 const std::vector<std::string>& names) {
    zlib_filefunc64_def io{};
    io.zopen64_file = openFile;
    io.zread_file = readFile;
    io.zwrite_file = writeFile;
    io.ztell64_file = tellFile;
    io.zseek64_file = seekFile;
    io.zclose_file = closeFile;
    io.zerror_file = errorFile;
    Archive a;
    a.f = unzOpen2_64(&archive, &io);
    if (!a.f) return base::fail("zip: cannot open " + base::utf8(archive));

    std::set<std::string> found;
    Parts parts{folder, names};
    int r = unzGoToFirstFile(a.f);
    while (r == UNZ_OK) {
        unz_file_info64 info{};
        char name[1024];
        if (unzGetCurrentFileInfo64(a.f, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK)
            return base::fail("zip: cannot read the entry list");
        std::string entry(name, strnlen(name, sizeof name));
        bool isFolder = !entry.empty() && (entry.back() == '/' || entry.back() == '\\');
        std::string base = lowerBaseName(entry);
        if (!isFolder) {
            for (const auto& want : names) {
                if (base != want) continue;
                if (auto st = extractCurrent(a.f, withSuffix(folder / want, ".part"), entry); !st) return st.error();
                found.insert(want);
            }
        }
        r = unzGoToNextFile(a.f);
    }
    if (r != UNZ_END_OF_LIST_OF_FILE) return base::fail("zip: damaged entry list in " + base::utf8(archive));
    if (found.size() < names.size()) return found;
    if (auto st = install(folder, names); !st) return st.error();
    return found;
}

}  // namespace pelorin::media
