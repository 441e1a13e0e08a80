#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "detect/frame_loop.hpp"
#include "fixtures.hpp"

namespace pelorin::detect {
namespace {

// Raw frames from a list of (screen, seconds) at four frames a second, with an optional tail.
struct Input {
    std::vector<std::pair<std::string, double>> shots;
    std::size_t tail = 0;  // bytes of one more, incomplete frame
    std::size_t frame = 0, offset = 0;
    std::vector<const std::vector<std::uint8_t>*> frames;

    void prepare() {
        for (auto& [name, secs] : shots)
            for (int i = 0; i < int(secs * 4); ++i) frames.push_back(&test::Screen(name));
    }
    std::int64_t read(void* buf, std::size_t n) {
        if (frame < frames.size()) {
            std::size_t k = std::min(n, kFrameBytes - offset);
            std::memcpy(buf, frames[frame]->data() + offset, k);
            offset += k;
            if (offset == kFrameBytes) ++frame, offset = 0;
            return std::int64_t(k);
        }
        if (tail > 0) {
            std::size_t k = std::min(n, tail);
            std::memset(buf, 0, k);
            tail -= k;
            return std::int64_t(k);
        }
        return 0;
    }
};

std::vector<nlohmann::json> lines(const std::string& s) {
    std::vector<nlohmann::json> out;
    std::istringstream in(s);
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
}

TEST(RunFrames, ReportsAMatchFromStillScreens) {
    Input in{{{"menu", 2}, {"vs", 4}, {"black", 2}, {"hud_power_0_0", 12}, {"hud_prowess_1_1", 12},
              {"hud_power_2_1", 4}, {"ranked_win", 6}, {"menu", 3}}};
    in.prepare();
    std::ostringstream out;
    auto st = RunFrames([&](void* b, std::size_t n) { return in.read(b, n); }, {}, out);
    ASSERT_TRUE(st.ok()) << st.error().message;
    auto got = lines(out.str());
    ASSERT_EQ(got.size(), 1u) << out.str();
    auto m = MatchFromJSON(got[0]);
    ASSERT_TRUE(m.ok());
    EXPECT_DOUBLE_EQ(m->Start, 6.25);  // last versus frame 5.75 + 0.5
    EXPECT_DOUBLE_EQ(m->ResultAt, 36);
    EXPECT_TRUE(m->Win);
    EXPECT_TRUE(m->Ranked);
    EXPECT_TRUE(m->ColourKnown);
    EXPECT_EQ(m->MeRounds, 3);
    EXPECT_EQ(m->OppRounds, 1);
    ASSERT_EQ(m->Rounds.size(), 3u);
    EXPECT_EQ(m->Rounds[0].Winner, "me");
    EXPECT_EQ(m->Rounds[1].Winner, "opp");
    EXPECT_DOUBLE_EQ(m->Rounds[0].At, 20);
    EXPECT_DOUBLE_EQ(m->Rounds[2].At, 32);
    EXPECT_DOUBLE_EQ(m->HUDSeconds, 28);
    EXPECT_EQ(m->MyChar, "ASUKA");  // 12 readings each for KAZUYA and ASUKA: byte order decides
    EXPECT_EQ(m->OppChar, "DRAGUNOV");
}

TEST(RunFrames, FeatureLinesAndEnd) {
    Input in{{{"vs", 0.5}, {"money_win", 0.25}}};
    in.prepare();
    std::ostringstream out;
    RunOptions opts;
    opts.features = true;
    opts.fps = 2;
    ASSERT_TRUE(RunFrames([&](void* b, std::size_t n) { return in.read(b, n); }, opts, out).ok());
    auto got = lines(out.str());
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1]["t"], 0.5);
    EXPECT_GT(got[0]["vs"].get<double>(), 0.75);
    EXPECT_GT(got[2]["money"].get<double>(), 0.7);
    EXPECT_EQ(got[2]["bonusLine"], true);
    for (const char* key : {"rank", "hudLeft", "hudRight", "l", "r", "flash", "blue", "practice", "winBonus", "byName"})
        EXPECT_TRUE(got[0].contains(key)) << key;
}

TEST(RunFrames, ShortLastFrameIsAnError) {
    Input in{{{"black", 0.5}}, 1000};
    in.prepare();
    std::ostringstream out;
    auto st = RunFrames([&](void* b, std::size_t n) { return in.read(b, n); }, {}, out);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message.find("short"), std::string::npos);
    Input empty;
    EXPECT_TRUE(RunFrames([&](void* b, std::size_t n) { return empty.read(b, n); }, {}, out).ok());
    EXPECT_FALSE(RunFrames([](void*, std::size_t) -> std::int64_t { return -1; }, {}, out).ok());
}

}  // namespace
}  // namespace pelorin::detect
