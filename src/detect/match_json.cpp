#include <string>

#include "detect/tracker.hpp"

namespace pelorin::detect {

namespace {

// A list read back from JSON: null or missing is the empty list.
template <class T>
std::vector<T> listOf(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    return it->get<std::vector<T>>();
}

}  // namespace

void to_json(nlohmann::json& j, const RoundEvent& e) { j = nlohmann::json{{"at", e.At}, {"winner", e.Winner}}; }

void from_json(const nlohmann::json& j, RoundEvent& e) {
    e.At = j.at("at").get<double>();
    e.Winner = j.at("winner").get<std::string>();
}

void to_json(nlohmann::json& j, const Match& m) {
    j = nlohmann::json::object();
    j["start"] = m.Start;
    j["resultAt"] = m.ResultAt;
    j["rematch"] = m.Rematch;
    j["win"] = m.Win;
    j["meRounds"] = m.MeRounds;
    j["oppRounds"] = m.OppRounds;
    j["rounds"] = m.Rounds;
    j["roundStarts"] = m.RoundStarts;
    j["myChar"] = m.MyChar;
    j["oppChar"] = m.OppChar;
    j["hudSeconds"] = m.HUDSeconds;
    j["colourKnown"] = m.ColourKnown;
    j["ranked"] = m.Ranked;
}

void from_json(const nlohmann::json& j, Match& m) {
    m.Start = j.at("start").get<double>();
    m.ResultAt = j.at("resultAt").get<double>();
    m.Rematch = j.at("rematch").get<bool>();
    m.Win = j.at("win").get<bool>();
    m.MeRounds = j.at("meRounds").get<std::int64_t>();
    m.OppRounds = j.at("oppRounds").get<std::int64_t>();
    m.Rounds = listOf<RoundEvent>(j, "rounds");
    m.RoundStarts = listOf<double>(j, "roundStarts");
    m.MyChar = j.at("myChar").get<std::string>();
    m.OppChar = j.at("oppChar").get<std::string>();
    m.HUDSeconds = j.at("hudSeconds").get<double>();
    m.ColourKnown = j.at("colourKnown").get<bool>();
    m.Ranked = j.at("ranked").get<bool>();
}

base::Result<Match> MatchFromJSON(const nlohmann::json& j) {
    try {
        return j.get<Match>();
    } catch (const nlohmann::json::exception& e) {
        return base::fail(std::string("match JSON: ") + e.what());
    }
}

}  // namespace pelorin::detect
