#include "base/format.hpp"

#include <charconv>
#include <cmath>

namespace pelorin::base {
namespace {

std::string fixed(double d, int precision) {
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, precision);
    if (r.ec != std::errc()) return formatDouble(d);
    return std::string(buf, r.ptr);
}

std::string plain(const Arg& a) {
    if (auto* s = std::get_if<std::string>(&a.v)) return *s;
    if (auto* n = std::get_if<std::int64_t>(&a.v)) return std::to_string(*n);
    return formatDouble(std::get<double>(a.v));
}

double number(const Arg& a) {
    if (auto* n = std::get_if<std::int64_t>(&a.v)) return static_cast<double>(*n);
    if (auto* d = std::get_if<double>(&a.v)) return *d;
    return std::nan("");
}

}  // namespace

std::string formatDouble(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, r.ptr);
}

std::string vformat(std::string_view fmt, std::span<const Arg> args) {
    std::string out;
    out.reserve(fmt.size() + 16);
    std::size_t next = 0;
    for (std::size_t i = 0; i < fmt.size(); ++i) {
        char c = fmt[i];
        if (c != '%' || i + 1 == fmt.size()) {
            out += c;
            continue;
        }
        std::size_t j = i + 1;
        if (fmt[j] == '%') {
            out += '%';
            i = j;
            continue;
        }
        bool zeros = false;
        int width = 0;
        if (j < fmt.size() && fmt[j] == '0') {
            zeros = true;
            ++j;
        }
        while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') width = width * 10 + (fmt[j++] - '0');
        int precision = -1;
        if (j < fmt.size() && fmt[j] == '.') {
            std::size_t k = j + 1;
            int p = 0;
            while (k < fmt.size() && fmt[k] >= '0' && fmt[k] <= '9') p = p * 10 + (fmt[k++] - '0');
            precision = p;
            j = k;
        }
        if (j >= fmt.size()) {
            out.append(fmt.substr(i));
            break;
        }
        char verb = fmt[j];
        i = j;
        if (next >= args.size()) {
            out += "%!";
            out += verb;
            out += "(MISSING)";
            continue;
        }
        const Arg& a = args[next++];
        switch (verb) {
            case 'f':
                out += fixed(number(a), precision < 0 ? 6 : precision);
                break;
            case 'd': {
                std::string n = std::get_if<double>(&a.v) ? fixed(std::trunc(std::get<double>(a.v)), 0) : plain(a);
                if (n.size() < static_cast<std::size_t>(width)) {
                    std::size_t pad = static_cast<std::size_t>(width) - n.size();
                    std::size_t at = zeros && !n.empty() && n[0] == '-' ? 1 : 0;
                    n.insert(at, pad, zeros ? '0' : ' ');
                }
                out += n;
                break;
            }
            default:  // s, v and anything else: the value's plain form
                out += plain(a);
                break;
        }
    }
    return out;
}

}  // namespace pelorin::base
