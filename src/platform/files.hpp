#pragma once
// Files the program owns: whole writes that never leave a half-written file, and the log file.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string_view>

#include "base/result.hpp"

namespace pelorin::platform {

// Writes data to path with permissions 0600 through a temporary file beside it that is flushed to
// disk and then renamed over path: a crash or a full disk leaves the old file or the new one.
base::Status writeFileAtomic(const std::filesystem::path& path, std::string_view data);
// The temporary file writeFileAtomic uses for path: "<name>.tmp<process id>-<counter>" beside it.
std::filesystem::path writeTempName(const std::filesystem::path& path);
// Whether a file name is one of those temporary names.
bool isWriteLeftover(std::string_view name);
// Removes the temporary files that interrupted writes left in folder (files of that pattern only).
void removeWriteLeftovers(const std::filesystem::path& folder);

// A file opened for appending: created when missing, emptied, permissions 0600. Every write goes to
// the end of the file, also after another writer has emptied it.
class OutFile {
public:
    static base::Result<OutFile> create(const std::filesystem::path& path);
    OutFile(OutFile&& o) noexcept;
    OutFile& operator=(OutFile&& o) noexcept;
    OutFile(const OutFile&) = delete;
    OutFile& operator=(const OutFile&) = delete;
    ~OutFile();

    bool write(std::string_view data);

private:
    OutFile() = default;
    void close();
    std::intptr_t h_ = -1;
};

// Whether path names something that exists and is not a folder.
bool isFile(const std::filesystem::path& path);
// Whether path is a file this process may start as a program (Linux: executable; Windows: a file).
bool isProgramFile(const std::filesystem::path& path);

// A file opened for reading bytes through stdio, the path taken as a path (wide on Windows); null
// when it cannot be opened.
std::FILE* openForReading(const std::filesystem::path& path);
// The position in a stdio stream, 64-bit; -1 when unknown.
std::int64_t filePosition(std::FILE* f);
// Moves a stdio stream to offset from whence (SEEK_SET, SEEK_CUR, SEEK_END), 64-bit.
bool seekFile(std::FILE* f, std::int64_t offset, int whence);

// This process's id.
unsigned long processId();

// The path of the running executable.
base::Result<std::filesystem::path> executablePath();

}  // namespace pelorin::platform
