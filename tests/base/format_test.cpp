#include <gtest/gtest.h>

#include "base/format.hpp"

using pelorin::base::Error;
using pelorin::base::format;

TEST(Format, Verbs) {
    struct Case {
        std::string got, want;
    };
    const Case cases[] = {
        {format("vs %s, %s %d-%d", "KAZUYA", "win", 2, 1), "vs KAZUYA, win 2-1"},
        {format("(%.0f s)", 12.6), "(13 s)"},
        {format("(%.0f s)", 12.4), "(12 s)"},
        {format("score %.2f", 0.125), "score 0.12"},  // 0.125 is exact: ties go to even
        {format("score %.2f", 0.8765), "score 0.88"},
        {format("%.2f", 3), "3.00"},
        {format("failed: %v", Error{"disk full"}), "failed: disk full"},
        {format("%v|%v|%v", 12.5, 7, "x"), "12.5|7|x"},
        {format("%d%%", 50), "50%"},
        {format("%s and %s", "one"), "one and %!s(MISSING)"},
        {format("no verbs"), "no verbs"},
        {format("%d min %d s", 2, 5), "2 min 5 s"},
        {format("s%03d.csv", 1), "s001.csv"},
        {format("s%03d_%%06d.ts", 12), "s012_%06d.ts"},
        {format("%03d|%3d|%02d", -5, 7, 1234), "-05|  7|1234"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, TrailingPercentAndUnicode) {
    EXPECT_EQ(format("100%"), "100%");
    EXPECT_EQ(format("%d×%d", 1920, 1080), "1920×1080");
}
