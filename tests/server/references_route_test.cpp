// The page's routes for the reference images: frames from the recording, teaching from frames, and
// going back to the built-in set.
#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/paths.hpp"
#include "capture/segment_store.hpp"
#include "core/frames.hpp"
#include "core/references.hpp"
#include "core/unread_names.hpp"
#include "detect/assets.hpp"
#include "detect/references.hpp"
#include "detect/teach.hpp"
#include "i18n/i18n.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "platform/which.hpp"
#include "server/raw_client.hpp"
#include "support/app_state.hpp"
#include "support/served_app.hpp"

using namespace pelorin;
using test::ServedApp;

namespace {

namespace fs = std::filesystem;

// The result is dereferenced unchecked, so the request must have got an answer. A body that is not
// JSON throws, and that fails the calling test.
nlohmann::json parse(const httplib::Result& r) { return nlohmann::json::parse(r->body); }

// The file's bytes as they are on disk, not decoded, so a test can upload them the way a player's
// own screenshot would arrive.
std::string fixture(const std::string& file) { return test::readFile(fs::path(PL_FIXTURES) / "detect" / file); }

// Goes through pixels to get a JPEG at the detector's frame size. Quality 95 keeps the loss small,
// because the taught images are later held to a score above 0.99.
std::string jpegOf(const std::string& file) {
    auto rgb = detect::loadScreenshot(fs::path(PL_FIXTURES) / "detect" / file);
    // EXPECT and not ASSERT: a fatal check needs a function returning void. On failure the caller
    // gets an empty string and the test goes on, already marked as failed.
    EXPECT_TRUE(rgb.ok()) << file;
    if (!rgb) return {};
    auto jpeg = core::frameJPEG(*rgb, detect::kFrameW, detect::kFrameH, 95);
    return {jpeg.begin(), jpeg.end()};
}

// One uploaded entry of "frames". Only left decides whether names are sent: with left empty, right
// is dropped too, so a screen with names needs both.
nlohmann::json picture(const std::string& screen, const std::string& bytes, const std::string& left = "",
                       const std::string& right = "") {
    nlohmann::json f = {{"screen", screen}, {"image", base::base64(bytes)}};
    if (!left.empty()) f["left"] = left, f["right"] = right;
    return f;
}

// Each inner pair starts with a string, so the braces build an object and not an array. frames
// must already be an array, even for one frame.
std::string teachBody(const nlohmann::json& frames, bool save) {
    return nlohmann::json{{"save", save}, {"frames", frames}}.dump();
}

// Sorted, so that the expected lists below do not depend on the order in which the server reports
// its images. answer is const, so "images" must be there: reading a missing key of a const json
// does not add it.
std::vector<std::string> files(const nlohmann::json& answer) {
    std::vector<std::string> out;
    for (const auto& i : answer["images"]) out.push_back(i["file"]);
    std::sort(out.begin(), out.end());
    return out;
}

// Compares whole lines after dropping the first nine characters of each log line. The text must be
// in the language that was set when the line was logged, and a line shorter than nine characters
// would make substr throw.
bool logged(const ServedApp& s, const std::string& line) {
    auto logs = s.app->Logs();
    return std::any_of(logs.begin(), logs.end(), [&](const std::string& l) { return l.substr(9) == line; });
}

// The teach and built-in routes only answer the page: POST with "X-PL: 1", under the Host check.
TEST(ReferenceRoutes, Guards) {
    ServedApp s;
    for (const char* path : {"/api/references/teach", "/api/references/builtin"}) {
        // Three requests, each refused for another reason: the wrong method, then a POST without
        // the header, then a POST with the header but under a foreign Host.
        auto get = s.client().Get(path);
        EXPECT_EQ(get->status, 403) << path;
        EXPECT_EQ(s.client().Post(path, "{}", "application/json")->status, 403) << path;
        EXPECT_EQ(s.client("evil.example").Post(path, httplib::Headers{{"X-PL", "1"}}, "{}", "application/json")->status,
                  403)
            << path;
    }
    // Reading the state needs no "X-PL" header. It also shows that the refused calls to both
    // routes left the built-in set in use.
    EXPECT_TRUE(parse(s.client().Get("/api/state"))["references"]["builtIn"]);
}

// A check answers per image without saving; saving puts the pack in use and says so in the state
// and the log; a lesson whose checks fail is answered but not saved; going back to the built-in set
// swaps the pack out whole.
TEST(ReferenceRoutes, TeachCheckSaveAndGoBack) {
    ServedApp s;
    // The log lines checked below are English text, so the language is fixed before anything is
    // logged.
    i18n::Set("en");
    // The HUD frame as one the server offers (a JPEG of the rolling recording), the versus screen uploaded.
    fs::create_directories(s.app->Dirs.Data / core::kTeachFramesFolder);
    // The file name without its extension is the id the request gives as "frame". Writing the file
    // here stands in for cutting frames from a recording.
    test::writeFile(s.app->Dirs.Data / core::kTeachFramesFolder / "t0102-5.jpg", jpegOf("hud_power_0_0.png"));
    const nlohmann::json frames = {picture("vs", fixture("vs.png")),
                                   {{"screen", "hud"}, {"frame", "t0102-5"}, {"left", "KAZUYA"}, {"right", "JIN"}}};

    // save is false: the same frames are sent again with save true further down, so the two
    // answers differ by the saving alone.
    auto checked = s.post("/api/references/teach", teachBody(frames, false));
    ASSERT_EQ(checked->status, 200) << checked->body;
    EXPECT_EQ(checked->get_header_value("Content-Type"), "application/json; charset=utf-8");
    auto answer = parse(checked);
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["saved"], false);
    // Two frames give five files: the versus screen gives vs.png, and the HUD frame gives one name
    // image per side and the two tp images.
    EXPECT_EQ(files(answer), (std::vector<std::string>{"names/JIN.png", "names/KAZUYA.png", "tp_left.png",
                                                       "tp_right.png", "vs.png"}));
    for (const auto& i : answer["images"]) {
        EXPECT_EQ(i["problem"], "") << i;
        EXPECT_GT(i["own"].get<double>(), 0.99) << i;
        // An uploaded picture has no id, so it is called by its place in the request, counted from
        // 1. An offered frame is called by its id.
        EXPECT_EQ(i["from"], i["file"] == "vs.png" ? "frame 1" : "t0102-5") << i;
    }
    // A check must leave no trace: no pack folder on disk, and the state still reports the
    // built-in set.
    EXPECT_FALSE(fs::exists(s.app->Dirs.Data / detect::kPackFolder));
    EXPECT_TRUE(parse(s.client().Get("/api/state"))["references"]["builtIn"]);

    auto saved = s.post("/api/references/teach", teachBody(frames, true));
    ASSERT_EQ(saved->status, 200) << saved->body;
    EXPECT_EQ(parse(saved)["saved"], true);
    auto refs = parse(s.client().Get("/api/state"))["references"];
    EXPECT_EQ(refs["builtIn"], false);
    // Names are counted apart from the other images: vs.png, tp_left.png and tp_right.png make 3,
    // JIN and KAZUYA make 2. The log line below gives the sum, 5.
    EXPECT_EQ(refs["images"], 3);
    EXPECT_EQ(refs["names"], 2);
    EXPECT_TRUE(fs::is_regular_file(s.app->Dirs.Data / detect::kPackFolder / "names" / "KAZUYA.png"));
    EXPECT_TRUE(logged(s, "Learned the game's look (5 new reference images)"));

    // The infinity sign taught from a practice frame also fires on a HUD frame that shows it: refused.
    const nlohmann::json clash = {picture("practice-light", fixture("hud_practice_light.png")),
                                  picture("hud", fixture("hud_practice_light.png"), "JUN", "KUMA")};
    // save is true on purpose, so that only the failed check can keep this lesson from being
    // written. The status is still 200, because the request itself was well formed.
    auto refused = s.post("/api/references/teach", teachBody(clash, true));
    ASSERT_EQ(refused->status, 200) << refused->body;
    answer = parse(refused);
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer["saved"], false);
    auto infinity = std::find_if(answer["images"].begin(), answer["images"].end(),
                                 [](const auto& i) { return i["file"] == "infinity.png"; });
    // Must be fatal: the lines below dereference the iterator.
    ASSERT_NE(infinity, answer["images"].end());
    // Both entries of clash hold the same screenshot, so the sign learned from the first is bound
    // to be found in the second, which is "frame 2".
    EXPECT_NE((*infinity)["problem"].get<std::string>().find("also fires on frame 2"), std::string::npos) << *infinity;
    EXPECT_EQ((*infinity)["why"], "fires");  // the page says it in the player's language
    EXPECT_EQ((*infinity)["otherFrom"], "frame 2");
    // Compared as a whole with the state taken after the save, so the earlier pack must still be
    // in use with the same counts and the same "taught" value.
    EXPECT_EQ(parse(s.client().Get("/api/state"))["references"], refs);

    auto back = s.post("/api/references/builtin");
    ASSERT_EQ(back->status, 200);
    EXPECT_EQ(back->body, "{\"ok\":true}\n");
    // The whole object is compared, so "taught" must be emptied and both counts must be back at 0,
    // not just the flag turned.
    EXPECT_EQ(parse(s.client().Get("/api/state"))["references"],
              (nlohmann::json{{"builtIn", true}, {"images", 0}, {"names", 0}, {"taught", ""}}));
    EXPECT_FALSE(fs::exists(s.app->Dirs.Data / detect::kPackFolder));
    EXPECT_TRUE(logged(s, "Back to the built-in reference images"));
}

// Requests that do not fit are answered 400 with the reason, and the set in use stays; what the
// player can cause comes with its parts too, for the page to say in the player's language.
TEST(ReferenceRoutes, BadRequestsChangeNothing) {
    ServedApp s;
    const std::string vs = fixture("vs.png");
    const std::string hud = fixture("hud_power_0_0.png");
    struct Case {
        const char* name;
        std::string body;
        std::string says;
        // Left null, the answer must carry no "refused" at all. That is so for requests the page
        // itself would have to get wrong, such as a body that is not JSON.
        nlohmann::json refused = nullptr;  // the fields of "refused" that must be as given
    } cases[] = {
        {"not JSON", "frames", "JSON object"},
        {"no frames", R"({"save":true,"frames":[]})", "\"frames\""},
        {"save not a flag", R"({"save":"no","frames":[{"screen":"vs","frame":"t1"}]})", "\"save\""},
        {"unknown screen", teachBody(nlohmann::json::array({picture("lobby", vs)}), true), "frame 1: \"screen\" must name a screen"},
        {"neither image nor frame", R"({"frames":[{"screen":"vs"}]})", "frame 1: give its \"image\""},
        {"not Base64", R"({"frames":[{"screen":"vs","image":"#"}]})", "not Base64"},
        {"not a picture", teachBody(nlohmann::json::array({picture("vs", "not a picture")}), true), "frame 1: cannot decode PNG"},
        {"frame not offered", R"({"frames":[{"screen":"vs","frame":"../config"}]})", "no frame \"../config\" is offered",
         {{"why", "frameGone"}, {"frame", "../config"}}},
        {"frame missing", R"({"frames":[{"screen":"vs","frame":"t1"}]})", "no frame \"t1\" is offered",
         {{"why", "frameGone"}, {"frame", "t1"}}},
        {"strip missing", R"({"frames":[{"screen":"names","strip":"0000000000009r","name":"JIN"}]})", "0000000000009r",
         {{"why", "stripGone"}, {"frame", "0000000000009r"}}},
        {"wrong screen", teachBody(nlohmann::json::array({picture("ranked", vs)}), true), "frame 1 does not look like the ranked screen",
         {{"why", "notShown"}, {"frame", "frame 1"}, {"screen", "ranked"}, {"file", "rankpts.png"}}},
        {"unknown name", teachBody(nlohmann::json::array({picture("hud", hud, "KAZUYA", "GON")}), true), "\"GON\"",
         {{"why", "notCharacter"}, {"name", "GON"}, {"side", "right"}}},
        {"another name", teachBody(nlohmann::json::array({picture("hud", hud, "ARMOR KING", "JIN")}), true), "ARMOR KING",
         {{"why", "nameUnlike"}, {"frame", "frame 1"}, {"name", "ARMOR KING"}, {"side", "left"}}},
    };
    for (const Case& c : cases) {
        auto r = s.post("/api/references/teach", c.body);
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->status, 400) << c.name;
        const nlohmann::json answer = parse(r);
        // Only a part of the message is looked for, so its wording can change around the part that
        // names the cause.
        EXPECT_NE(answer["error"].get<std::string>().find(c.says), std::string::npos) << c.name << ": " << r->body;
        if (c.refused.is_null()) {
            EXPECT_FALSE(answer.contains("refused")) << c.name << ": " << r->body;
            continue;
        }
        // Only the listed fields are compared, so the server may add others to "refused" without
        // breaking a case.
        for (const auto& [key, value] : c.refused.items()) EXPECT_EQ(answer["refused"][key], value) << c.name << ": " << r->body;
    }
    // Checked once after all the cases. Many of them ask to save, so a request refused halfway
    // would show here as a pack folder.
    EXPECT_FALSE(fs::exists(s.app->Dirs.Data / detect::kPackFolder));
    EXPECT_TRUE(parse(s.client().Get("/api/state"))["references"]["builtIn"]);

    // Frames are large: the teach route reads bodies up to 32 MiB, the other routes 1 MiB.
    EXPECT_EQ(s.post("/api/references/teach", std::string(2 << 20, ' '))->status, 400);
    struct Limit {
        const char* path;
        std::size_t length;
        const char* says;
    } limits[] = {
        {"/api/references/teach", (32u << 20) + 1, "request body too large (limit 32 MiB)\n"},
        {"/api/references/builtin", (1u << 20) + 1, "request body too large (limit 1 MiB)\n"},
        {"/api/config", (2u << 20), "request body too large (limit 1 MiB)\n"},
    };
    for (const Limit& l : limits) {
        test::RawClient cli(s.port);
        ASSERT_TRUE(cli.connected());
        // Only the headers are sent, never the body, so the server has to refuse on the announced
        // length alone. If it waited for the body, answer() would give up after ten seconds.
        // request() adds no length of its own when the body is empty, so the header is not
        // doubled.
        cli.send(test::request("POST", l.path, "X-PL: 1\r\nContent-Length: " + std::to_string(l.length) + "\r\n"));
        auto a = cli.answer();
        ASSERT_TRUE(a) << l.path;
        EXPECT_EQ(a->status, 413) << l.path;
        EXPECT_EQ(a->body, l.says) << l.path;
    }
}

// Frames to teach from are cut from the last seconds of the rolling recording, shown small, and
// taught from by their id at full size.
TEST(ReferenceRoutes, FramesFromTheRecording) {
    using namespace std::chrono_literals;
    const auto ffmpeg = platform::findOnPath(platform::onWindows() ? "ffmpeg.exe" : "ffmpeg");
    const auto ffprobe = platform::findOnPath(platform::onWindows() ? "ffprobe.exe" : "ffprobe");
    // Without the tools the test fails and is not skipped.
    ASSERT_TRUE(ffmpeg && ffprobe) << "ffmpeg and ffprobe are needed on the search path";
    ServedApp s;
    i18n::Set("en");
    // Asked before a recorder is set, to get the answer for an app that has recorded nothing.
    auto none = s.post("/api/references/frames");
    EXPECT_EQ(none->status, 400);
    EXPECT_EQ(parse(none)["error"], "Nothing has been recorded in the last minutes");

    // Three 2-second segments of the versus screen from app-clock 20 on.
    auto store = capture::NewRecorder(s.dir / "rec", *ffmpeg, *ffprobe, 480);
    ASSERT_TRUE(store.ok());
    std::shared_ptr<capture::Recorder> r = std::move(*store);
    // 6 seconds at 30 frames a second are 180 frames. Segments can only be cut at key frames, so
    // one is forced wherever the frame number divides by 60: at 0, 60 and 120. That yields three
    // files of 2 seconds each.
    auto made = platform::run({base::utf8(*ffmpeg), "-v", "error", "-loop", "1", "-framerate", "30", "-i",
                               (fs::path(PL_FIXTURES) / "detect" / "vs.png").string(), "-t", "6", "-c:v", "libx264",
                               "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "30", "-force_key_frames",
                               "expr:eq(mod(n,60),0)", "-f", "segment", "-segment_time", "2", "-segment_format", "mpegts",
                               base::utf8(r->Dir / "f1_%06d.ts")},
                              120s);
    ASSERT_TRUE(made.ok() && made->exitCode == 0) << (made.ok() ? made->err : made.error().message);
    // The names must match the %06d pattern above: f1_000000.ts to f1_000002.ts. The last two
    // arguments place them on the app clock at 20 to 22, 22 to 24 and 24 to 26.
    for (int i = 0; i < 3; ++i) r->addSegment(r->Dir / ("f1_00000" + std::to_string(i) + ".ts"), 1, false, 20 + 2 * i, 22 + 2 * i);
    test::setRecorder(*s.app, r);

    auto cut = s.post("/api/references/frames?seconds=4");
    ASSERT_EQ(cut->status, 200) << cut->body;
    auto frames = parse(cut)["frames"];
    // The recording ends at 26, so the last 4 seconds begin at 22. One frame a second gives 22,
    // 23, 24 and 25, and possibly one more at the very end, hence 4 or 5.
    ASSERT_GE(frames.size(), 4u) << frames;
    ASSERT_LE(frames.size(), 5u) << frames;
    EXPECT_NEAR(frames[0]["t"].get<double>(), 22, 0.6);
    EXPECT_NEAR(frames[1]["t"].get<double>() - frames[0]["t"].get<double>(), 1, 1e-9);
    const std::string id = frames[1]["id"];

    auto small = s.post("/api/references/frame?id=" + id);
    ASSERT_EQ(small->status, 200);
    EXPECT_EQ(small->get_header_value("Content-Type"), "image/jpeg");
    // The picture is decoded to measure it, since the content type alone would not show that it
    // was scaled down to 320 by 180.
    auto shown = detect::decodeRGB({reinterpret_cast<const unsigned char*>(small->body.data()), small->body.size()});
    ASSERT_TRUE(shown.ok());
    EXPECT_EQ(shown->w, 320);
    EXPECT_EQ(shown->h, 180);
    EXPECT_EQ(s.post("/api/references/frame?id=t9999")->status, 400);
    // This refused cut must leave the earlier frames alone: the lesson below still uses an id from
    // the first cut.
    EXPECT_EQ(s.post("/api/references/frames?seconds=-1")->status, 400);

    // The outermost braces make an array with one object in it, which is the form "frames" must
    // have.
    auto taught = s.post("/api/references/teach", teachBody({{{"screen", "vs"}, {"frame", id}}}, false));
    ASSERT_EQ(taught->status, 200) << taught->body;
    EXPECT_EQ(parse(taught)["ok"], true);
    EXPECT_EQ(files(parse(taught)), std::vector<std::string>{"vs.png"});
    EXPECT_GT(parse(taught)["images"][0]["own"].get<double>(), 0.99);

    // A new cut replaces the frames of the last one whole.
    auto again = s.post("/api/references/frames?seconds=2");
    ASSERT_EQ(again->status, 200);
    const std::size_t kept = parse(again)["frames"].size();
    std::size_t onDisk = 0;
    for (const auto& e : fs::directory_iterator(s.app->Dirs.Data / core::kTeachFramesFolder)) onDisk += e.is_regular_file();
    // Each offered frame has two files in the folder, so 3 frames mean 6 files. Any file left from
    // the longer first cut would push the count over.
    EXPECT_EQ(onDisk, 2 * kept);
    EXPECT_FALSE(fs::exists(s.app->Dirs.Data / "frames.new"));
}

// A name strip kept because it did not read teaches its name, from the character the player names.
TEST(ReferenceRoutes, NameStripsTeachTheirName) {
    ServedApp s;
    const auto folder = s.app->Dirs.Data / core::kUnreadNamesFolder;
    auto hud = detect::loadScreenshot(fs::path(PL_FIXTURES) / "detect" / "hud_power_0_0.png");
    ASSERT_TRUE(hud);
    // The false picks the right-hand name, as the "side" checked below shows. In this screenshot
    // that is JIN, the name taught from the strip further down.
    ASSERT_TRUE(core::keepUnreadName(folder, *hud, false, 5000));
    auto list = parse(s.post("/api/references/unread"));
    ASSERT_EQ(list["names"].size(), 1u) << list;
    // A fixed count of the characters on offer: it has to be changed here whenever that list grows
    // or shrinks.
    EXPECT_EQ(list["characters"].size(), 42u);
    EXPECT_EQ(list["names"][0]["side"], "right");
    const std::string id = list["names"][0]["id"];
    auto png = s.post("/api/references/unread-image?id=" + id);
    EXPECT_EQ(png->status, 200);
    EXPECT_EQ(png->get_header_value("Content-Type"), "image/png");
    // The id decodes to "../frames", a path and not the id of a strip, and is refused as a bad
    // request.
    EXPECT_EQ(s.post("/api/references/unread-image?id=..%2Fframes")->status, 400);

    const nlohmann::json strip = {{"screen", "names"}, {"strip", id}, {"name", "JIN"}};
    // Each entry has one thing wrong: a strip given for the hud screen, a frame given for the
    // names screen, a strip that does not exist, a name that is no character, and no name at all.
    for (const nlohmann::json& bad : {nlohmann::json{{"screen", "hud"}, {"strip", id}, {"left", "JIN"}, {"right", "JIN"}},
                                      nlohmann::json{{"screen", "names"}, {"frame", "t1"}, {"name", "JIN"}},
                                      nlohmann::json{{"screen", "names"}, {"strip", "0000000000009r"}, {"name", "JIN"}},
                                      nlohmann::json{{"screen", "names"}, {"strip", id}, {"name", "NOBODY"}},
                                      nlohmann::json{{"screen", "names"}, {"strip", id}}}) {
        // json::array is spelled out because braces around a single json value may be taken as a
        // copy of it instead of an array of one.
        auto r = s.post("/api/references/teach", teachBody(nlohmann::json::array({bad}), true));
        EXPECT_EQ(r->status, 400) << bad << r->body;
    }
    // Taught with the same strip that the refused requests named, so a refusal must not use up or
    // remove it.
    auto taught = s.post("/api/references/teach", teachBody(nlohmann::json::array({strip}), true));
    ASSERT_EQ(taught->status, 200) << taught->body;
    EXPECT_EQ(parse(taught)["ok"], true) << taught->body;
    EXPECT_EQ(files(parse(taught)), std::vector<std::string>{"names/JIN.png"});
    EXPECT_EQ(parse(taught)["images"][0]["from"], id);
    EXPECT_TRUE(fs::exists(s.app->Dirs.Data / detect::kPackFolder / "names" / "JIN.png"));
    EXPECT_EQ(parse(s.client().Get("/api/state"))["references"]["names"], 1);
}

// Files of the pack that are not taken reach the page's log in the user's language.
TEST(ReferenceRoutes, RefusedPackFilesInThePagesLog) {
    ServedApp s;
    const fs::path pack = s.app->Dirs.Data / detect::kPackFolder;
    fs::create_directories(pack / "names");
    // The bytes of a built-in image, used to write pack files that are real pictures in the wrong
    // place. An unknown path marks the test as failed and gives an empty string.
    auto builtInFile = [](const std::string& path) {
        for (const detect::EmbeddedFile& f : detect::embeddedAssets())
            if (f.path == path) return std::string(reinterpret_cast<const char*>(f.data.data()), f.data.size());
        ADD_FAILURE() << path;
        return std::string();
    };
    // Four files, each refused on its own ground: not a picture, the wrong size for its place, a
    // good name image under a name that is no character, and a real name with a picture of the
    // wrong size.
    test::writeFile(pack / "total.png", "not a picture");
    test::writeFile(pack / "rankpts.png", builtInFile("assets/vs.png"));
    test::writeFile(pack / "names" / "GON.png", builtInFile("assets/names/JIN.png"));
    test::writeFile(pack / "names" / "LEE.png", builtInFile("assets/vs.png"));
    for (const char* lang : {"ja", "en", "ko", "ar", "th"}) {
        SCOPED_TRACE(lang);
        // The language is set before loading, because the lines are logged during the load. The
        // expected lines are then built in that same language.
        i18n::Set(lang);
        s.app->LoadReferences();
        const auto state = parse(s.client().Get("/api/state"));
        std::vector<std::string> logs;
        for (const auto& l : state["logs"]) logs.push_back(l.get<std::string>().substr(9));
        // vs.png measures 58×57. As rankpts.png it would have to be 50×30, and as a name image 20
        // to 87 wide and 18 high. The decoder's own message is expected unchanged in every
        // language.
        const std::string lines[] = {
            i18n::T("log.refUnreadable", base::utf8(pack / "total.png"), "cannot decode PNG: not a PNG file"),
            i18n::T("log.refSize", base::utf8(pack / "rankpts.png"), "58×57", "50×30"),
            i18n::T("log.refNotName", base::utf8(pack / "names" / "GON.png")),
            i18n::T("log.refSize", base::utf8(pack / "names" / "LEE.png"), "58×57", "20–87×18"),
        };
        for (const std::string& line : lines) {
            // The log keeps growing over the five languages, so only its last four lines are
            // searched. Each of the four expected lines must be there once, in any order, which
            // leaves no room for another line after them.
            EXPECT_EQ(std::count(logs.end() - 4, logs.end(), line), 1) << line;
        }
    }
    // The language is set through a free function and not on the app, so it would carry over into
    // later tests.
    i18n::Set("en");
    // The pack folder counts as the set in use even though all four of its files were refused.
    EXPECT_EQ(parse(s.client().Get("/api/state"))["references"]["builtIn"], false);
    ASSERT_TRUE(s.app->UseBuiltInReferences().ok());
}

}  // namespace
