#include <gtest/gtest.h>

#include <httplib.h>

#include "core/version.hpp"
#include "main/entry.hpp"
#include "support/other_copy.hpp"
#include "support/temp_dir.hpp"

using namespace pelorin;
using test::TempDir;

TEST(Entry, HasArgLooksOnlyAfterTheProgramName) {
    EXPECT_TRUE(main::hasArg({"pelorin", "--replace"}, "--replace"));
    EXPECT_FALSE(main::hasArg({"--replace"}, "--replace"));
    EXPECT_FALSE(main::hasArg({"pelorin", "--replace=1", "-replace"}, "--replace"));
}

TEST(Entry, TrailerSite) {
    const std::string pad(5000, 'x');
    struct Case {
        const char* name;
        std::string file;
        std::string want;
    };
    const Case cases[] = {
        {"https with a path", pad + "\n#PLCONFIG#{\"site\":\"https://example.com/app\"}#END#", "https://example.com/app"},
        {"other members ignored", pad + "#PLCONFIG#{\"v\":1,\"site\":\"https://a.example\"}#END#", "https://a.example"},
        {"plain http elsewhere", pad + "#PLCONFIG#{\"site\":\"http://example.com\"}#END#", ""},
        {"capital scheme", pad + "#PLCONFIG#{\"site\":\"HTTPS://example.com\"}#END#", ""},
        {"loopback with another port", pad + "#PLCONFIG#{\"site\":\"http://127.0.0.1:8080/x\"}#END#",
         "http://127.0.0.1:8080/x"},
        {"too far from the end", "#PLCONFIG#{\"site\":\"https://a.example\"}#END#" + pad, ""},
        {"starts just outside the window",
         "#PLCONFIG#{\"site\":\"https://a.example\"}#END#" + std::string(4096 - 40, 'y'), ""},
        {"last markers win",
         pad + "#PLCONFIG#{\"site\":\"https://first.example\"}#END#\n#PLCONFIG#{\"site\":\"https://last.example\"}#END#",
         "https://last.example"},
        {"short file read whole", "#PLCONFIG#{\"site\":\"https://short.example\"}#END#", "https://short.example"},
        {"end overlaps the start marker", pad + "#PLCONFIG#END#", ""},
        {"end before start", pad + "#END# #PLCONFIG#{\"site\":\"https://a.example\"}", ""},
        {"body not JSON", pad + "#PLCONFIG#site=https://a.example#END#", ""},
        {"site not a text", pad + "#PLCONFIG#{\"site\":5}#END#", ""},
        {"no trailer", pad, ""},
        {"empty file", "", ""},
    };
    TempDir dir;
    for (const auto& c : cases) {
        test::writeFile(dir / "exe", c.file);
        EXPECT_EQ(main::trailerSite(dir / "exe"), c.want) << c.name;
    }
    EXPECT_EQ(main::trailerSite(dir / "missing"), "");
}


TEST(Entry, ReplaceRunning) {
    struct Case {
        std::string state;
        bool force;
        bool want;
    };
    const std::string same = std::string(R"({"version":")") + core::kVersion + R"("})";
    const Case cases[] = {
        {R"({"version":"1.0.3"})", false, true},  {same, false, false},
        {same, true, true},                       {R"({"version":"9.0"})", false, false},
        {R"({"version":"9.0"})", true, true},     {R"({"version":""})", true, false},
        {"<html>not json</html>", true, false},   {R"({"version":5})", true, false},
        {R"({"phase":"x"})", true, false},
    };
    for (const auto& c : cases) {
        test::OtherCopy copy(c.state);
        ASSERT_TRUE(copy.bound());
        EXPECT_EQ(main::replaceRunning(copy.url(), c.force), c.want) << c.state << " force=" << c.force;
        EXPECT_EQ(copy.quits, c.want ? 1 : 0) << c.state;
    }
    // Nothing listening there.
    int freePort;
    {
        test::OtherCopy gone("{}");
        freePort = gone.port;
    }
    EXPECT_FALSE(main::replaceRunning("http://127.0.0.1:" + std::to_string(freePort) + "/", true));
}

// Each hand-over request has 3 s in all, however slowly the running copy answers.
TEST(Entry, ReplaceRunningGivesEachRequestThreeSecondsInAll) {
    using namespace std::chrono_literals;
    for (auto slow : {test::OtherCopy::Slow::State, test::OtherCopy::Slow::Quit}) {
        test::OtherCopy copy(R"({"version":"1.0.3"})", 0, slow);
        ASSERT_TRUE(copy.bound());
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(main::replaceRunning(copy.url(), false));
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, 8s) << std::chrono::duration_cast<std::chrono::seconds>(took).count() << " s";
        EXPECT_GE(took, 2500ms);
        EXPECT_EQ(copy.quits, slow == test::OtherCopy::Slow::Quit ? 1 : 0);
    }
}
