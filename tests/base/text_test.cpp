#include <gtest/gtest.h>

#include "base/text.hpp"

namespace pelorin::base {
namespace {

TEST(Text, ParseDouble) {
    struct Case {
        const char* in;
        std::optional<double> want;
    };
    const Case cases[] = {
        {"1.5", 1.5},     {"-0.25", -0.25}, {"734.560000", 734.56}, {"1e3", 1000},  {"0", 0},
        {"", {}},         {" 1", {}},       {"1 ", {}},             {"1.5x", {}},   {"inf", {}},
        {"-inf", {}},     {"nan", {}},      {"1e999", {}},          {"N/A", {}},    {"+1", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parseDouble(c.in), c.want) << c.in;
}

TEST(Text, TrimSplitLinesLowerTail) {
    EXPECT_EQ(trim(" \t a b \r\n"), "a b");
    EXPECT_EQ(trim(" \n "), "");
    EXPECT_EQ(split("a,,b", ','), (std::vector<std::string_view>{"a", "", "b"}));
    EXPECT_EQ(split("", ','), (std::vector<std::string_view>{""}));
    EXPECT_EQ(split("k=v=w", '='), (std::vector<std::string_view>{"k", "v", "w"}));
    EXPECT_EQ(words(" a\tbb  c\r"), (std::vector<std::string_view>{"a", "bb", "c"}));
    EXPECT_TRUE(words(" \t ").empty());
    EXPECT_EQ(lines("a\r\nb\n\nc"), (std::vector<std::string_view>{"a", "b", "", "c"}));
    EXPECT_EQ(lines("a\n"), (std::vector<std::string_view>{"a"}));
    EXPECT_TRUE(lines("").empty());
    EXPECT_EQ(lower("Ja-JP_ÄB"), "ja-jp_Äb");
    EXPECT_EQ(tail("  abcdef \n", 3), "def");
    EXPECT_EQ(tail(" ab ", 10), "ab");
}

}  // namespace
}  // namespace pelorin::base
