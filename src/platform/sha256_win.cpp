#include <windows.h>
#include <bcrypt.h>

#include <type_traits>
#include <vector>

#include "platform/win_util.hpp"

#include "platform/sha256.hpp"

namespace pelorin::platform {
namespace {

// BCrypt is loaded by absolute path from the system folder, so that no DLL beside the program is
// loaded in its place; it stays loaded for the life of the process.
struct BCrypt {
    decltype(&::BCryptOpenAlgorithmProvider) OpenAlgorithmProvider = nullptr;
    decltype(&::BCryptGetProperty) GetProperty = nullptr;
    decltype(&::BCryptCreateHash) CreateHash = nullptr;
    decltype(&::BCryptHashData) HashData = nullptr;
    decltype(&::BCryptFinishHash) FinishHash = nullptr;
    decltype(&::BCryptDestroyHash) DestroyHash = nullptr;
    decltype(&::BCryptCloseAlgorithmProvider) CloseAlgorithmProvider = nullptr;
    bool ok = false;
};

const BCrypt& bcrypt() {
    static const BCrypt api = [] {
        BCrypt a;
        HMODULE m = win::loadSystemLibrary(L"bcrypt.dll");
        if (!m) return a;
        bool all = true;
        auto get = [&](auto& fn, const char* name) { all = win::getProc(m, fn, name) && all; };
        get(a.OpenAlgorithmProvider, "BCryptOpenAlgorithmProvider");
        get(a.GetProperty, "BCryptGetProperty");
        get(a.CreateHash, "BCryptCreateHash");
        get(a.HashData, "BCryptHashData");
        get(a.FinishHash, "BCryptFinishHash");
        get(a.DestroyHash, "BCryptDestroyHash");
        get(a.CloseAlgorithmProvider, "BCryptCloseAlgorithmProvider");
        a.ok = all;
        return a;
    }();
    return api;
}

}  // namespace

struct Sha256::State {
    BCRYPT_ALG_HANDLE alg = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    std::vector<UCHAR> object;
    ~State() {
        if (hash) bcrypt().DestroyHash(hash);
        if (alg) bcrypt().CloseAlgorithmProvider(alg, 0);
    }
};

Sha256::Sha256() : s_(std::make_unique<State>()) {
    if (!bcrypt().ok) return;
    if (bcrypt().OpenAlgorithmProvider(&s_->alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0) {
        s_->alg = nullptr;
        return;
    }
    DWORD size = 0, got = 0;
    if (bcrypt().GetProperty(s_->alg, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&size), sizeof size, &got, 0) < 0)
        return;
    s_->object.resize(size);
    if (bcrypt().CreateHash(s_->alg, &s_->hash, s_->object.data(), size, nullptr, 0, 0) < 0) s_->hash = nullptr;
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) {
    while (s_->hash && !data.empty()) {
        ULONG n = static_cast<ULONG>(std::min<std::size_t>(data.size(), 1u << 30));
        bcrypt().HashData(s_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), n, 0);
        data.remove_prefix(n);
    }
}

std::string Sha256::hex() {
    UCHAR md[32];
    if (!s_->hash || bcrypt().FinishHash(s_->hash, md, sizeof md, 0) < 0) return {};
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (UCHAR b : md) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

}  // namespace pelorin::platform
