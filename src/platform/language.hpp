#pragma once
// The system's user-interface language.
#include <string>

namespace pelorin::platform {

// On Windows one of "ja", "en", "ko", "ar", "th" from GetUserDefaultUILanguage; on Linux the
// locale text of LC_ALL, LC_MESSAGES or LANG (the first one set), e.g. "ja_JP.UTF-8".
std::string systemLanguage();

// The locale text of the first of LC_ALL, LC_MESSAGES and LANG (given in that order) that is set
// and not empty; "" when none is.
std::string localeFromVariables(const char* lcAll, const char* lcMessages, const char* lang);

// A Windows language identifier's primary language as a language code ("en" for the others).
std::string languageFromLangId(unsigned langId);

}  // namespace pelorin::platform
