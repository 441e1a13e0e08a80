// The entry tests' program; run under the name ffmpeg(.exe) it plays a small ffmpeg instead, so that
// a started Pelorin finds its tools without downloading anything.
#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "support/fake_tools.hpp"

int main(int argc, char** argv) {
    if (auto exe = pelorin::platform::executablePath(); exe && (exe->stem() == "ffmpeg" || exe->stem() == "ffprobe"))
        return pelorin::test::fakeMain(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
