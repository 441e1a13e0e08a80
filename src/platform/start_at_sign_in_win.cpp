// Start at sign-in on Windows: the value "Pelorin" of the current user's
// Software\Microsoft\Windows\CurrentVersion\Run key, the program's quoted path.
#include <windows.h>

#include <string>

#include "base/paths.hpp"
#include "platform/start_at_sign_in.hpp"
#include "platform/win_util.hpp"

namespace pelorin::platform {
namespace fs = std::filesystem;

namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kValue = L"Pelorin";

std::wstring command(const fs::path& exe) { return L"\"" + exe.wstring() + L"\""; }

// An open registry key, closed when it goes.
struct key {
    HKEY h = nullptr;
    ~key() {
        if (h) RegCloseKey(h);
    }
};

}  // namespace

bool startsAtSignIn(const fs::path& exe) {
    key k;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_QUERY_VALUE, &k.h) != ERROR_SUCCESS) return false;
    DWORD type = 0, bytes = 0;
    if (RegQueryValueExW(k.h, kValue, nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS) return false;
    if ((type != REG_SZ && type != REG_EXPAND_SZ) || bytes == 0 || bytes > 65536) return false;
    std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
    if (RegQueryValueExW(k.h, kValue, nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &bytes) != ERROR_SUCCESS)
        return false;
    value.resize(wcsnlen(value.c_str(), value.size()));
    return CompareStringOrdinal(value.c_str(), -1, command(exe).c_str(), -1, TRUE) == CSTR_EQUAL;
}

base::Status setStartAtSignIn(bool on, const fs::path& exe) {
    key k;
    LSTATUS r = RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k.h, nullptr);
    if (r != ERROR_SUCCESS) return base::fail(base::ErrorKind::Refused, "Run key: " + win::errorText(static_cast<DWORD>(r)));
    if (!on) {
        r = RegDeleteValueW(k.h, kValue);
        if (r != ERROR_SUCCESS && r != ERROR_FILE_NOT_FOUND)
            return base::fail(base::ErrorKind::Refused, "Run value: " + win::errorText(static_cast<DWORD>(r)));
        return {};
    }
    const std::wstring value = command(exe);
    r = RegSetValueExW(k.h, kValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    if (r != ERROR_SUCCESS) return base::fail(base::ErrorKind::Refused, "Run value: " + win::errorText(static_cast<DWORD>(r)));
    return {};
}

}  // namespace pelorin::platform
