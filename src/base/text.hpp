#pragma once
// Small text helpers shared by the modules: numbers, trimming, splitting, case.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin::base {

// A finite decimal number that fills the whole text; empty for inf, nan, blanks or trailing garbage.
std::optional<double> parseDouble(std::string_view s);

// Without leading and trailing white space (space, tab, CR, LF, VT, FF).
std::string_view trim(std::string_view s);

// The pieces between separators, empty ones included ("a,,b" gives "a", "", "b"; "" gives one "").
std::vector<std::string_view> split(std::string_view s, char sep);

// The runs of non-blank characters (blanks: space, tab, CR, LF, VT, FF), in order.
std::vector<std::string_view> words(std::string_view s);

// The lines of a text without their line ends ("\n" or "\r\n"); a final line end adds no empty line.
std::vector<std::string_view> lines(std::string_view s);

// ASCII letters in lower case; other bytes unchanged.
std::string lower(std::string_view s);

// The last n bytes of the trimmed text.
std::string tail(std::string_view s, std::size_t n);

}  // namespace pelorin::base
