#pragma once
// Texts by key in the current language (ja, en, ko, ar, th), with printf-style arguments.
#include <string>
#include <string_view>

#include "base/format.hpp"
#include "base/result.hpp"

namespace pelorin::i18n {

// The language codes in column order.
inline constexpr std::string_view kLangs[5] = {"ja", "en", "ko", "ar", "th"};

std::string Lang();
bool Valid(std::string_view lang);
void Set(std::string_view lang);
bool RTL();
int col(std::string_view lang);

// The text of key in lang (Japanese for an unknown lang; the key itself for an unknown key).
std::string vIn(std::string_view lang, std::string_view key, std::span<const base::Arg> args);

template <class... A>
std::string In(std::string_view lang, std::string_view key, A&&... args) {
    const base::Arg list[] = {base::Arg(std::forward<A>(args))..., base::Arg(std::string())};
    return vIn(lang, key, std::span<const base::Arg>(list, sizeof...(A)));
}

template <class... A>
std::string T(std::string_view key, A&&... args) {
    return In(Lang(), key, std::forward<A>(args)...);
}

template <class... A>
base::Error Errorf(std::string_view key, A&&... args) {
    return base::Error{T(key, std::forward<A>(args)...)};
}

std::string fromLocale(std::string_view locale);
std::string Detect();

// The whole table as JSON: each key mapped to its five texts in column order.
std::string tableJSON();

}  // namespace pelorin::i18n
