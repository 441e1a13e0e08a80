#include <windows.h>
#include <bcrypt.h>
#include <wincrypt.h>

#include <cstdlib>

#include "platform/secret.hpp"
#include "platform/win_util.hpp"

namespace pelorin::platform {
namespace {

win::SysDLL crypt32DLL{L"crypt32.dll"};
win::SysDLL bcryptDLL{L"bcrypt.dll"};
win::SysProc<decltype(&::CryptProtectData)> protectData{crypt32DLL, "CryptProtectData"};
win::SysProc<decltype(&::CryptUnprotectData)> unprotectData{crypt32DLL, "CryptUnprotectData"};
win::SysProc<decltype(&::BCryptGenRandom)> genRandom{bcryptDLL, "BCryptGenRandom"};

DATA_BLOB blob(std::string_view s) {
    DATA_BLOB b;
    b.cbData = static_cast<DWORD>(s.size());
    b.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(s.data()));
    return b;
}

// Takes the output blob of a DPAPI call and frees it.
std::string take(DATA_BLOB& b) {
    std::string s(reinterpret_cast<const char*>(b.pbData), b.cbData);
    if (b.pbData) LocalFree(b.pbData);
    return s;
}

}  // namespace

std::string randomBytes(std::size_t n) {
    std::string out(n, '\0');
    if (n == 0) return out;
    NTSTATUS st = genRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(n),
                            static_cast<ULONG>(BCRYPT_USE_SYSTEM_PREFERRED_RNG));
    if (!BCRYPT_SUCCESS(st) || !genRandom.get()) std::abort();  // nothing secret can be made safely
    return out;
}

base::Result<ProtectedSecret> protectSecret(std::string_view value) {
    if (!protectData.get()) return base::fail("the Data Protection API is not available");
    DATA_BLOB in = blob(value), out{};
    if (!protectData(&in, L"Pelorin", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        return base::fail("CryptProtectData: " + win::errorText(GetLastError()));
    return ProtectedSecret{take(out), true, {}};
}

base::Result<std::string> unprotectSecret(std::string_view data) {
    if (!unprotectData.get()) return base::fail("the Data Protection API is not available");
    DATA_BLOB in = blob(data), out{};
    if (!unprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        return base::fail("CryptUnprotectData: " + win::errorText(GetLastError()));
    return take(out);
}

}  // namespace pelorin::platform
