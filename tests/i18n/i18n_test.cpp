#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <set>

#include <nlohmann/json.hpp>

#include "i18n/i18n.hpp"
#include "i18n/messages.hpp"
#include "platform/language.hpp"

using namespace pelorin::i18n;

// Runs first: nothing has set the language yet.
TEST(I18n, StartsInJapanese) {
    EXPECT_EQ(Lang(), "ja");
    EXPECT_EQ(T("jobs.retry"), In("ja", "jobs.retry"));
    EXPECT_FALSE(RTL());
}

static std::vector<std::string> placeholders(std::string_view text) {
    static const std::regex re(R"(%(\.\d+)?[sdvf]|%)");
    std::vector<std::string> out;
    std::string s(text);
    for (auto it = std::sregex_iterator(s.begin(), s.end(), re); it != std::sregex_iterator(); ++it)
        out.push_back(it->str());
    return out;
}

TEST(I18n, EveryKeyHasFiveTextsWithTheSamePlaceholders) {
    ASSERT_EQ(kMessageCount, 305u);
    std::set<std::string_view> keys;
    for (std::size_t i = 0; i < kMessageCount; ++i) {
        const Message& m = kMessages[i];
        EXPECT_TRUE(keys.insert(m.key).second) << "duplicate key " << m.key;
        auto want = placeholders(m.text[1]);
        for (int c = 0; c < 5; ++c) {
            EXPECT_FALSE(m.text[c].empty()) << m.key << " in " << kLangs[c];
            EXPECT_EQ(placeholders(m.text[c]), want) << m.key << " in " << kLangs[c];
            for (auto p : placeholders(m.text[c])) EXPECT_NE(p, "%") << m.key << ": stray % in " << kLangs[c];
        }
    }
    for (auto lang : kLangs) {
        EXPECT_EQ(In(lang, "ui.title"), "Pelorin");
        EXPECT_EQ(In(lang, "drive.folder"), "Pelorin");
        EXPECT_NE(In(lang, "ui.quitDone").find("Pelorin.exe"), std::string::npos) << lang;
    }
}

TEST(I18n, LookupAndFormatting) {
    EXPECT_EQ(In("fr", "jobs.retry"), In("ja", "jobs.retry"));
    EXPECT_EQ(In("en", "jobs.retry"), "Retry");
    EXPECT_EQ(In("en", "log.clipMade", 12.6), "Match video created (13 s)");
    EXPECT_EQ(In("en", "dur.minSec", 2, 5), "2 min 5 s");
    EXPECT_EQ(In("en", "g.folderPre", "Pelorin"),
              "Matches are saved to the \"Pelorin\" folder in Google Drive. ");
    EXPECT_EQ(In("en", "no.suchKey"), "no.suchKey");
    EXPECT_EQ(In("en", "no.suchKey %d", 5), "no.suchKey %d");
    EXPECT_EQ(In("en", "ff.notFound", "extra"), "ffmpeg was not found");
    EXPECT_EQ(Errorf("no.such").message, "no.such");
}

TEST(I18n, SetIgnoresUnknownCodes) {
    Set("en");
    EXPECT_EQ(T("jobs.retry"), "Retry");
    Set("fr");
    EXPECT_EQ(Lang(), "en");
    Set("EN");
    EXPECT_EQ(Lang(), "en");
    Set("ar");
    EXPECT_TRUE(RTL());
    EXPECT_EQ(Errorf("jobs.retry").message, In("ar", "jobs.retry"));
    Set("ja");
    EXPECT_FALSE(RTL());
    EXPECT_EQ(col("th"), 4);
    EXPECT_EQ(col("xx"), 0);
    EXPECT_TRUE(Valid("ko"));
    EXPECT_FALSE(Valid("KO"));
}

TEST(I18n, SystemLanguage) {
    const std::pair<const char*, const char*> locales[] = {
        {"ja_JP.UTF-8", "ja"}, {"KO-kr", "ko"}, {"th", "th"},    {"jav", "en"}, {"zh_CN", "en"},
        {"ar.UTF-8", "ar"},    {"en_US", "en"}, {"", "en"},      {"C", "en"},   {"ko", "ko"},
    };
    for (auto [locale, want] : locales) EXPECT_EQ(fromLocale(locale), want) << locale;
    const std::pair<unsigned, const char*> ids[] = {
        {0x0401, "ar"}, {0x0411, "ja"}, {0x0412, "ko"}, {0x041E, "th"}, {0x0409, "en"}, {0x040C, "en"}, {0x09, "en"},
    };
    for (auto [id, want] : ids) EXPECT_EQ(pelorin::platform::languageFromLangId(id), want) << id;
}

// On Linux the language comes from the first of LC_ALL, LC_MESSAGES and LANG that is set.
TEST(I18n, LocaleVariables) {
    struct Case {
        const char* lcAll;
        const char* lcMessages;
        const char* lang;
        const char* want;
    };
    const Case cases[] = {
        {"ko_KR.UTF-8", "ja_JP.UTF-8", "th_TH.UTF-8", "ko"}, {nullptr, "ja_JP.UTF-8", "th_TH.UTF-8", "ja"},
        {"", "ja_JP.UTF-8", "th_TH.UTF-8", "ja"},             {nullptr, nullptr, "th_TH.UTF-8", "th"},
        {"", "", "ar_EG", "ar"},                              {nullptr, nullptr, nullptr, "en"},
        {"C", "ja_JP", "ko_KR", "en"},                        {nullptr, "fr_FR", "ja_JP", "en"},
    };
    for (const auto& c : cases) {
        std::string locale = pelorin::platform::localeFromVariables(c.lcAll, c.lcMessages, c.lang);
        EXPECT_EQ(fromLocale(locale), c.want) << (c.lcAll ? c.lcAll : "-") << " " << (c.lcMessages ? c.lcMessages : "-")
                                              << " " << (c.lang ? c.lang : "-");
    }
#ifndef _WIN32
    // The same through the real environment.
    std::vector<std::pair<const char*, std::optional<std::string>>> saved;
    for (const char* v : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* old = std::getenv(v);
        saved.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
    }
    unsetenv("LC_ALL");
    setenv("LC_MESSAGES", "ko_KR.UTF-8", 1);
    setenv("LANG", "ja_JP.UTF-8", 1);
    EXPECT_EQ(Detect(), "ko");
    setenv("LC_ALL", "th_TH", 1);
    EXPECT_EQ(Detect(), "th");
    for (auto& [name, value] : saved) {
        if (value) setenv(name, value->c_str(), 1);
        else unsetenv(name);
    }
#endif
}

TEST(I18n, TableJSONMapsEveryKeyToItsFiveTexts) {
    auto j = nlohmann::json::parse(tableJSON());
    ASSERT_EQ(j.size(), kMessageCount);
    EXPECT_EQ(j["jobs.retry"][1], "Retry");
    ASSERT_EQ(j["g.folderPre"].size(), 5u);
    for (int c = 0; c < 5; ++c) EXPECT_EQ(j["phase.idle"][c], In(kLangs[c], "phase.idle"));
}
