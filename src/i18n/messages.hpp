#pragma once
#include <array>
#include <cstddef>
#include <string_view>

namespace pelorin::i18n {

// One text table entry: the key and its texts in the column order ja, en, ko, ar, th.
struct Message {
    std::string_view key;
    std::array<std::string_view, 5> text;
};

extern const Message kMessages[];
extern const std::size_t kMessageCount;

}  // namespace pelorin::i18n
