#include <cstdlib>

#include "platform/language.hpp"

namespace pelorin::platform {

std::string systemLanguage() {
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (const char* v = std::getenv(var); v && *v) return v;
    }
    return "";
}

}  // namespace pelorin::platform
