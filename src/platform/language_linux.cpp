#include <cstdlib>

#include "platform/language.hpp"

namespace pelorin::platform {

std::string systemLanguage() {
    return localeFromVariables(std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"), std::getenv("LANG"));
}

}  // namespace pelorin::platform
