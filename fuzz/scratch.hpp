#pragma once
// Helpers shared by the fuzz targets: a scratch folder of this process (on /dev/shm when it
// exists, so that per-input files stay in memory), writing an input as a file, and a check that
// turns a broken property into a crash libFuzzer reports with its input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>

namespace pelorin::fuzz {

namespace fs = std::filesystem;

inline void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "fuzz property broken: %s\n", what);
    std::abort();
}

class Scratch {
public:
    explicit Scratch(std::string_view target) {
        std::error_code ec;
        fs::path root = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path(ec);
        std::string prefix = "pelorin-fuzz-" + std::string(target) + "-";
        // Folders left by runs that crashed (their process is gone).
        for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
            std::string name = it->path().filename().string();
            if (name.rfind(prefix, 0) != 0) continue;
            if (!fs::exists("/proc/" + name.substr(prefix.size()))) fs::remove_all(it->path(), ec);
        }
        dir_ = root / (prefix + fs::read_symlink("/proc/self", ec).string());
        fs::remove_all(dir_, ec);
        fs::create_directories(dir_, ec);
        check(!ec, "cannot create the scratch folder");
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    const fs::path& dir() const { return dir_; }

    // An empty folder inside the scratch folder.
    fs::path emptyFolder(const std::string& name) const {
        fs::path p = dir_ / name;
        std::error_code ec;
        fs::remove_all(p, ec);
        fs::create_directories(p, ec);
        check(!ec, "cannot create a folder in the scratch folder");
        return p;
    }

    // The input as a file inside the scratch folder.
    fs::path write(const fs::path& rel, const std::uint8_t* data, std::size_t size) const {
        fs::path p = dir_ / rel;
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        out.close();
        check(static_cast<bool>(out), "cannot write the input file");
        return p;
    }

private:
    fs::path dir_;
};

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace pelorin::fuzz
