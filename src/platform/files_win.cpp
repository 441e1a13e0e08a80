#include <string>

#include "platform/files.hpp"
#include "platform/win_util.hpp"

namespace pelorin::platform {
namespace {

bool writeAll(HANDLE h, std::string_view data) {
    while (!data.empty()) {
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
        DWORD n = 0;
        if (!WriteFile(h, data.data(), chunk, &n, nullptr)) return false;
        data.remove_prefix(n);
    }
    return true;
}

base::Error lastError(const std::string& what) { return base::fail(what + ": " + win::errorText(GetLastError())); }

}  // namespace

unsigned long processId() { return GetCurrentProcessId(); }

base::Status writeFileAtomic(const std::filesystem::path& path, std::string_view data) {
    std::wstring tmp = writeTempName(path).wstring();
    HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return lastError("open " + win::narrow(tmp));
    bool ok = writeAll(h, data) && FlushFileBuffers(h);
    DWORD err = GetLastError();
    CloseHandle(h);
    if (ok && MoveFileExW(tmp.c_str(), path.wstring().c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return {};
    if (ok) err = GetLastError();
    DeleteFileW(tmp.c_str());
    return base::fail("write " + win::narrow(path.wstring()) + ": " + win::errorText(err));
}

base::Result<OutFile> OutFile::create(const std::filesystem::path& path) {
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    // Emptied first; then a handle that may only append, so every write lands at the current end.
    HANDLE t = CreateFileW(path.wstring().c_str(), GENERIC_WRITE, share, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (t == INVALID_HANDLE_VALUE) return lastError("open " + win::narrow(path.wstring()));
    CloseHandle(t);
    HANDLE h = CreateFileW(path.wstring().c_str(), FILE_APPEND_DATA | SYNCHRONIZE, share, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return lastError("open " + win::narrow(path.wstring()));
    OutFile f;
    f.h_ = reinterpret_cast<std::intptr_t>(h);
    return f;
}


void OutFile::close() {
    if (h_ != -1) CloseHandle(reinterpret_cast<HANDLE>(h_));
    h_ = -1;
}

bool OutFile::write(std::string_view data) { return h_ != -1 && writeAll(reinterpret_cast<HANDLE>(h_), data); }

base::Result<std::filesystem::path> executablePath() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return lastError("executable path");
        if (n < buf.size()) {
            buf.resize(n);
            return std::filesystem::path(buf);
        }
        buf.resize(buf.size() * 2);
    }
}

bool isProgramFile(const std::filesystem::path& path) { return isFile(path); }

std::FILE* openForReading(const std::filesystem::path& path) { return ::_wfopen(path.c_str(), L"rb"); }

std::int64_t filePosition(std::FILE* f) { return static_cast<std::int64_t>(::_ftelli64(f)); }

bool seekFile(std::FILE* f, std::int64_t offset, int whence) {
    return ::_fseeki64(f, static_cast<__int64>(offset), whence) == 0;
}

}  // namespace pelorin::platform
