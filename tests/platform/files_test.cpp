#include <gtest/gtest.h>

#include <thread>

#include "platform/files.hpp"
#include "platform/log.hpp"
#include "support/temp_dir.hpp"

using namespace pelorin;
using test::readFile;
using test::TempDir;

TEST(Files, AtomicWriteReplacesWholeAndLeavesNothingBehind) {
    TempDir dir;
    auto path = dir / "jobs.json";
    ASSERT_TRUE(platform::writeFileAtomic(path, "first version, rather long"));
    ASSERT_TRUE(platform::writeFileAtomic(path, "second"));
    EXPECT_EQ(readFile(path), "second");
    // Writers racing on one file: it always holds one whole version.
    std::vector<std::thread> writers;
    for (int i = 0; i < 4; ++i) {
        writers.emplace_back([&, i] {
            for (int k = 0; k < 20; ++k) (void)platform::writeFileAtomic(path, std::string(1000 + i, char('a' + i)));
        });
    }
    for (auto& t : writers) t.join();
    auto text = readFile(path);
    ASSERT_GE(text.size(), 1000u);
    EXPECT_EQ(text, std::string(text.size(), text[0]));
    int entries = 0;
    for (auto& e : std::filesystem::directory_iterator(dir.path())) (void)e, ++entries;
    EXPECT_EQ(entries, 1);
}

TEST(Files, OutFileTruncatesAndNonAsciiPathsWork) {
    TempDir dir;
    auto path = dir.path() / std::filesystem::path(u8"ログ.txt");
    test::writeFile(path, "old contents that must go");
    {
        auto f = platform::OutFile::create(path);
        ASSERT_TRUE(f) << f.error().message;
        EXPECT_TRUE(f->write("new\n"));
    }
    EXPECT_EQ(readFile(path), "new\n");
    EXPECT_FALSE(platform::OutFile::create(dir / "missing" / "log.txt"));
}

// Two copies of the program may hold log.txt for a moment during a hand-over: the one that
// opened it last empties it, and the other's late lines go after its lines, never over them.
TEST(Files, OutFileAppendsAfterAnotherWriterEmptiedIt) {
    TempDir dir;
    auto path = dir / "log.txt";
    auto old = platform::OutFile::create(path);
    ASSERT_TRUE(old);
    ASSERT_TRUE(old->write(std::string(200, 'o') + "\n"));
    auto fresh = platform::OutFile::create(path);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(readFile(path), "");
    ASSERT_TRUE(fresh->write("new 1\n"));
    ASSERT_TRUE(old->write("late\n"));
    ASSERT_TRUE(fresh->write("new 2\n"));
    EXPECT_EQ(readFile(path), "new 1\nlate\nnew 2\n");
}

TEST(Files, WriteLeftoversAreRecognisedByTheirExactPattern) {
    const std::pair<const char*, bool> names[] = {
        {"config.json.tmp1234-0", true}, {"jobs.json.tmp7-12", true}, {"google.json.tmp1-1", true},
        {"config.json", false},          {"config.json.tmp", false},  {"config.json.tmp12", false},
        {"config.json.tmp12-", false},   {"config.json.tmp-1", false}, {"config.json.tmp1-2x", false},
        {".tmp1-2", false},              {"notes.tmp", false},        {"config.json.tmpa-1", false},
    };
    for (auto [name, want] : names) EXPECT_EQ(platform::isWriteLeftover(name), want) << name;
}

TEST(Files, LeftoversOfAnInterruptedWriteAreRemoved) {
    TempDir dir;
    ASSERT_TRUE(platform::writeFileAtomic(dir / "config.json", "{}"));
    // What a write cut short by a kill leaves: its temporary file, named by the writer's pattern.
    const std::string keep[] = {"config.json", "notes.tmp", "config.json.tmp12"};
    const std::string gone[] = {"config.json.tmp4242-0", "jobs.json.tmp17-3"};
    for (auto& n : keep)
        if (n != "config.json") test::writeFile(dir / n, "x");
    for (auto& n : gone) test::writeFile(dir / n, "half");
    std::filesystem::create_directories(dir / "sub.tmp1-1");  // a folder is not a leftover
    platform::removeWriteLeftovers(dir.path());
    for (auto& n : keep) EXPECT_TRUE(std::filesystem::exists(dir / n)) << n;
    for (auto& n : gone) EXPECT_FALSE(std::filesystem::exists(dir / n)) << n;
    EXPECT_TRUE(std::filesystem::is_directory(dir / "sub.tmp1-1"));
    EXPECT_EQ(readFile(dir / "config.json"), "{}");
    // The writer's own temporary names follow the pattern.
    auto tmp = platform::writeTempName(dir / "config.json");
    EXPECT_EQ(tmp.parent_path(), dir.path());
    EXPECT_TRUE(platform::isWriteLeftover(tmp.filename().string())) << tmp;
}

namespace pelorin::platform {
namespace {

// A log file that reaches its cap moves to "<name>.1" (the one before it goes) and begins anew: the
// newest lines are always in the file, and the two files never hold more than twice the cap.
TEST(Log, TheFileIsRotatedAtItsCap) {
    test::TempDir dir;
    const auto path = dir / "log.txt";
    ASSERT_TRUE(openLogFile(path, 1000));
    for (int i = 0; i < 100; ++i) stdlog("line " + std::to_string(i) + " " + std::string(30, 'x'));
    closeLogFile();
    const std::string now = test::readFile(path), before = test::readFile(dir / "log.txt.1");
    EXPECT_LE(now.size(), 1000u);
    EXPECT_LE(before.size(), 1000u);
    EXPECT_GT(before.size(), 900u);
    EXPECT_NE(now.find("line 99 "), std::string::npos);
    // The lines run on across the two files: the first of the new file follows the last of the old.
    const auto lastBefore = before.rfind("line ");
    const int n = std::stoi(before.substr(lastBefore + 5));
    EXPECT_NE(now.find("line " + std::to_string(n + 1) + " "), std::string::npos);
    EXPECT_LT(now.find("line " + std::to_string(n + 1) + " "), 30u);
}

}  // namespace
}  // namespace pelorin::platform
