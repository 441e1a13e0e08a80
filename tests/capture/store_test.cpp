/*
 * Checks how recorded segments get into the recorder's index, how long they stay and how a clip's
 * cut waits for them. ffmpeg's segment lists are parsed by watchList into segs, and adding a
 * segment also prunes old footage unless a hold covers it. The tests reach into the recorder's own
 * fields, so while a second thread is running they take mu first. Cut is never given a working
 * ffmpeg: whether it reports missing footage or a failed join tells how far it got, and the
 * elapsed time tells whether it waited.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/format.hpp"
#include "base/paths.hpp"
#include "capture/segment_store.hpp"
#include "i18n/i18n.hpp"
#include "support/temp_dir.hpp"

namespace pelorin::capture {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;
using test::writeFile;

// The recorder works inside the temporary folder, so declare the TempDir before the store and let
// it outlive it. The default of 480 seconds is the eight minutes that the pruning tests count
// with.
std::unique_ptr<Recorder> newStore(const TempDir& tmp, double keep = 480) {
    auto r = NewRecorder(tmp / "rec", "", "", keep);
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and do not
    // compile in a function that returns one.
    EXPECT_TRUE(r.ok());
    (*r)->ListPoll = 5ms;
    return std::move(*r);
}

// One scan of a finished list.
std::vector<Segment> followOnce(Recorder& r, const std::string& list, bool audio, double offset, double shift = 0) {
    writeFile(r.Dir / "x.csv", list);
    Signal stop;
    // Raising stop beforehand leaves watchList only its final scan, so it runs on this thread and
    // returns at once.
    stop.raise();
    r.watchList(r.Dir / "x.csv", 1, audio, stop, offset, shift);
    // Returns the whole index, not just what this list added: a second call on the same recorder
    // also gives the segments of the first.
    return r.segs;
}

TEST(SegmentStore, NewRecorderCreatesAndCleans) {
    TempDir tmp;
    fs::create_directories(tmp / "rec");
    // notes.tsv is the near miss: its name starts almost like .ts files end, and it has to survive
    // the cleaning along with keep.txt.
    for (auto name : {"s001.csv", "s001_000000.ts", "a002_000003.ts", "keep.txt", "notes.tsv"}) writeFile(tmp / "rec" / name, "x");
    auto r = NewRecorder(tmp / "rec", "ff", "fp", 480);
    ASSERT_TRUE(r.ok());
    std::vector<std::string> left;
    for (auto& e : fs::directory_iterator(tmp / "rec")) left.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"keep.txt", "notes.tsv"}));
    EXPECT_EQ((*r)->Keep, 480);
    EXPECT_EQ((*r)->FFmpeg, fs::path("ff"));
    EXPECT_EQ((*r)->session, 0);
    // Hold counts up before it hands out an id, so the first hold gets 1.
    EXPECT_EQ((*r)->nextHold, 0);

    auto deep = NewRecorder(tmp / "a" / "b" / "rec", "", "", 480);
    ASSERT_TRUE(deep.ok());
    EXPECT_TRUE(fs::is_directory(tmp / "a" / "b" / "rec"));
}

// A later start keeps, on its own clock, the segments of earlier runs that its jobs' spans need, with
// the lists and clocks a start after it needs again; everything else of those runs goes.
TEST(SegmentStore, AnEarlierStartsFootageIsCarriedOnThisStartsClock) {
    TempDir tmp;
    const fs::path dir = tmp / "rec";
    fs::create_directories(dir);
    // Writes a list of two-second records whose first one starts at 0 whatever `from` is. With
    // `from` 0.5, record 0 runs from 0 to 2.5 and record 3 from 6.5 to 8.5.
    auto list = [](std::string kind, int run, int n, double from) {
        std::string text;
        for (int i = 0; i < n; ++i)
            text += kind + base::format("%03d_%06d.ts,%.6f,%.6f\n", run, i, i ? from + 2 * i : 0.0, from + 2 * i + 2);
        return text;
    };
    // Run 1 (picture only) and run 7 (with sound) of a start whose zero was Unix 1000; this start's
    // zero is Unix 1500, so run 7's list zero (1100) is at -400 here.
    writeFile(dir / "s001.clock", "picture 1010.000000\n");
    // Run 1 began at 1010 and is 10 seconds long, so on this start's clock it lies from -490 to
    // -480, far from the span, and all its files go.
    writeFile(dir / "s001.csv", list("s", 1, 5, 0));
    writeFile(dir / "s007.clock", "picture 1100.000000\nsound 1099.500000 1100.300000\n");
    writeFile(dir / "s007.csv", list("s", 7, 10, 0));
    writeFile(dir / "a007.csv", list("a", 7, 10, 0.5));
    for (int i = 0; i < 10; ++i) {
        for (const char* kind : {"s001", "s007", "a007"})
            if (i < 5 || kind[3] == '7') writeFile(dir / base::format("%s_%06d.ts", kind, i), "x");
    }
    fs::remove(dir / "s007_000006.ts");  // a segment that is gone is not indexed
    writeFile(dir / "s003.csv", list("s", 3, 2, 0));  // a run without a clock cannot be placed

    // The span -392.5 to -385 is 7.5 to 15 in run 7's list.
    auto made = NewRecorder(dir, "", "", 480, Carried{1500, {{-392.5, -385}}});
    // With the margin, the span reaches from -396.5 to -381. Picture 1 ends at -396 and is in,
    // while picture 0 ends at -398 and is out; picture 9 starts at -382 and is still in.
    ASSERT_TRUE(made.ok());
    Recorder& r = **made;
    std::vector<std::string> pics, sounds;
    for (const auto& g : r.segs) {
        EXPECT_EQ(g.Session, 7);
        (g.Audio ? sounds : pics).push_back(base::format("%s %.3f %.3f", base::utf8(g.Path.filename()), g.Start, g.End));
    }
    // Within 4 s of the span: pictures 1 to 9 but the missing 6, and the sound beside them.
    EXPECT_EQ(pics, (std::vector<std::string>{"s007_000001.ts -398.000 -396.000", "s007_000002.ts -396.000 -394.000",
                                              "s007_000003.ts -394.000 -392.000", "s007_000004.ts -392.000 -390.000",
                                              "s007_000005.ts -390.000 -388.000", "s007_000007.ts -386.000 -384.000",
                                              "s007_000008.ts -384.000 -382.000", "s007_000009.ts -382.000 -380.000"}));
    // The sound list has its own zero, the first number on its clock line. Record 1 starts at 2.5
    // in the list, which is 1099.5 + 2.5 = 1102, or -398 here, level with picture 1.
    ASSERT_EQ(sounds.size(), 9u);
    EXPECT_EQ(sounds.front(), "a007_000001.ts -398.000 -396.000");
    EXPECT_EQ(sounds.back(), "a007_000009.ts -382.000 -380.000");
    EXPECT_EQ(r.session, 7);  // the next run writes run 8's files
    std::vector<std::string> left;
    for (auto& e : fs::directory_iterator(dir)) left.push_back(base::utf8(e.path().filename()));
    std::sort(left.begin(), left.end());
    // The lists and the clock stay whole although segment 0 and picture 6 are gone, since a later
    // start places the remaining files by them.
    std::vector<std::string> want = {"a007.csv", "s007.clock", "s007.csv"};
    for (int i = 1; i < 10; ++i) {
        want.push_back(base::format("a007_%06d.ts", i));
        if (i != 6) want.push_back(base::format("s007_%06d.ts", i));
    }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(left, want);

    // The first sound record of a kept list starts at the run's first sample, as when it was followed.
    for (const char* name : {"s007_000000.ts", "a007_000000.ts"}) writeFile(dir / name, "x");
    // Run 7's picture zero is now 0, and the span with its margin is -1 to 9, so records 0 to 4
    // are wanted. The first sample was at 1100.3, the second number on the sound line, so record 0
    // starts at 0.3 rather than at the list's zero, which would be -0.5.
    auto early = NewRecorder(dir, "", "", 480, Carried{1100, {{3, 5}}});
    ASSERT_TRUE(early.ok());
    std::vector<std::string> earlySounds;
    for (const auto& g : (*early)->segs) {
        if (g.Audio) earlySounds.push_back(base::format("%s %.3f", base::utf8(g.Path.filename()), g.Start));
    }
    EXPECT_EQ(earlySounds, (std::vector<std::string>{"a007_000000.ts 0.300", "a007_000001.ts 2.000", "a007_000002.ts 4.000",
                                                     "a007_000003.ts 6.000", "a007_000004.ts 8.000"}));

    // With no span, nothing of an earlier start stays.
    ASSERT_TRUE(NewRecorder(dir, "", "", 480).ok());
    EXPECT_TRUE(fs::is_empty(dir));
}

TEST(SegmentStore, RelativeFolderIsMadeAbsolute) {
    TempDir tmp;
    auto here = fs::current_path();
    // The working directory belongs to the whole process. It is put back before the first
    // assertion, so that a failure cannot leave later tests in a folder that is about to be
    // deleted.
    fs::current_path(tmp.path());
    auto r = NewRecorder(fs::path("data") / "rec", "", "", 480);
    fs::current_path(here);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE((*r)->Dir.is_absolute());
    // Both sides are made canonical because the temporary folder may be reached through a symbolic
    // link.
    EXPECT_EQ(fs::canonical((*r)->Dir), fs::canonical(tmp / "data" / "rec"));
}

TEST(SegmentStore, NewRecorderFailsWhenTheFolderCannotBeMade) {
    TempDir tmp;
    // A plain file stands where the parent folder would have to be, so the folder cannot be
    // created.
    writeFile(tmp / "file", "x");
    EXPECT_FALSE(NewRecorder(tmp / "file" / "rec", "", "", 480).ok());
}

TEST(SegmentStore, FirstPictureRecordIsAtMostTwoSeconds) {
    TempDir tmp;
    auto r = newStore(tmp);
    // The first record claims to start at 0 but ends at 734.56, so its start is taken as 734.56 -
    // 2 = 732.56. The second record's start is used as it stands.
    auto segs = followOnce(*r, "s001_000000.ts,0.000000,734.560000\ns001_000001.ts,734.560000,736.560000\n", false, 0);
    ASSERT_EQ(segs.size(), 2u);
    EXPECT_DOUBLE_EQ(segs[0].Start, 732.56);
    EXPECT_DOUBLE_EQ(segs[0].End, 734.56);
    EXPECT_DOUBLE_EQ(segs[1].Start, 734.56);
    EXPECT_DOUBLE_EQ(segs[1].End, 736.56);
    EXPECT_FALSE(segs[0].Audio);
    EXPECT_EQ(segs[0].Session, 1);
}

TEST(SegmentStore, FirstSoundRecordStartsAtTheOffset) {
    struct Case {
        double offset;
        double start;
    };
    // The offset replaces the first start only when it lies before that record's end of 736: 734.4
    // is used, but 736 and 800 are not, and the list's 0 stays. The two-second limit on pictures
    // does not apply, as an offset of 0 leaves a first record 736 seconds long.
    for (auto c : {Case{734.4, 734.4}, Case{0, 0}, Case{800, 0}, Case{736.0, 0}}) {
        TempDir tmp;
        auto r = newStore(tmp);
        auto segs = followOnce(*r, "a001_000000.ts,0,736.0\na001_000001.ts,736.0,738.0\n", true, c.offset);
        ASSERT_EQ(segs.size(), 2u) << c.offset;
        EXPECT_DOUBLE_EQ(segs[0].Start, c.start) << c.offset;
        EXPECT_DOUBLE_EQ(segs[1].Start, 736.0);
        EXPECT_TRUE(segs[0].Audio);
    }
}

TEST(SegmentStore, ShiftedListTimes) {
    TempDir tmp;
    auto r = newStore(tmp);
    // The shift is added to both times: 1.75 + 3600.25 = 3602. The first record is shorter than
    // two seconds, so its start is not moved.
    auto segs = followOnce(*r, "s001_000000.ts,0.000000,1.750000\ns001_000001.ts,1.750000,3.750000\n", false, 0, 3600.25);
    ASSERT_EQ(segs.size(), 2u);
    EXPECT_DOUBLE_EQ(segs[0].Start, 3600.25);
    EXPECT_DOUBLE_EQ(segs[0].End, 3602.0);
    EXPECT_DOUBLE_EQ(segs[1].End, 3604.0);
    // The offset is already on the shifted clock and must not be shifted again. The index still
    // holds the two pictures from above, so the sound is the last entry.
    auto sound = followOnce(*r, "a001_000000.ts,0,2.0\n", true, 3600.2505, 3600.25);
    EXPECT_DOUBLE_EQ(sound.back().Start, 3600.2505);
}

TEST(SegmentStore, RecordsThatDoNotParseAreSkipped) {
    struct Case {
        const char* list;
        std::size_t count;
    };
    // A bad value costs only its own record, but a malformed list costs the whole scan: when two
    // lines differ in their number of fields, even the good one before is not indexed. Blank lines
    // and Windows line ends do no harm.
    const Case cases[] = {
        {"a.ts,5,5\nb.ts,5,7\n", 1},           // start equal to end
        {"a.ts,x,5\nb.ts,5,7\n", 1},           // not a number
        {"a.ts,3,1\nb.ts,5,7\n", 1},           // start after end
        {"a.ts,1,2,extra\nb.ts,5,7,x\n", 2},   // more fields are fine
        {"a.ts,1\nb.ts,5\n", 0},               // too few fields
        {"a.ts,1,2\nb.ts,5\n", 0},             // differing field counts: the whole scan
        {"a\"b.ts,1,2\n", 0},                  // a bare quote
        {"\"a,b.ts\",1,2\n\"c\"\"d.ts\",2,4\n", 2},
        {"a.ts,1,2\r\nb.ts,2,4\r\n", 2},
        {"\na.ts,1,2\n\n", 1},
    };
    for (const auto& c : cases) {
        // A fresh store per case, because the index would otherwise carry the count of one case
        // into the next.
        TempDir tmp;
        auto r = newStore(tmp);
        EXPECT_EQ(followOnce(*r, c.list, true, 0).size(), c.count) << c.list;
    }
}

TEST(SegmentStore, QuotedNames) {
    TempDir tmp;
    auto r = newStore(tmp);
    auto segs = followOnce(*r, "\"a,b.ts\",1,2\n\"c\"\"d.ts\",2,4\n", true, 0);
    ASSERT_EQ(segs.size(), 2u);
    // Inside quotes a comma is part of the name, and a doubled quote stands for one.
    EXPECT_EQ(segs[0].Path, r->Dir / "a,b.ts");
    EXPECT_EQ(segs[1].Path, r->Dir / "c\"d.ts");
}

TEST(SegmentStore, RelativeAndAbsoluteNames) {
    TempDir tmp;
    auto r = newStore(tmp);
    fs::path abs = tmp.path() / "elsewhere" / "y.ts";
    auto segs = followOnce(*r, "s001_000004.ts,1,2\nsub/x.ts,2,4\n" + base::utf8(abs) + ",4,6\n", true, 0);
    ASSERT_EQ(segs.size(), 3u);
    EXPECT_EQ(segs[0].Path, r->Dir / "s001_000004.ts");
    // Of a relative name only the last part is used, under the recorder's folder, so sub/ is
    // dropped; an absolute name is kept as it is. None of these files exist, so following a list
    // does not check for them.
    EXPECT_EQ(segs[1].Path, r->Dir / "x.ts");
    EXPECT_EQ(segs[2].Path, abs);
}

TEST(SegmentStore, PartialLinesWaitForTheirNewline) {
    TempDir tmp;
    auto r = newStore(tmp);
    fs::path list = r->Dir / "s001.csv";
    Signal stop;
    // The follower starts before the list is there and keeps scanning while the file is rewritten
    // under it.
    std::thread follower([&] { r->watchList(list, 1, false, stop, 0); });
    auto count = [&] {
        std::lock_guard lock(r->mu);
        return r->segs.size();
    };
    auto waitFor = [&](std::size_t n) {
        // Waits up to 400 × 5 ms, or 2 seconds, and stops as soon as the count is reached, so a
        // slow machine is tolerated without slowing the usual run.
        for (int i = 0; i < 400 && count() < n; ++i) std::this_thread::sleep_for(5ms);
        return count();
    };
    writeFile(list, "s001_000000.ts,0,10.5\ns001_000001.ts,10.5,1");
    EXPECT_EQ(waitFor(1), 1u);
    // About six scans at the 5 ms poll, enough to show that the unfinished second line is not
    // taken on its own.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(count(), 1u);
    writeFile(list, "s001_000000.ts,0,10.5\ns001_000001.ts,10.5,12.5\ns001_000002.ts,12.5,14.5\n");
    EXPECT_EQ(waitFor(3), 3u);
    // The fourth record may be found by an ordinary scan or by the last one after stop. Either way
    // there must be exactly four, so records already read are not added twice.
    writeFile(list, "s001_000000.ts,0,10.5\ns001_000001.ts,10.5,12.5\ns001_000002.ts,12.5,14.5\ns001_000003.ts,14.5,16.5\n");
    stop.raise();
    follower.join();  // the last scan after stop
    ASSERT_EQ(r->segs.size(), 4u);
    // 10.5 - 2 = 8.5, the limit on a first picture. Records read by later scans keep their listed
    // starts, although each of those scans is the first to see them.
    EXPECT_DOUBLE_EQ(r->segs[0].Start, 8.5);  // first record only
    EXPECT_DOUBLE_EQ(r->segs[1].Start, 10.5);
    EXPECT_DOUBLE_EQ(r->segs[1].End, 12.5);
}

TEST(SegmentStore, MissingListIsScannedAgain) {
    TempDir tmp;
    auto r = newStore(tmp);
    Signal stop;
    std::thread follower([&] { r->watchList(r->Dir / "late.csv", 2, false, stop, 0); });
    // Gives the follower several scans that find no file, which must not end it.
    std::this_thread::sleep_for(30ms);
    writeFile(r->Dir / "late.csv", "a.ts,0,2\n");
    // Found by a later scan while the follower runs, not only by the last one after stop.
    for (int i = 0; i < 400; ++i) {
        {
            std::lock_guard lock(r->mu);
            if (!r->segs.empty()) break;
        }
        // Sleeps outside the block above so that mu is free for the follower to add the segment.
        std::this_thread::sleep_for(5ms);
    }
    {
        std::lock_guard lock(r->mu);
        EXPECT_EQ(r->segs.size(), 1u);
    }
    stop.raise();
    follower.join();
    ASSERT_EQ(r->segs.size(), 1u);
    EXPECT_EQ(r->segs[0].Session, 2);
}

// Adds an unheld segment file and indexes it.
void addFile(Recorder& r, const std::string& name, double start, double end, int session = 1, bool audio = false) {
    // The file has to exist with some content, since the tests check that pruning deletes it from
    // disk as well as from the index.
    writeFile(r.Dir / name, "x");
    r.addSegment(r.Dir / name, session, audio, start, end);
}

TEST(SegmentStore, PruningKeepsEightMinutesBehindTheNewest) {
    TempDir tmp;
    auto r = newStore(tmp);
    addFile(*r, "old.ts", 417.9, 419.9);
    addFile(*r, "edge.ts", 418.0, 420.0);
    addFile(*r, "sound.ts", 417.0, 419.0, 1, true);
    addFile(*r, "mid.ts", 500, 502);
    EXPECT_EQ(r->segs.size(), 4u);
    // The limit is now 900 - 480 = 420. Segments ending at 419.9 and 419 go, while the one ending
    // exactly at 420 stays.
    addFile(*r, "new.ts", 898.0, 900.0, 2, true);  // any kind or session is the reference
    std::vector<std::string> names;
    for (auto& s : r->segs) names.push_back(s.Path.filename().string());
    EXPECT_EQ(names, (std::vector<std::string>{"edge.ts", "mid.ts", "new.ts"}));
    EXPECT_FALSE(fs::exists(r->Dir / "old.ts"));
    EXPECT_FALSE(fs::exists(r->Dir / "sound.ts"));
    EXPECT_TRUE(fs::exists(r->Dir / "edge.ts"));
}

TEST(SegmentStore, HoldsProtectStrictOverlaps) {
    TempDir tmp;
    auto r = newStore(tmp);
    EXPECT_EQ(r->Hold(600, 700), 1);
    struct Case {
        const char* name;
        double start, end;
        bool kept;
    };
    const Case cases[] = {
        {"a.ts", 598, 600.5, true}, {"b.ts", 699.9, 701.9, true}, {"c.ts", 598, 600, false},
        {"d.ts", 700, 702, false},  {"e.ts", 590, 710, true},     {"f.ts", 650, 651, true},
    };
    for (const auto& c : cases) addFile(*r, c.name, c.start, c.end);
    // Moves the age limit to 1200 - 480 = 720, past the end of each case, so that only the hold
    // can keep one. A segment that merely touches 600 or 700 shares no time with the hold and
    // goes.
    addFile(*r, "new.ts", 1198, 1200);
    for (const auto& c : cases) {
        bool indexed = std::any_of(r->segs.begin(), r->segs.end(), [&](auto& s) { return s.Path.filename() == c.name; });
        EXPECT_EQ(indexed, c.kept) << c.name;
        EXPECT_EQ(fs::exists(r->Dir / c.name), c.kept) << c.name;
    }
}

TEST(SegmentStore, ReleaseFreesAtTheNextSegment) {
    TempDir tmp;
    auto r = newStore(tmp);
    auto id = r->Hold(0, 10);
    addFile(*r, "a.ts", 0, 2);
    // The limit is 602 - 480 = 122 and a.ts ends at 2, so it is only the hold that keeps it.
    addFile(*r, "b.ts", 600, 602);
    EXPECT_EQ(r->segs.size(), 2u);
    r->Release(id);
    // Release removes the hold but prunes nothing itself; that happens when c.ts is added.
    EXPECT_EQ(r->segs.size(), 2u);
    EXPECT_TRUE(fs::exists(r->Dir / "a.ts"));
    addFile(*r, "c.ts", 602, 604);
    EXPECT_EQ(r->segs.size(), 2u);
    EXPECT_FALSE(fs::exists(r->Dir / "a.ts"));
}

// On a full disk everything no hold covers goes at once, however recent; held footage stays.
TEST(SegmentStore, DropUnheldKeepsOnlyHeldFootage) {
    TempDir tmp;
    auto r = newStore(tmp);
    r->Hold(10, 14);
    // Each segment is two seconds long and well inside the 480 kept by age. d.ts starts at 14,
    // exactly where the hold ends, so it is not covered.
    for (auto [name, start] : {std::pair{"a.ts", 6.0}, {"b.ts", 10.0}, {"c.ts", 12.0}, {"d.ts", 14.0}, {"e.ts", 16.0}})
        addFile(*r, name, start, start + 2);
    EXPECT_GT(r->DropUnheld(), 0u);
    std::vector<std::string> names;
    for (auto& s : r->segs) names.push_back(s.Path.filename().string());
    EXPECT_EQ(names, (std::vector<std::string>{"b.ts", "c.ts"}));
    for (const char* gone : {"a.ts", "d.ts", "e.ts"}) EXPECT_FALSE(fs::exists(r->Dir / gone)) << gone;
    EXPECT_TRUE(fs::exists(r->Dir / "b.ts"));
}

TEST(SegmentStore, HoldIdsCountUp) {
    TempDir tmp;
    auto r = newStore(tmp);
    EXPECT_EQ(r->Hold(1, 2), 1);
    EXPECT_EQ(r->Hold(1, 2), 2);
    r->Release(2);
    // Releasing an unknown id does nothing, and a released id is not given out again, so holds 1
    // and 3 are left.
    r->Release(99);
    EXPECT_EQ(r->Hold(1, 2), 3);
    EXPECT_EQ(r->holds.size(), 2u);
}

TEST(SegmentStore, BufferedCountsTheNewestRunsPicture) {
    TempDir tmp;
    auto r = newStore(tmp);
    EXPECT_EQ(r->Buffered(), 0);
    addFile(*r, "a1.ts", 0, 2, 1, true);
    EXPECT_EQ(r->Buffered(), 0);
    addFile(*r, "s1.ts", 0, 2, 1);
    addFile(*r, "s2.ts", 2, 4, 1);
    EXPECT_DOUBLE_EQ(r->Buffered(), 4);
    addFile(*r, "t1.ts", 10, 11.5, 2);
    addFile(*r, "t2.ts", 11.5, 13.5, 2);
    addFile(*r, "b2.ts", 10, 30, 2, true);
    addFile(*r, "b3.ts", 30, 32, 3, true);
    // Run 2's pictures give 1.5 + 2 = 3.5. Run 1's four seconds are not added, sound does not
    // count, and run 3, which has only sound, does not become the newest run.
    EXPECT_DOUBLE_EQ(r->Buffered(), 3.5);
}

TEST(SegmentStore, EveryChangeRaisesTheSignal) {
    TempDir tmp;
    auto r = newStore(tmp);
    Signal before;
    {
        std::lock_guard lock(r->mu);
        // The copy shares its state with the recorder's signal. A change raises that signal and
        // puts a fresh one in its place, so a waiter has to take its copy under mu before it looks
        // at the index, or it could miss a change.
        before = r->changed;
    }
    EXPECT_FALSE(before.raised());
    addFile(*r, "a.ts", 0, 2);
    EXPECT_TRUE(before.raised());
    std::lock_guard lock(r->mu);
    EXPECT_FALSE(r->changed.raised());
}

TEST(ConcatList, QuotesApostrophesAndSlashes) {
    std::vector<Segment> segs = {{fs::path("C:\\clips\\it's\\s001_000000.ts"), 0, 2, 1, false},
                                 {fs::path("/rec/s001_000001.ts"), 2, 4, 1, false}};
    // An apostrophe cannot be escaped inside single quotes, so the quote is closed, an escaped one
    // written and the quote opened again. Backslashes become slashes.
    EXPECT_EQ(concatList(segs),
              "ffconcat version 1.0\nfile 'C:/clips/it'\\''s/s001_000000.ts'\nfile '/rec/s001_000001.ts'\n");
    TempDir tmp;
    auto p = writeConcatList(tmp / "out.mp4.txt", segs);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(test::readFile(*p), concatList(segs));
    // The parent folder is not created for the list; a missing one is an error.
    EXPECT_FALSE(writeConcatList(tmp / "missing" / "x.txt", segs).ok());
}

// Cut's waits, with a join that cannot run (no ffmpeg here): reaching the join shows the wait ended.
struct cutFixture {
    // Must stay before r, because members are initialised in this order and newStore needs the
    // folder.
    TempDir tmp;
    std::unique_ptr<Recorder> r = newStore(tmp);
    base::Context ctx;

    cutFixture() {
        // The tests compare error texts in English, so the language is fixed first.
        i18n::Set("en");
        r->FFmpeg = tmp / "no-ffmpeg";
        r->CutPoll = 50ms;
    }
    base::ErrorKind kind = base::ErrorKind::Other;  // of the last cut's error
    // Returns the seconds the cut took, which the tests use to tell a wait from an immediate
    // answer. The error text is empty on success.
    double timedCut(double from, double to, std::string& err) {
        auto t = Clock::now();
        auto res = r->Cut(ctx, tmp / "clips" / "x.mp4", from, to);
        err = res.ok() ? "" : res.error().message;
        kind = res.ok() ? base::ErrorKind::Other : res.error().kind;
        return std::chrono::duration<double>(Clock::now() - t).count();
    }
    // Marks a run as still recording, with sound if asked. It does not notify, so call it before
    // the cut starts.
    void live(int s, bool sound) {
        std::lock_guard lock(r->mu);
        r->live.insert(s);
        if (sound) r->liveA.insert(s);
    }
    void ended(int s) {
        std::lock_guard lock(r->mu);
        r->live.erase(s);
        r->liveA.erase(s);
        // The change to the live sets and the notification happen under one lock, so a waiting cut
        // that wakes sees the run as ended.
        r->notify();
    }
};

const std::string kNoFootage = "The recording of this match is no longer available";
// Compared only as the start of the message, since more text may follow it.
const std::string kJoin = "Could not join the video";

TEST(CutWaits, NoRecordingFailsAtOnce) {
    cutFixture f;
    std::string err;
    // CutWait is left at its default here; the time limit shows that it is not waited out when no
    // footage can come.
    EXPECT_LT(f.timedCut(10, 20, err), 1.0);
    EXPECT_EQ(err, kNoFootage);
    addFile(*f.r, "s.ts", 30, 32);  // starts after the span, nothing live
    EXPECT_LT(f.timedCut(10, 20, err), 1.0);
    EXPECT_EQ(err, kNoFootage);
}

TEST(CutWaits, UncoveredSpanWaitsTheFullTime) {
    cutFixture f;
    f.r->CutWait = 300ms;
    addFile(*f.r, "s.ts", 30, 32);
    f.live(1, false);
    std::string err;
    double t = f.timedCut(10, 20, err);
    EXPECT_EQ(err, kNoFootage);
    // Slightly under the 300 ms of CutWait, to allow for timer rounding.
    EXPECT_GE(t, 0.29);
    EXPECT_LT(t, 5.0);
    f.ended(1);
    addFile(*f.r, "t.ts", 5, 7);  // starts by `to` without overlapping, nothing live
    t = f.timedCut(10, 20, err);
    EXPECT_EQ(err, kNoFootage);
    EXPECT_GE(t, 0.29);
}

TEST(CutWaits, LiveRunLateEndWaitsForTheSegment) {
    cutFixture f;
    f.r->CutWait = 10s;
    f.live(1, false);
    addFile(*f.r, "s0.ts", 98, 100);
    std::thread later([&] {
        std::this_thread::sleep_for(300ms);
        addFile(*f.r, "s1.ts", 100, 101.44);  // short of to - 0.05
        std::this_thread::sleep_for(200ms);
        addFile(*f.r, "s2.ts", 101.44, 103.44);
    });
    std::string err;
    // The cut needs footage up to 101.5 - 0.05 = 101.45. s1.ts ends at 101.44, just short, so only
    // s2.ts, added after about 500 ms, ends the wait.
    double t = f.timedCut(99, 101.5, err);
    later.join();
    EXPECT_EQ(err.substr(0, kJoin.size()), kJoin);
    EXPECT_GE(t, 0.45);
    EXPECT_LT(t, 5.0);
}

TEST(CutWaits, EndedRunDoesNotWait) {
    cutFixture f;
    f.r->CutWait = 10s;
    addFile(*f.r, "s0.ts", 98, 100);
    std::string err;
    // Footage exists for only one second of the span, but with no run live nothing more can come,
    // so the cut goes on with what there is.
    EXPECT_LT(f.timedCut(99, 150, err), 1.0);
    EXPECT_EQ(err.substr(0, kJoin.size()), kJoin);
}

TEST(CutWaits, RunEndingStopsTheWait) {
    cutFixture f;
    f.r->CutWait = 10s;
    f.live(1, false);
    addFile(*f.r, "s0.ts", 98, 100);
    std::thread later([&] {
        std::this_thread::sleep_for(200ms);
        f.ended(1);
    });
    std::string err;
    double t = f.timedCut(99, 150, err);
    later.join();
    EXPECT_EQ(err.substr(0, kJoin.size()), kJoin);
    EXPECT_GE(t, 0.15);
    EXPECT_LT(t, 5.0);
}

TEST(CutWaits, LaggingSoundIsWaitedFor) {
    cutFixture f;
    f.r->CutWait = 10s;
    f.live(1, true);
    addFile(*f.r, "s0.ts", 98, 100);
    addFile(*f.r, "s1.ts", 100, 102);
    addFile(*f.r, "a0.ts", 98, 100, 1, true);
    std::thread later([&] {
        std::this_thread::sleep_for(300ms);
        addFile(*f.r, "a1.ts", 100, 101.96, 1, true);
    });
    std::string err;
    // The pictures already reach 102, past the end at 101, but the sound stops at 100. The run's
    // sound is live, so the cut waits about 300 ms for a1.ts.
    double t = f.timedCut(99, 101, err);
    later.join();
    EXPECT_EQ(err.substr(0, kJoin.size()), kJoin);
    EXPECT_GE(t, 0.25);
    EXPECT_LT(t, 5.0);
}

TEST(CutWaits, SoundEndingStopsTheWait) {
    cutFixture f;
    f.r->CutWait = 10s;
    f.live(1, true);
    addFile(*f.r, "s0.ts", 98, 100);
    addFile(*f.r, "s1.ts", 100, 102);
    std::thread later([&] {
        std::this_thread::sleep_for(200ms);
        std::lock_guard lock(f.r->mu);
        // Only the sound ends while the picture run stays live. As the pictures already cover the
        // span, that alone must let the cut go on.
        f.r->liveA.erase(1);
        f.r->notify();
    });
    std::string err;
    double t = f.timedCut(99, 101, err);
    later.join();
    EXPECT_EQ(err.substr(0, kJoin.size()), kJoin);
    EXPECT_GE(t, 0.15);
    EXPECT_LT(t, 5.0);
}

TEST(CutWaits, CancelEndsTheWait) {
    cutFixture f;
    f.live(1, false);
    addFile(*f.r, "s0.ts", 98, 100);
    std::thread later([&] {
        std::this_thread::sleep_for(100ms);
        f.ctx.cancel();
    });
    std::string err;
    // The span reaches to 110 on a live run, so without the cancel the cut would keep waiting for
    // segments that never come.
    double t = f.timedCut(99, 110, err);
    later.join();
    EXPECT_EQ(err, "cancelled");
    EXPECT_TRUE(f.kind == base::ErrorKind::Cancelled);
    EXPECT_LT(t, 5.0);
}

}  // namespace
}  // namespace pelorin::capture
