// pelorin-detect on a rendered scenario: every match reported with the right result, nothing else.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "detect/tracker.hpp"
#include "fixtures.hpp"
#include "platform/process.hpp"

namespace pelorin::detect {
namespace {

bool ffmpegOnPath() {
#ifdef _WIN32
    const char* exe = "ffmpeg.exe";
    const char sep = ';';
#else
    const char* exe = "ffmpeg";
    const char sep = ':';
#endif
    const char* p = std::getenv("PATH");
    std::stringstream list(p ? p : "");
    std::error_code ec;
    for (std::string dir; std::getline(list, dir, sep);)
        if (!dir.empty() && std::filesystem::is_regular_file(std::filesystem::path(dir) / exe, ec)) return true;
    return false;
}

std::string fixture(const std::string& f) { return std::string(PL_DETECT_FIXTURES) + "/" + f; }

// The tool's run over the scenario with the built-in set, once for every test that reads it (each
// run decodes the whole video).
const base::Result<platform::RunOutput>& plainRun() {
    static const base::Result<platform::RunOutput> out =
        platform::run({PL_DETECT_TOOL, fixture("scenario.mp4")}, std::chrono::minutes(5));
    return out;
}

TEST(DetectTool, ScenarioVideo) {
    if (!ffmpegOnPath()) GTEST_SKIP() << "ffmpeg is not on the PATH";
    const auto& out = plainRun();
    ASSERT_TRUE(out.ok()) << out.error().message;
    ASSERT_EQ(out->exitCode, 0) << out->err;

    std::ifstream tf(fixture("scenario_truth.json"));
    const nlohmann::json truth = nlohmann::json::parse(tf);
    std::vector<nlohmann::json> want;
    for (const auto& m : truth["matches"])
        if (!m["win"].is_null()) want.push_back(m);  // the quit without a winner is not a match
    ASSERT_EQ(want.size(), 6u);

    std::vector<Match> got;
    std::istringstream lines(out->out);
    for (std::string line; std::getline(lines, line);) {
        auto m = MatchFromJSON(nlohmann::json::parse(line));
        ASSERT_TRUE(m.ok()) << line;
        got.push_back(*m);
    }
    ASSERT_EQ(got.size(), want.size()) << out->out;
    for (std::size_t i = 0; i < got.size(); ++i) {
        const Match& g = got[i];
        const nlohmann::json& w = want[i];
        SCOPED_TRACE("match " + std::to_string(i));
        EXPECT_EQ(g.MyChar, w["me"].get<std::string>());
        EXPECT_EQ(g.OppChar, w["opp"].get<std::string>());
        EXPECT_EQ(g.Win, w["win"].get<bool>());
        EXPECT_EQ(g.MeRounds, w["me_rounds"].get<int>());
        EXPECT_EQ(g.OppRounds, w["opp_rounds"].get<int>());
        EXPECT_EQ(g.Ranked, w["result"] == "ranked");
        EXPECT_EQ(g.Rematch, w["rematch"].get<bool>());
        EXPECT_EQ(g.ColourKnown, w["result"] == "ranked" || w["result"] == "money");
        if (!w["result_start"].is_null()) {
            EXPECT_NEAR(g.ResultAt, w["result_start"].get<double>(), 0.5);
        }
        const auto& rounds = w["rounds"];
        ASSERT_EQ(g.Rounds.size(), rounds.size());
        ASSERT_EQ(g.RoundStarts.size(), rounds.size());
        for (std::size_t k = 0; k < rounds.size(); ++k) {
            EXPECT_EQ(g.Rounds[k].Winner, rounds[k]["winner"].get<std::string>());
            EXPECT_NEAR(g.Rounds[k].At, rounds[k]["markers_at"].get<double>(), 0.5);
            EXPECT_NEAR(g.RoundStarts[k], rounds[k]["hud_at"].get<double>(), 0.5);
        }
        EXPECT_GE(g.HUDSeconds, 20);
    }
}

TEST(DetectTool, Errors) {
    auto out = platform::run({PL_DETECT_TOOL, fixture("no-such-video.mp4")}, std::chrono::seconds(30));
    ASSERT_TRUE(out.ok());
    EXPECT_NE(out->exitCode, 0);
    EXPECT_NE(out->err.find("no-such-video.mp4"), std::string::npos) << out->err;
    EXPECT_TRUE(out->out.empty());
    if (ffmpegOnPath()) {
        // A file that is not a video.
        out = platform::run({PL_DETECT_TOOL, fixture("scenario.json")}, std::chrono::seconds(30));
        ASSERT_TRUE(out.ok());
        EXPECT_NE(out->exitCode, 0);
        EXPECT_NE(out->err.find("ffmpeg"), std::string::npos) << out->err;
    }
    out = platform::run({PL_DETECT_TOOL}, std::chrono::seconds(30));
    ASSERT_TRUE(out.ok());
    EXPECT_NE(out->exitCode, 0);
}

struct Piped {
    int exitCode = -1;
    std::string out, err;
};

// Runs the tool with data on its standard input.
Piped runWithInput(const std::vector<std::string>& args, const std::vector<std::string_view>& chunks) {
    platform::SpawnOptions so;
    so.pipeStdin = so.pipeStdout = so.pipeStderr = true;
    std::vector<std::string> argv = {PL_DETECT_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    auto p = platform::Process::start(argv, so);
    Piped r;
    if (!p.ok()) return r;
    for (std::string_view c : chunks) EXPECT_TRUE(p->writeStdin(c));
    p->closeStdin();
    char buf[4096];
    for (std::int64_t n; (n = p->readStdout(buf, sizeof buf)) > 0;) r.out.append(buf, std::size_t(n));
    for (std::int64_t n; (n = p->readStderr(buf, sizeof buf)) > 0;) r.err.append(buf, std::size_t(n));
    r.exitCode = p->wait(std::chrono::seconds(60)).value_or(-1);
    return r;
}

std::string_view bytes(const std::vector<std::uint8_t>& v) {
    return {reinterpret_cast<const char*>(v.data()), v.size()};
}

TEST(DetectTool, RawFramesOnStandardInput) {
#ifdef _WIN32
    GTEST_SKIP() << "standard input is not switched to binary mode on Windows yet";
#endif
    const auto& vsFrame = test::Screen("vs");
    const auto& money = test::Screen("money_win");
    Piped r = runWithInput({"--features", "--fps", "2", "-"},
                           {bytes(vsFrame), bytes(vsFrame), bytes(money), bytes(money)});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::istringstream lines(r.out);
    std::vector<nlohmann::json> got;
    for (std::string line; std::getline(lines, line);) got.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(got.size(), 4u) << r.out;
    EXPECT_EQ(got[3]["t"], 1.5);
    EXPECT_GT(got[1]["vs"].get<double>(), 0.99);
    EXPECT_GT(got[2]["money"].get<double>(), 0.99);
    EXPECT_EQ(got[3]["winBonus"].get<double>() > 0.75, true);

    // An incomplete last frame is an error.
    r = runWithInput({"-"}, {bytes(vsFrame), bytes(vsFrame).substr(0, 1000)});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.err.find("short"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());
}

// A pack folder in the temporary folder, removed afterwards.
struct PackDir {
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("pl_refs_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    PackDir() { std::filesystem::remove_all(path); }
    ~PackDir() { std::filesystem::remove_all(path); }
    std::string str() const { return path.string(); }
};

// The arguments of refs make for the game's own screenshots.
std::vector<std::string> makeArgs(const std::string& out) {
    return {PL_DETECT_TOOL, "refs", "make", "-o", out, "--vs", fixture("vs.png"),
            "--hud", fixture("hud_power_0_0.png") + "=KAZUYA,JIN", "--hud", fixture("hud_prowess_1_1.png") + "=ASUKA,DRAGUNOV",
            "--practice-light", fixture("hud_practice_light.png"), "--practice-dark", fixture("hud_practice_dark.png"),
            "--ranked", fixture("ranked_win.png"), "--money", fixture("money_win.png"), "--money-pc", fixture("money_win_pc.png")};
}

TEST(DetectTool, RefsMakeUseAndCheck) {
    PackDir dir;
    auto made = platform::run(makeArgs(dir.str()), std::chrono::minutes(1));
    ASSERT_TRUE(made.ok());
    ASSERT_EQ(made->exitCode, 0) << made->err;
    for (const char* f : {"vs.png", "rankpts.png", "tp_left.png", "tp_left_prowess.png", "tp_right.png",
                          "tp_right_prowess.png", "infinity.png", "infinity_dark.png", "total.png", "coin.png",
                          "winbonus.png", "winbonus_pc.png", "names/KAZUYA.png", "names/JIN.png", "names/ASUKA.png",
                          "names/DRAGUNOV.png"}) {
        EXPECT_TRUE(std::filesystem::is_regular_file(dir.path / f)) << f;
        EXPECT_NE(made->out.find(f), std::string::npos) << f;
    }
    if (!ffmpegOnPath()) GTEST_SKIP() << "ffmpeg is not on the PATH";
    // Detection with the pack reads the scenario exactly as with the built-in set.
    const auto& plain = plainRun();
    auto packed = platform::run({PL_DETECT_TOOL, "--refs", dir.str(), fixture("scenario.mp4")}, std::chrono::minutes(5));
    ASSERT_TRUE(plain.ok() && packed.ok());
    ASSERT_EQ(packed->exitCode, 0) << packed->err;
    EXPECT_EQ(packed->out, plain->out);
    EXPECT_EQ(std::count(packed->out.begin(), packed->out.end(), '\n'), 6);

#ifdef __SANITIZE_ADDRESS__
    // Scoring every reference everywhere in every frame takes the sanitizer build over five minutes.
    return;
#endif
    auto checked = platform::run({PL_DETECT_TOOL, "refs", "check", dir.str(), fixture("scenario.mp4")}, std::chrono::minutes(5));
    ASSERT_TRUE(checked.ok());
    ASSERT_EQ(checked->exitCode, 0) << checked->err;
    std::map<std::string, std::string> lines;
    std::istringstream in(checked->out);
    for (std::string line; std::getline(in, line);) lines[line.substr(0, line.find(' '))] = line;
    EXPECT_EQ(lines.size(), 12u + 52u);
    // Every image fires somewhere in the scenario but the light infinity sign (its practice is on a
    // light stage) and the PC WIN BONUS (its money screens are console ones).
    for (const auto& [file, line] : lines) {
        const bool silent = file == "infinity.png" || file == "winbonus_pc.png" || file.rfind("names/", 0) == 0;
        if (!silent) {
            EXPECT_EQ(line.find(" passed 0 of"), std::string::npos) << line;
        }
    }
    EXPECT_NE(lines["vs.png"].find("(pack)"), std::string::npos) << lines["vs.png"];
    EXPECT_NE(lines["infinity.png"].find(" passed 0 of 1544 frames  (pack)"), std::string::npos) << lines["infinity.png"];
    EXPECT_EQ(lines["names/ARMOR_KING.png"].find("(pack)"), std::string::npos);
    EXPECT_EQ(lines["names/ARMOR_KING.png"].find(" passed 0 of"), std::string::npos) << lines["names/ARMOR_KING.png"];
}

// refs make refuses bad input with the reason and a non-zero status, leaving the folder as it was.
TEST(DetectTool, RefsMakeRefusals) {
    PackDir dir;
    std::filesystem::create_directories(dir.path);
    std::ofstream(dir.path / "vs.png") << "kept";
    const std::string notPNG = fixture("scenario.json");
    struct Case {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{"--vs", fixture("hud_power_0_0.png")}, "does not look like the vs screen"},
        {{"--hud", fixture("hud_power_0_0.png") + "=KAZUYA,GON"}, "\"GON\""},
        {{"--hud", fixture("hud_power_0_0.png") + "=KAZUYA"}, "--hud wants PNG=LEFT,RIGHT"},
        {{"--ranked", notPNG}, "cannot decode PNG"},
        {{"--ranked", fixture("no-such.png")}, "cannot read"},
        {{"--practice-light", fixture("hud_practice_light.png"), "--hud", fixture("hud_practice_light.png") + "=JUN,KUMA"},
         "infinity.png also fires on"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {PL_DETECT_TOOL, "refs", "make", "-o", dir.str()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto out = platform::run(argv, std::chrono::minutes(1));
        ASSERT_TRUE(out.ok());
        EXPECT_NE(out->exitCode, 0) << c.says;
        EXPECT_NE(out->err.find(c.says), std::string::npos) << out->err;
        std::ifstream kept(dir.path / "vs.png");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "kept");
    }
    // A folder that cannot be written.
    auto out = platform::run(makeArgs((dir.path / "vs.png" / "pack").string()), std::chrono::minutes(1));
    ASSERT_TRUE(out.ok());
    EXPECT_NE(out->exitCode, 0);
    EXPECT_NE(out->err.find("cannot write the reference folder"), std::string::npos) << out->err;
    // A pack that does not exist.
    out = platform::run({PL_DETECT_TOOL, "--refs", (dir.path / "none").string(), fixture("scenario.mp4")},
                        std::chrono::minutes(1));
    ASSERT_TRUE(out.ok());
    EXPECT_NE(out->exitCode, 0);
    EXPECT_NE(out->err.find("does not exist"), std::string::npos) << out->err;
}

}  // namespace
}  // namespace pelorin::detect
