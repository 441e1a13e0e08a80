// Start at sign-in through the system's own entry: written, read back for this program only, removed.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/start_at_sign_in.hpp"
#include "support/temp_dir.hpp"

using namespace pelorin;
namespace fs = std::filesystem;

TEST(StartAtSignIn, TheEntryIsWrittenReadAndRemoved) {
    test::TempDir dir;
#ifdef _WIN32
    // The current user's Run key (under wine, the test prefix's).
    const fs::path exe = dir / "Pelorin x" / "pelorin.exe";
    const fs::path other = dir / "other" / "pelorin.exe";
#else
    // The entry goes under XDG_CONFIG_HOME, set to the test's folder.
    const char* before = std::getenv("XDG_CONFIG_HOME");
    const std::string kept = before ? before : "";
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    // Characters the desktop entry's Exec must quote or escape.
    const fs::path exe = dir / "Pelorin \"x\" $HOME 100%" / "pelorin";
    const fs::path other = dir / "other" / "pelorin";
#endif
    ASSERT_TRUE(platform::setStartAtSignIn(false, exe).ok()) << "removing a missing entry is fine";
    EXPECT_FALSE(platform::startsAtSignIn(exe));
    ASSERT_TRUE(platform::setStartAtSignIn(true, exe).ok());
    EXPECT_TRUE(platform::startsAtSignIn(exe));
    EXPECT_FALSE(platform::startsAtSignIn(other)) << "an entry for another copy does not start this one";
#ifndef _WIN32
    const std::string text = test::readFile(dir / "config" / "autostart" / "pelorin.desktop");
    EXPECT_NE(text.find("\nExec=\"" + (dir / "Pelorin \\\\\"x\\\\\" \\\\$HOME 100%%" / "pelorin").string() + "\"\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.rfind("[Desktop Entry]\nType=Application\nName=Pelorin\n", 0), 0u) << text;
#endif
    ASSERT_TRUE(platform::setStartAtSignIn(false, exe).ok());
    EXPECT_FALSE(platform::startsAtSignIn(exe));
#ifndef _WIN32
    EXPECT_FALSE(fs::exists(dir / "config" / "autostart" / "pelorin.desktop"));
    if (before) ::setenv("XDG_CONFIG_HOME", kept.c_str(), 1);
    else ::unsetenv("XDG_CONFIG_HOME");
#endif
}
