#include "base/read_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace pelorin::base {
namespace {

// A file is read whole, bytes as they are; what is not a readable file is an error that names it.
TEST(ReadFile, WholeFileOrAnErrorThatSaysWhy) {
    const fs::path dir = fs::temp_directory_path() / ("pl-read-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    fs::remove_all(dir);
    fs::create_directories(dir / "a folder");
    std::string bytes(200005, 'x');  // more than one read's worth, with a NUL and a CR LF
    bytes.replace(0, 5, std::string_view("a\0b\r\n", 5));
    std::ofstream(dir / "file", std::ios::binary) << bytes;
    std::ofstream(dir / "empty", std::ios::binary).flush();

    auto got = readFile(dir / "file");
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(*got, bytes);
    EXPECT_EQ(readFile(dir / "empty").value(), "");

    auto missing = readFile(dir / "missing");
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().is(ErrorKind::NotFound));
    auto folder = readFile(dir / "a folder");
    ASSERT_FALSE(folder.ok());
    EXPECT_FALSE(folder.error().is(ErrorKind::NotFound));
    EXPECT_NE(folder.error().message.find("a folder"), std::string::npos) << folder.error().message;
    fs::remove_all(dir);
}

}  // namespace
}  // namespace pelorin::base
