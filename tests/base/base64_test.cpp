#include "base/base64.hpp"

#include <gtest/gtest.h>

namespace pelorin::base {
namespace {

TEST(Base64, StandardAndUrlSafe) {
    struct Case {
        std::string bytes, text, url;
    } cases[] = {{"", "", ""},
                 {"f", "Zg==", "Zg"},
                 {"fo", "Zm8=", "Zm8"},
                 {"foo", "Zm9v", "Zm9v"},
                 {"foob", "Zm9vYg==", "Zm9vYg"},
                 {"\xff\xfe\xfd", "//79", "__79"},
                 {"\xfb\xef", "++8=", "--8"}};
    for (const auto& c : cases) {
        EXPECT_EQ(base64(c.bytes), c.text);
        EXPECT_EQ(unbase64(c.text), c.bytes) << c.text;
        EXPECT_EQ(base64url(c.bytes), c.url);
    }
    // Wrong lengths, padding inside or alone, bits left over, other alphabets.
    for (const char* bad : {"Zg=", "Zg", "Z===", "Zh==", "Zm8", "Zm9v!A==", "Zg==Zg==", "=Zg=", "__79"})
        EXPECT_FALSE(unbase64(bad)) << bad;
}

}  // namespace
}  // namespace pelorin::base
