#include <openssl/evp.h>

#include "platform/sha256.hpp"

namespace pelorin::platform {

struct Sha256::State {
    EVP_MD_CTX* ctx = nullptr;
    ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : s_(std::make_unique<State>()) {
    s_->ctx = EVP_MD_CTX_new();
    if (s_->ctx) EVP_DigestInit_ex(s_->ctx, EVP_sha256(), nullptr);
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) {
    if (s_->ctx) EVP_DigestUpdate(s_->ctx, data.data(), data.size());
}

std::string Sha256::hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!s_->ctx || EVP_DigestFinal_ex(s_->ctx, md, &n) != 1) return {};
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
        out += digits[md[i] >> 4];
        out += digits[md[i] & 15];
    }
    return out;
}

}  // namespace pelorin::platform
