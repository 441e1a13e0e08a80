#include "platform/language.hpp"
#include "platform/win_util.hpp"

namespace pelorin::platform {

std::string systemLanguage() {
    HMODULE k = win::loadSystemLibrary(L"kernel32.dll");
    if (!k) return "en";
    LANGID(WINAPI * fn)() = nullptr;
    std::string lang = win::getProc(k, fn, "GetUserDefaultUILanguage") ? languageFromLangId(fn()) : "en";
    FreeLibrary(k);
    return lang;
}

}  // namespace pelorin::platform
