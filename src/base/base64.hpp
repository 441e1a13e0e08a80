#pragma once
// Base64: the standard alphabet with padding (RFC 4648 §4), and the URL-safe one without padding.
#include <optional>
#include <string>
#include <string_view>

namespace pelorin::base {

std::string base64(std::string_view bytes);
// Strict: the length is a multiple of 4, padding only at the end, unused bits zero.
std::optional<std::string> unbase64(std::string_view text);
std::string base64url(std::string_view bytes);

}  // namespace pelorin::base
