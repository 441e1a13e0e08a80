// The limit on kept match videos: which clips go, and the folder against it.
#include <gtest/gtest.h>

#include <fstream>

#include "core/app.hpp"
#include "core/kept_clips.hpp"
#include "i18n/i18n.hpp"
#include "support/app_access.hpp"
#include "support/app_state.hpp"
#include "support/temp_dir.hpp"

using namespace pelorin;
using core::ClipsWithin;
using core::KeptClip;
using core::WallTime;
namespace fs = std::filesystem;

namespace {

// Builds a time from whole seconds since the epoch, so the table can order clips with small
// numbers.
WallTime at(std::int64_t s) { return WallTime(std::chrono::seconds(s)); }

}  // namespace

TEST(KeptClips, TheOldestUploadedGoFirstAndWaitingOnesStay) {
    struct Case {
        const char* what;
        // Each clip lists its path, size in bytes, whether it is uploaded, and its time.
        std::vector<KeptClip> clips;
        // Reaching the limit exactly is allowed: 4 + 4 against 8 removes nothing.
        std::uintmax_t limit;
        std::vector<std::string> removed;
        // Bytes left after the removals, with waiting clips included, so kept can exceed the limit
        // when waiting clips alone do. For the third case, 12 bytes drop to 9 without u1, still
        // over 8, then to 6 without u2.
        std::uintmax_t kept, waiting;
    } cases[] = {
        {"within the limit", {{"a", 4, true, at(1)}, {"b", 4, false, at(2)}}, 8, {}, 8, 4},
        {"the oldest uploaded first, whatever the list's order",
         {{"new", 5, true, at(9)}, {"old", 5, true, at(1)}, {"mid", 5, true, at(5)}}, 10, {"old"}, 10, 0},
        {"a waiting clip never goes, older or not", {{"w", 6, false, at(1)}, {"u1", 3, true, at(2)}, {"u2", 3, true, at(3)}}, 8,
         {"u1", "u2"}, 6, 6},
        {"waiting ones alone over the limit: every uploaded one goes", {{"u", 2, true, at(5)}, {"w", 20, false, at(1)}}, 10,
         {"u"}, 20, 20},
        {"nothing kept", {}, 0, {}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ClipsWithin w = core::clipsWithin(c.clips, c.limit);
        std::vector<std::string> removed;
        // Compared as an ordered list, so the removals must also come oldest first.
        for (const auto& p : w.remove) removed.push_back(p.string());
        EXPECT_EQ(removed, c.removed);
        EXPECT_EQ(w.keptBytes, c.kept);
        EXPECT_EQ(w.waitingBytes, c.waiting);
    }
}

// Real files against a 1 GB limit (sparse, so nothing is written): the oldest uploaded clips go, a
// waiting clip stays, files that are not clips are left alone, the page's numbers and the log follow.
TEST(KeptClips, TheClipsFolderIsKeptWithinTheLimit) {
    // The log line checked at the end is English text, so the language is set before anything is
    // logged.
    i18n::Set("en");
    test::TempDir dir;
    auto dirs = core::makeDirs(dir / "roam", dir / "local");
    ASSERT_TRUE(dirs);
    auto app = core::App::New(base::Context(), *dirs, "", "");
    core::Config c = app->Config();
    c.KeepLocal = true;
    c.KeepGB = 1;
    const fs::path clips = app->Dirs.Data / "clips";
    const std::uintmax_t mb600 = 600ull << 20;
    auto clip = [&](std::string id, core::JobStatus status) {
        core::Job j;
        j.ID = id;
        j.Status = status;
        j.ClipPath = clips / (id + ".mp4");
        // The ID doubles as the creation time in nanoseconds, so the waiting clip is the oldest of
        // the four and would go first if age alone decided.
        j.Created = WallTime(std::chrono::nanoseconds(std::stoll(id)));
        { std::ofstream(j.ClipPath, std::ios::binary); }
        // Resizing needs an existing file, hence the empty one created and closed just before.
        fs::resize_file(j.ClipPath, mb600);
        return j;
    };
    test::setJobs(*app, {clip("1700000000000000000", core::JobStatus::Waiting), clip("1700000000000000001", core::JobStatus::Done),
                         clip("1700000000000000002", core::JobStatus::Done), clip("1700000000000000003", core::JobStatus::Done)});
    test::writeFile(clips / "my own video.mp4", "kept");
    // Jobs and files must be in place by now, since this call triggers the cleanup. The four clips
    // take 2400 MB, and removals bring that to 1800, 1200 and finally 600.
    ASSERT_TRUE(app->SetConfig(c));  // a new limit is applied at once

    EXPECT_TRUE(fs::exists(clips / "1700000000000000000.mp4")) << "waiting: never deleted";
    EXPECT_FALSE(fs::exists(clips / "1700000000000000001.mp4"));
    EXPECT_FALSE(fs::exists(clips / "1700000000000000002.mp4"));
    EXPECT_FALSE(fs::exists(clips / "1700000000000000003.mp4")) << "1.2 GB is still over 1 GB";
    EXPECT_TRUE(fs::exists(clips / "my own video.mp4"));
    auto state = app->Snapshot()["clips"];
    // Only the waiting clip is left to count, so both numbers match; the four bytes of the user's
    // own video are not included.
    EXPECT_EQ(state["bytes"].get<std::uint64_t>(), mb600);
    EXPECT_EQ(state["waitingBytes"].get<std::uint64_t>(), mb600);
    bool logged = false;
    // Skips the nine-character prefix of each log line and compares the rest exactly.
    for (const auto& l : app->Logs()) logged |= l.substr(9) == "3 uploaded match videos were deleted from this PC to stay within 1 GB";
    EXPECT_TRUE(logged);
}
