// Reference packs and teaching the game's look from frames.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "detect/namehud.hpp"
#include "detect/references.hpp"
#include "detect/teach.hpp"
#include "fixtures.hpp"

namespace fs = std::filesystem;

namespace pelorin::detect {
namespace {

Shot shot(Screen s, const std::string& fixture, std::string left = {}, std::string right = {}) {
    return {s, test::Screen(fixture), std::move(left), std::move(right), fixture + ".png"};
}

// The game's own screens, one of each kind.
std::vector<Shot> gameShots() {
    return {shot(Screen::Versus, "vs"),
            shot(Screen::Hud, "hud_power_0_0", "KAZUYA", "JIN"),
            shot(Screen::Hud, "hud_prowess_1_1", "ASUKA", "DRAGUNOV"),
            shot(Screen::PracticeLight, "hud_practice_light"),
            shot(Screen::PracticeDark, "hud_practice_dark"),
            shot(Screen::Ranked, "ranked_win"),
            shot(Screen::Money, "money_win"),
            shot(Screen::MoneyPC, "money_win_pc")};
}

const Tmpl* builtInImage(const std::string& file) {
    const References& b = builtIn();
    if (file.rfind("names/", 0) == 0) {
        for (const NameTmpl& n : b.names)
            if ("names/" + n.file == file) return &n.t;
        return nullptr;
    }
    for (const RefFile& f : refFiles())
        if (file == f.file) return &(b.*f.member);
    return nullptr;
}

double maxDiff(const Tmpl& a, const Tmpl& b) {
    if (a.w != b.w || a.h != b.h) return 1e9;
    double d = 0;
    for (std::size_t i = 0; i < a.px.size(); ++i) d = std::max(d, std::abs(a.px[i] - b.px[i]));
    return d;
}

struct TempDir {
    fs::path path = fs::temp_directory_path() / ("pl_teach_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                                 "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    TempDir() { fs::remove_all(path); fs::create_directories(path); }
    ~TempDir() { fs::remove_all(path); }
};

void writeBytes(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
}

std::string readBytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The game's own screens give back the built-in images, each passing its checks.
TEST(Teach, GameScreensGiveTheBuiltInImages) {
    ASSERT_TRUE(Init().ok());
    auto shots = gameShots();
    auto lesson = Teach(shots, builtIn());
    ASSERT_TRUE(lesson.ok()) << lesson.error().message;
    EXPECT_TRUE(lesson->ok()) << lesson->problems();
    EXPECT_EQ(lesson->images.size(), refFiles().size() + 4);
    for (const Taught& t : lesson->images) {
        const Tmpl* b = builtInImage(t.file);
        ASSERT_NE(b, nullptr) << t.file;
        EXPECT_LE(maxDiff(*b, t.image), 0.51) << t.file;
        EXPECT_GT(t.own, 0.99) << t.file;
        EXPECT_LT(t.other, 0.6) << t.file;
    }
}

// A practice frame teaches the infinity sign it shows, whichever practice option it came with.
TEST(Teach, PracticeFramesTeachTheSignTheyShow) {
    ASSERT_TRUE(Init().ok());
    for (Screen option : {Screen::PracticeLight, Screen::PracticeDark}) {
        std::vector<Shot> shots = {shot(option, "hud_practice_dark")};
        auto lesson = Teach(shots, builtIn());
        ASSERT_TRUE(lesson.ok()) << lesson.error().message;
        ASSERT_EQ(lesson->images.size(), 1u);
        EXPECT_EQ(lesson->images[0].file, "infinity_dark.png");
        EXPECT_TRUE(lesson->ok()) << lesson->problems();
    }
}

// Bad teaching input is refused with the reason, before anything is cut; the refusal says it in
// parts for callers that word it themselves.
TEST(Teach, BadInputIsRefused) {
    ASSERT_TRUE(Init().ok());
    using Why = TeachRefusal::Why;
    struct Case {
        Shot shot;
        std::string says;
        Why why;
        int side = 0;
    } cases[] = {
        {shot(Screen::Versus, "hud_power_0_0"), "does not look like the vs screen", Why::NotShown},
        {shot(Screen::Ranked, "money_win"), "does not look like the ranked screen", Why::NotShown},
        {shot(Screen::Money, "ranked_win"), "does not look like the money screen", Why::NotShown},
        {shot(Screen::Money, "money_loss"), "winbonus.png", Why::NotShown},
        {shot(Screen::PracticeDark, "ranked_win"), "does not look like the practice-dark screen", Why::NotShown},
        {shot(Screen::Hud, "black", "KAZUYA", "JIN"), "does not look like the hud screen", Why::NotShown},
        {shot(Screen::Hud, "hud_power_0_0", "ARMOR KING", "JIN"), "the left name on hud_power_0_0.png does not look like ARMOR KING",
         Why::NameUnlike},
        {shot(Screen::Hud, "hud_power_0_0", "KAZUYA", "GON"), "\"GON\" (hud_power_0_0.png) is not a character's name",
         Why::NotACharacter, 1},
        {Shot{Screen::Versus, std::vector<std::uint8_t>(100), {}, {}, "small.png"}, "small.png is not a 1280x720 RGB frame",
         Why::NotAFrame},
    };
    for (const Case& c : cases) {
        TeachRefusal refusal;
        auto lesson = Teach(std::span(&c.shot, 1), builtIn(), &refusal);
        ASSERT_FALSE(lesson.ok()) << c.says;
        EXPECT_TRUE(lesson.error().is(base::ErrorKind::Refused)) << c.says;
        EXPECT_NE(lesson.error().message.find(c.says), std::string::npos) << lesson.error().message;
        EXPECT_EQ(refusal.why, c.why) << c.says;
        EXPECT_EQ(refusal.label, c.shot.label) << c.says;
        EXPECT_EQ(refusal.side, c.side) << c.says;
        EXPECT_EQ(describe(refusal), lesson.error().message);
    }
}

// A practice frame picked as the match HUD: the sign taught from the practice frame would fire on
// the "match" frame, so the lesson is refused and says which image and why.
TEST(Teach, ImagesThatDoNotSeparateTheScreensAreRefused) {
    ASSERT_TRUE(Init().ok());
    std::vector<Shot> shots = {shot(Screen::PracticeLight, "hud_practice_light"),
                               shot(Screen::Hud, "hud_practice_light", "JUN", "KUMA")};
    shots[1].label = "picked.png";
    auto lesson = Teach(shots, builtIn());
    ASSERT_TRUE(lesson.ok()) << lesson.error().message;
    EXPECT_FALSE(lesson->ok());
    EXPECT_EQ(lesson->problems(), "infinity.png also fires on picked.png (1.00), a frame of another screen\n");
}

// A second rendering of a name that the first does not read becomes NAME~2; one it reads adds nothing.
TEST(Teach, SecondRenderingOfAName) {
    ASSERT_TRUE(Init().ok());
    // HUD frames whose name rows show given renderings (the rows of the name strips fixture).
    const test::Picture strips = test::LoadPicture("name_strips.png");
    std::vector<std::string> order;
    std::ifstream list(test::FixturePath("name_strips.txt"));
    for (std::string file; std::getline(list, file);) order.push_back(file);
    auto hudShowing = [&](const std::string& file, const std::string& right) {
        Shot s = shot(Screen::Hud, "hud_power_0_0", displayName(file), right);
        const std::size_t row = std::size_t(kFrameW) * 3;
        const auto i = std::size_t(std::find(order.begin(), order.end(), file) - order.begin());
        std::copy_n(strips.rgb.begin() + std::ptrdiff_t(32 * i * row), 32 * row, s.rgb.begin() + std::ptrdiff_t(kStripY0 * row));
        s.label = file;
        return s;
    };
    struct Case {
        std::vector<std::string> shown;  // left names shown, in order
        std::string right;               // the name the fixture shows on the right of them
        std::vector<std::string> files;  // left name images taught
    } cases[] = {
        {{"ARMOR_KING.png", "ARMOR_KING~3.png"}, "ASUKA", {"ARMOR_KING.png", "ARMOR_KING~2.png"}},
        {{"LEO.png", "LEO.png"}, "LEROY", {"LEO.png"}},
    };
    // Only the first rendering of each name, so that nothing else reads the later ones.
    References base = builtIn();
    std::erase_if(base.names, [](const NameTmpl& n) { return n.file.find('~') != std::string::npos; });
    for (const Case& c : cases) {
        std::vector<Shot> shots;
        for (const std::string& f : c.shown) shots.push_back(hudShowing(f, c.right));
        auto lesson = Teach(shots, base);
        ASSERT_TRUE(lesson.ok()) << lesson.error().message;
        EXPECT_TRUE(lesson->ok()) << lesson->problems();
        std::vector<std::string> files;
        for (const Taught& t : lesson->images)
            if (t.file.rfind("names/", 0) == 0 && displayName(t.file.substr(6)) != c.right) files.push_back(t.file.substr(6));
        EXPECT_EQ(files, c.files) << c.shown[1];
    }
}

// A pack written from a lesson is read back over the built-in set; bad files are refused one by
// one and their built-in images kept; the set in use can go back to the built-in one.
TEST(Pack, WriteLoadInstall) {
    ASSERT_TRUE(Init().ok());
    TempDir tmp;
    const fs::path dir = tmp.path / "references";
    std::vector<Shot> shots = {shot(Screen::Versus, "vs"), shot(Screen::Hud, "hud_power_0_0", "KAZUYA", "JIN")};
    auto lesson = Teach(shots, builtIn());
    ASSERT_TRUE(lesson.ok() && lesson->ok());
    ASSERT_TRUE(WritePack(dir, *lesson, false, "2026-12-16").ok());
    EXPECT_EQ(packFiles(dir), (std::vector<std::string>{"vs.png", "tp_left.png", "tp_right.png", "names/JIN.png",
                                                        "names/KAZUYA.png"}));
    EXPECT_FALSE(fs::exists(packSibling(dir, ".new")));
    EXPECT_FALSE(fs::exists(packSibling(dir, ".old")));

    const std::string vsPNG = readBytes(dir / "vs.png");
    writeBytes(dir / "rankpts.png", readBytes(dir / "tp_left.png"));  // wrong size
    writeBytes(dir / "coin.png", "not a png");
    writeBytes(dir / "names" / "GON.png", readBytes(dir / "names" / "JIN.png"));
    writeBytes(dir / "names" / "LEE~4.png", readBytes(dir / "names" / "JIN.png"));
    auto set = loadPack(dir);
    ASSERT_TRUE(set.ok()) << set.error().message;
    ASSERT_EQ(set->refused.size(), 3u);
    EXPECT_NE(set->refused[0].line().find("rankpts.png is 41x8, not 50x30; the built-in one is used"), std::string::npos);
    EXPECT_NE(set->refused[1].line().find("coin.png cannot decode PNG"), std::string::npos) << set->refused[1].line();
    EXPECT_NE(set->refused[2].line().find("GON.png is not the name of a character"), std::string::npos);
    using Why = Refusal::Why;
    EXPECT_EQ(set->refused[0].why, Why::WrongSize);
    EXPECT_EQ(set->refused[0].w, 41);
    EXPECT_EQ(set->refused[0].wanted, "50x30");
    EXPECT_EQ(set->refused[1].why, Why::Unreadable);
    EXPECT_EQ(set->refused[2].why, Why::NotACharacter);
    EXPECT_EQ(set->info.images, 3);
    EXPECT_EQ(set->info.names, 3);
    EXPECT_EQ(set->info.taught, "2026-12-16");
    EXPECT_EQ(set->refs.names.size(), builtIn().names.size() + 1);
    EXPECT_EQ(maxDiff(set->refs.rankpts, builtIn().rankpts), 0);
    EXPECT_EQ(maxDiff(set->refs.coin, builtIn().coin), 0);

    std::vector<std::string> notes;
    ASSERT_TRUE(usePack(dir, [&](const Refusal& r) { notes.push_back(r.line()); }).ok());
    EXPECT_EQ(notes.size(), 3u);
    EXPECT_NE(&Refs(), &builtIn());
    EXPECT_FALSE(installedInfo().builtIn);
    EXPECT_EQ(Analyze(test::ScreenFrame("vs")).IsVS(), true);
    EXPECT_EQ(Names(test::ScreenFrame("hud_power_0_0")).left, "KAZUYA");
    useBuiltIn();
    EXPECT_EQ(&Refs(), &builtIn());
    EXPECT_TRUE(installedInfo().builtIn);

    // Teaching again keeps the pack's other files and replaces the taught ones whole.
    std::vector<Shot> ranked = {shot(Screen::Ranked, "ranked_win")};
    auto more = Teach(ranked, builtIn());
    ASSERT_TRUE(more.ok() && more->ok());
    ASSERT_TRUE(WritePack(dir, *more, true, "2026-12-17").ok());
    EXPECT_EQ(readBytes(dir / "vs.png"), vsPNG);
    auto again = loadPack(dir);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->refused.size(), 2u);  // coin.png and GON.png, carried over as they were
    EXPECT_LE(maxDiff(again->refs.rankpts, builtIn().rankpts), 1.01);  // rounded to 8 bits
    EXPECT_EQ(again->info.taught, "2026-12-17");
}

// A pack folder that cannot be written: a clear error, the pack in use untouched; a swap cut short
// after the old pack was moved aside is put back before the pack is read.
TEST(Pack, WriteFailureLeavesThePackInUse) {
    ASSERT_TRUE(Init().ok());
    TempDir tmp;
    std::vector<Shot> shots = {shot(Screen::Versus, "vs")};
    auto lesson = Teach(shots, builtIn());
    ASSERT_TRUE(lesson.ok() && lesson->ok());
    writeBytes(tmp.path / "file", "x");
    auto st = WritePack(tmp.path / "file" / "references", *lesson, true, "2026-12-16");
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().is(base::ErrorKind::WriteFailed));
    EXPECT_NE(st.error().message.find("cannot write the reference folder"), std::string::npos);
    EXPECT_EQ(readBytes(tmp.path / "file"), "x");

    const fs::path dir = tmp.path / "references";
    ASSERT_TRUE(WritePack(dir, *lesson, false, "2026-12-16").ok());
    fs::rename(dir, packSibling(dir, ".old"));
    EXPECT_FALSE(loadPack(dir).ok());
    EXPECT_TRUE(loadPack(dir).error().is(base::ErrorKind::NotFound));
    ASSERT_TRUE(usePack(dir, nullptr).ok());
    EXPECT_EQ(installedInfo().images, 1);
    useBuiltIn();
}

// A screenshot of another size is fitted like a frame: a half-size HUD still reads as the HUD.
TEST(Teach, ScreenshotsOfAnotherSizeAreFitted) {
    const auto& full = test::Screen("hud_power_0_0");
    std::vector<std::uint8_t> half(std::size_t(kFrameW / 2) * (kFrameH / 2) * 3);
    for (int y = 0; y < kFrameH / 2; ++y)
        for (int x = 0; x < kFrameW / 2; ++x)
            for (int c = 0; c < 3; ++c)
                half[(std::size_t(y) * (kFrameW / 2) + x) * 3 + c] = full[(std::size_t(2 * y) * kFrameW + 2 * x) * 3 + c];
    auto fitted = fitFrame(half.data(), kFrameW / 2, kFrameH / 2);
    ASSERT_EQ(fitted.size(), kFrameBytes);
    EXPECT_TRUE(Analyze(Frame{fitted}).HUD());
    EXPECT_EQ(fitFrame(full.data(), kFrameW, kFrameH), full);
}

}  // namespace
}  // namespace pelorin::detect
