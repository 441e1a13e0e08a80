#pragma once
// SHA-256 digests, as 64 lower-case hexadecimal digits.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace pelorin::platform {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view data);
    // The digest of everything added; the object is spent afterwards.
    std::string hex();

    struct State;

private:
    std::unique_ptr<State> s_;
};

std::string sha256(std::string_view data);
base::Result<std::string> sha256File(const std::filesystem::path& path);

}  // namespace pelorin::platform
