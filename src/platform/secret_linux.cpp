/*
 * Encrypts a secret with AES-256-GCM under a single key that lives in the desktop keyring, and
 * decrypts it again. Both directions get the key through keyringKey, but only protecting may
 * create it. The output carries its own nonce and tag, so reading it back needs just the stored
 * bytes and the same keyring key. Without a key, protecting still succeeds and hands the value
 * back unencrypted, while unprotecting fails.
 */
#include <libsecret/secret.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <memory>

#include "platform/secret.hpp"

namespace pelorin::platform {
namespace {

// Protected values: magic, 12-byte nonce, AES-256-GCM ciphertext, 16-byte tag.
constexpr std::string_view kMagic = "PLS1";
// The nonce length matches OpenSSL's default for GCM, so neither direction sets it explicitly.
constexpr std::size_t kNonce = 12, kTag = 16, kKey = 32;

// The zeroed attributes after the first end the list for libsecret; the static keeps the returned
// pointer valid.
const SecretSchema* schema() {
    static const SecretSchema s = [] {
        SecretSchema v{};
        v.name = "org.pelorin.Secret";
        v.flags = SECRET_SCHEMA_NONE;
        v.attributes[0] = {"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return v;
    }();
    return &s;
}

struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
struct CipherFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// The keyring call takes NUL-terminated text, and a raw key may contain zero bytes. Reading as
// unsigned char keeps the table index within 0 to 15.
std::string hex(std::string_view b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (unsigned char c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

// Reverses hex for lowercase digits only: "4f" gives 4 * 16 + 15 = 79. An odd last digit is
// dropped.
std::string unhex(std::string_view s) {
    auto v = [](char c) { return c >= 'a' ? c - 'a' + 10 : c - '0'; };
    std::string b;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2) b += static_cast<char>(v(s[i]) * 16 + v(s[i + 1]));
    return b;
}

// The program's key from the keyring, created there on first use. Fails when no keyring answers.
base::Result<std::string> keyringKey(bool create) {
    GError* raw = nullptr;
    gchar* found = secret_password_lookup_sync(schema(), nullptr, &raw, "purpose", "pelorin-secrets", nullptr);
    std::unique_ptr<GError, GErrorFree> err(raw);
    // A lookup that finds nothing sets no error, so this separates a failed keyring from a missing
    // key.
    if (err) return base::fail(std::string("no keyring was found (") + err->message + ")");
    if (found) {
        std::string key = unhex(found);
        secret_password_free(found);
        // A stored text that does not decode to 32 bytes counts as no key; with create set, a new
        // one is stored under the same attributes.
        if (key.size() == kKey) return key;
    }
    if (!create) return base::fail("the keyring holds no key of this program");
    std::string key = randomBytes(kKey);
    std::string text = hex(key);
    raw = nullptr;
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "Pelorin", text.c_str(), nullptr,
                                             &raw, "purpose", "pelorin-secrets", nullptr);
    err.reset(raw);
    if (!ok || err) return base::fail(std::string("no keyring was found (") + (err ? err->message : "not stored") + ")");
    return key;
}

}  // namespace

std::string randomBytes(std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
        // getrandom may return fewer bytes than asked, so each pass fills from where the last one
        // stopped.
        ssize_t r = getrandom(out.data() + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            std::abort();  // no randomness at all: nothing secret can be made safely
        }
        got += static_cast<std::size_t>(r);
    }
    return out;
}

base::Result<ProtectedSecret> protectSecret(std::string_view value) {
    auto key = keyringKey(true);
    if (!key) return ProtectedSecret{std::string(value), false, key.error().message};
    // Fresh for every call: GCM loses its protection if a nonce repeats under the same key.
    std::string nonce = randomBytes(kNonce);
    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> c(EVP_CIPHER_CTX_new());
    std::string out(kMagic);
    out += nonce;
    std::string ct(value.size() + 16, '\0');
    int n = 0, m = 0;
    unsigned char tag[kTag];
    auto u = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
    if (!c || EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, u(*key), u(nonce)) != 1 ||
        EVP_EncryptUpdate(c.get(), reinterpret_cast<unsigned char*>(ct.data()), &n,
                          reinterpret_cast<const unsigned char*>(value.data()), static_cast<int>(value.size())) != 1 ||
        EVP_EncryptFinal_ex(c.get(), reinterpret_cast<unsigned char*>(ct.data()) + n, &m) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, kTag, tag) != 1)
        return base::fail("could not encrypt the secret");
    // GCM adds no padding, so a 5-byte value yields 4 + 12 + 5 + 16 = 37 bytes in all.
    ct.resize(static_cast<std::size_t>(n + m));
    out += ct;
    out.append(reinterpret_cast<const char*>(tag), kTag);
    return ProtectedSecret{std::move(out), true, {}};
}

base::Result<std::string> unprotectSecret(std::string_view data) {
    // An empty secret takes exactly 32 bytes; anything shorter would make the length subtraction
    // below wrap around.
    if (data.size() < kMagic.size() + kNonce + kTag || data.substr(0, kMagic.size()) != kMagic)
        return base::fail("not a protected secret");
    // A newly made key could not open existing data, so none is created here.
    auto key = keyringKey(false);
    if (!key) return key.error();
    std::string nonce(data.substr(kMagic.size(), kNonce));
    std::string_view ct = data.substr(kMagic.size() + kNonce, data.size() - kMagic.size() - kNonce - kTag);
    std::string tag(data.substr(data.size() - kTag));
    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> c(EVP_CIPHER_CTX_new());
    std::string out(ct.size() + 16, '\0');
    int n = 0, m = 0;
    auto u = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
    // The tag must be set before the final call, which checks it. Until that succeeds, the bytes
    // in out are unverified and must not be returned.
    if (!c || EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, u(*key), u(nonce)) != 1 ||
        EVP_DecryptUpdate(c.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                          reinterpret_cast<const unsigned char*>(ct.data()), static_cast<int>(ct.size())) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(c.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &m) != 1)
        return base::fail("the secret cannot be decrypted with this keyring's key");
    out.resize(static_cast<std::size_t>(n + m));
    return out;
}

}  // namespace pelorin::platform
