#include <gtest/gtest.h>

#include <thread>

#include "platform/files.hpp"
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
