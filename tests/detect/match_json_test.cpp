#include <gtest/gtest.h>

#include "detect/tracker.hpp"

namespace pelorin::detect {
namespace {

TEST(MatchJSON, KeysAndRoundTrip) {
    Match m;
    m.Start = 1.5;
    m.ResultAt = 80.25;
    m.Rematch = true;
    m.Win = true;
    m.MeRounds = 3;
    m.OppRounds = 1;
    m.Rounds = {{20, "me"}, {35.5, "opp"}};
    m.RoundStarts = {5, 24};
    m.MyChar = "ARMOR KING";
    m.OppChar = "JIN";
    m.HUDSeconds = 61;
    m.ColourKnown = true;
    m.Ranked = true;
    nlohmann::json j = m;
    EXPECT_EQ(j.dump(),
              R"({"colourKnown":true,"hudSeconds":61.0,"meRounds":3,"myChar":"ARMOR KING","oppChar":"JIN",)"
              R"("oppRounds":1,"ranked":true,"rematch":true,"resultAt":80.25,"roundStarts":[5.0,24.0],)"
              R"("rounds":[{"at":20.0,"winner":"me"},{"at":35.5,"winner":"opp"}],"start":1.5,"win":true})");
    auto back = MatchFromJSON(j);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, m);
}

TEST(MatchJSON, NullListsReadAsEmpty) {
    Match m;
    nlohmann::json j = m;
    j["rounds"] = nullptr;
    j["roundStarts"] = nullptr;
    auto back = MatchFromJSON(j);
    ASSERT_TRUE(back.ok());
    EXPECT_TRUE(back->Rounds.empty());
    EXPECT_TRUE(back->RoundStarts.empty());
    EXPECT_FALSE(MatchFromJSON(nlohmann::json{{"start", 1}}).ok());
}

}  // namespace
}  // namespace pelorin::detect
