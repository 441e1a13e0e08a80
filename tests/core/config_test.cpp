#include <gtest/gtest.h>

#include "core/config.hpp"
#include "i18n/i18n.hpp"
#include "support/temp_dir.hpp"

using namespace pelorin::core;
using pelorin::test::readFile;
using pelorin::test::TempDir;
using pelorin::test::writeFile;

TEST(Newer, ComparesNumericParts) {
    struct Case {
        const char *a, *b;
        bool want;
    };
    const Case cases[] = {
        {"1.0.22", "1.0.3", true},   {"1.0.3", "1.0.22", false},      {"1.0", "1.0.0", false},
        {"1.0.1", "1.0", true},      {"1.0.22", "1.0.22", false},     {"1.0.22", "1.0.22-beta", true},
        {"2", "1.99.99", true},      {"", "0", false},                {"1.0.22", "", true},
        {"1.+2", "1.1", true},       {"1.-1", "1.0", false},          {"1.x", "1.0", false},
        {"99999999999999999999", "9223372036854775806", true},        {"1.0.22", "1.0.23", false},
    };
    for (const auto& c : cases) EXPECT_EQ(Newer(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(Config, EncoderFor) {
    struct Case {
        const char *choice, *detected, *encoder, *fallback;
    };
    const Case cases[] = {
        {"cpu", "h264_nvenc", "libx264", ""}, {"gpu", "", "libx264", "noGpu"},
        {"gpu", "libx264", "libx264", "noGpu"}, {"gpu", "h264_qsv", "h264_qsv", ""},
        {"auto", "", "libx264", ""},          {"auto", "h264_amf", "h264_amf", ""},
        {"weird", "h264_nvenc", "h264_nvenc", ""},
    };
    for (const auto& c : cases) {
        auto [e, f] = encoderFor(c.choice, c.detected);
        EXPECT_EQ(e, c.encoder) << c.choice << "/" << c.detected;
        EXPECT_EQ(fallbackText(f), c.fallback) << c.choice << "/" << c.detected;
    }
    EXPECT_EQ(fallbackText(EncoderFallback::None), "");
    EXPECT_EQ(fallbackText(EncoderFallback::NoGpu), "noGpu");
    EXPECT_EQ(fallbackText(EncoderFallback::GpuFailed), "gpuFailed");
}

constexpr SourceKind kGame = SourceKind::Game, kCard = SourceKind::Card;

TEST(Config, NormalizedBringsValuesIntoRange) {
    Config c{"fr", 480, "nvenc", kGame, "cam", "", true, "https://s", "id"};
    Config n = c.normalized();
    EXPECT_EQ(n.Lang, pelorin::i18n::Detect());
    EXPECT_EQ(n.Resolution, 720);
    EXPECT_EQ(n.Encoder, "auto");
    EXPECT_EQ(n.Source, SourceKind::Game);
    EXPECT_EQ(n.CardVideo, "cam");
    EXPECT_TRUE(n.KeepLocal);
    EXPECT_EQ(n.SiteURL, "https://s");
    Config ok{"ko", 1080, "gpu", kCard, "", "", false, "", ""};
    EXPECT_EQ(ok.normalized(), ok);
    ok.Resolution = 360;
    ok.Encoder = "cpu";
    EXPECT_EQ(ok.normalized(), ok);
}

TEST(Config, LoadConfig) {
    struct Case {
        const char* name;
        const char* file;  // nullptr: no file
        Config want;
    };
    const std::string sys = pelorin::i18n::Detect();
    const Case cases[] = {
        {"no file", nullptr, {sys, 720, "auto", kGame, "", "", false, "https://site", "cid"}},
        {"broken", "{\"lang\":\"ko\",", {sys, 720, "auto", kGame, "", "", false, "https://site", "cid"}},
        {"not an object", "[1,2]", {sys, 720, "auto", kGame, "", "", false, "https://site", "cid"}},
        {"out of range", R"({"resolution":480,"encoder":"nvenc","source":"Card"})",
         {sys, 720, "auto", kGame, "", "", false, "https://site", "cid"}},
        {"all keys", R"({"lang":"th","resolution":360,"encoder":"cpu","source":"card","cardVideo":"Cam <1>","cardAudio":"Mic","keepLocal":true})",
         {"th", 360, "cpu", kCard, "Cam <1>", "Mic", true, "https://site", "cid"}},
        {"wrong types keep defaults", R"({"lang":5,"resolution":"1080","keepLocal":"yes","source":"card","encoder":1.5})",
         {sys, 720, "auto", kCard, "", "", false, "https://site", "cid"}},
        {"unknown keys and stored secrets ignored", R"({"lang":"ar","extra":[1],"SiteURL":"x","siteURL":"x","clientID":"y"})",
         {"ar", 720, "auto", kGame, "", "", false, "https://site", "cid"}},
        {"fractional resolution", R"({"resolution":1080.5})", {sys, 720, "auto", kGame, "", "", false, "https://site", "cid"}},
        {"a limit on kept videos", R"({"keepGB":150})", {sys, 720, "auto", kGame, "", "", false, "https://site", "cid", 150}},
        {"limits out of range or of the wrong type", R"({"keepGB":0})", {sys, 720, "auto", kGame, "", "", false, "https://site", "cid", 20}},
        {"a fractional limit", R"({"keepGB":2.5})", {sys, 720, "auto", kGame, "", "", false, "https://site", "cid", 20}},
        {"a limit as text", R"({"keepGB":"30"})", {sys, 720, "auto", kGame, "", "", false, "https://site", "cid", 20}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        if (c.file) writeFile(dir / "config.json", c.file);
        EXPECT_EQ(LoadConfig(dir.path(), "https://site", "cid"), c.want) << c.name;
    }
}

TEST(Config, SavedFileIsExact) {
    TempDir dir;
    Config c{"en", 1080, "gpu", kCard, "Cam <A&B>", "Line \"1\"", true, "https://secret-site", "secret-id", 35};
    ASSERT_TRUE(SaveConfig(dir.path(), c));
    const std::string want =
        "{\n"
        "  \"lang\": \"en\",\n"
        "  \"resolution\": 1080,\n"
        "  \"encoder\": \"gpu\",\n"
        "  \"source\": \"card\",\n"
        "  \"cardVideo\": \"Cam \\u003cA\\u0026B\\u003e\",\n"
        "  \"cardAudio\": \"Line \\\"1\\\"\",\n"
        "  \"keepLocal\": true,\n"
        "  \"keepGB\": 35\n"
        "}";
    EXPECT_EQ(readFile(dir / "config.json"), want);
    // Nothing but the file itself is left in the folder.
    int files = 0;
    for (auto& e : std::filesystem::directory_iterator(dir.path())) files += e.is_regular_file();
    EXPECT_EQ(files, 1);
#ifndef _WIN32
    auto perms = std::filesystem::status(dir / "config.json").permissions();
    EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
    // It reads back as the same settings (the secrets come from the caller, never from the file).
    EXPECT_EQ(LoadConfig(dir.path(), "https://secret-site", "secret-id"), c);
    Config back = LoadConfig(dir.path(), "", "");
    EXPECT_EQ(back.SiteURL, "");
    EXPECT_EQ(back.ClientID, "");
}

TEST(Config, SaveFailsIntoAMissingFolderAndKeepsTheOldFile) {
    TempDir dir;
    EXPECT_FALSE(SaveConfig(dir / "missing", Config{}));
    // A folder standing where the file goes: the write fails, the folder is untouched, no temp file remains.
    std::filesystem::create_directory(dir / "config.json");
    auto st = SaveConfig(dir.path(), Config{"en", 720, "auto", kGame});
    ASSERT_FALSE(st);
    EXPECT_FALSE(st.error().message.empty());
    int entries = 0;
    for (auto& e : std::filesystem::directory_iterator(dir.path())) (void)e, ++entries;
    EXPECT_EQ(entries, 1);
}

TEST(Config, FoldersAreMadeWithTheirParents) {
    TempDir dir;
    auto d = makeDirs(dir / "roam", dir / "local");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Config, dir / "roam" / "Pelorin");
    EXPECT_EQ(d->Data, dir / "local" / "Pelorin");
    EXPECT_TRUE(std::filesystem::is_directory(d->Data / "clips"));
    EXPECT_TRUE(std::filesystem::is_directory(d->Data / "rec"));
    // Without a local folder both live under the roaming one.
    auto r = makeDirs(dir / "roam2", std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Data, dir / "roam2" / "Pelorin");
    EXPECT_EQ(r->Config, r->Data);
    // A file in the way is an error.
    writeFile(dir / "blocked", "x");
    EXPECT_FALSE(makeDirs(dir / "blocked", std::nullopt));
}
