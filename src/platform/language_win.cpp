#include "platform/language.hpp"
#include "platform/win_util.hpp"

namespace pelorin::platform {

std::string systemLanguage() {
    // kernel32 by absolute path, so that no DLL beside the program is loaded in its place.
    std::wstring path = win::system32() + L"\\kernel32.dll";
    HMODULE k = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!k) return "en";
    using Fn = LANGID(WINAPI*)();
    auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(k, "GetUserDefaultUILanguage")));
    std::string lang = fn ? languageFromLangId(fn()) : "en";
    FreeLibrary(k);
    return lang;
}

}  // namespace pelorin::platform
