#include "platform/language.hpp"

namespace pelorin::platform {

std::string localeFromVariables(const char* lcAll, const char* lcMessages, const char* lang) {
    for (const char* v : {lcAll, lcMessages, lang}) {
        if (v && *v) return v;
    }
    return "";
}

std::string languageFromLangId(unsigned langId) {
    switch (langId & 0x3FF) {
        case 0x01: return "ar";
        case 0x11: return "ja";
        case 0x12: return "ko";
        case 0x1E: return "th";
        default: return "en";
    }
}

}  // namespace pelorin::platform
