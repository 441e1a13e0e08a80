#pragma once
// printf-style formatting with the verbs the texts use: %s %d %v %.Nf, and %%; %d takes a width (%3d)
// and zero padding (%03d).
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/result.hpp"

namespace pelorin::base {

// One formatting argument: a text, a whole number or a floating-point number.
struct Arg {
    std::variant<std::string, std::int64_t, double> v;

    Arg(std::string s) : v(std::move(s)) {}
    Arg(std::string_view s) : v(std::string(s)) {}
    Arg(const char* s) : v(std::string(s)) {}
    Arg(const Error& e) : v(e.message) {}
    Arg(bool b) : v(std::string(b ? "true" : "false")) {}
    template <class N, std::enable_if_t<std::is_integral_v<N> && !std::is_same_v<N, bool>, int> = 0>
    Arg(N n) : v(static_cast<std::int64_t>(n)) {}
    template <class N, std::enable_if_t<std::is_floating_point_v<N>, int> = 0>
    Arg(N n) : v(static_cast<double>(n)) {}
};

std::string vformat(std::string_view fmt, std::span<const Arg> args);

template <class... A>
std::string format(std::string_view fmt, A&&... args) {
    const Arg list[] = {Arg(std::forward<A>(args))..., Arg(std::string())};
    return vformat(fmt, std::span<const Arg>(list, sizeof...(A)));
}

// The shortest text that reads back as the same double ("12.6", "3", "1e+21").
std::string formatDouble(double d);

}  // namespace pelorin::base
