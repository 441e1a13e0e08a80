// The reference images the application detects with: the player's pack or the built-in set.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "base/base64.hpp"
#include "core/app.hpp"
#include "core/references.hpp"
#include "detect/references.hpp"
#include "i18n/i18n.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"

namespace fs = std::filesystem;

namespace pelorin::core {

namespace {

// Picks the image set that detection works from and lets that set be replaced by teaching. A
// request body is decoded into shots, the shots are taught into a lesson, and a lesson that passes
// can be written as a pack and loaded at once; the lesson or its refusal then goes out as JSON.
// Going back to the built-in set and saving a lesson both hold refsMu while they change the pack
// folder and the set in use. LoadReferences takes no lock itself, so saving can call it with
// refsMu held.
std::string sizeText(int w, int h) { return std::to_string(w) + "×" + std::to_string(h); }

}  // namespace

void App::logRefusal(const detect::Refusal& r) {
    using Why = detect::Refusal::Why;
    switch (r.why) {
    case Why::Unreadable: logf("%s", i18n::T("log.refUnreadable", r.path, r.detail)); break;
    case Why::WrongSize: {
        // A wantWMax above zero means a range of widths at one height: wantW 20, wantWMax 60 and
        // wantH 16 read "20–60×16". Otherwise one exact size is named, such as "20×16".
        const std::string wanted = r.wantWMax > 0 ? std::to_string(r.wantW) + "–" + sizeText(r.wantWMax, r.wantH)
                                                  : sizeText(r.wantW, r.wantH);
        logf("%s", i18n::T("log.refSize", r.path, sizeText(r.w, r.h), wanted));
        break;
    }
    case Why::NotACharacter: logf("%s", i18n::T("log.refNotName", r.path)); break;
    }
}

void App::LoadReferences() {
    const fs::path dir = Dirs.Data / detect::kPackFolder;
    // Comes before the folder is looked for, so that the check below sees what recovery leaves
    // there.
    detect::RecoverPack(dir);
    std::error_code ec;
    // With an error code given, a failed lookup counts as no folder instead of throwing, and the
    // built-in set is used.
    if (!fs::is_directory(dir, ec)) {
        detect::useBuiltIn();
        return;
    }
    // Refusals of images are logged through the callback; the fallback below depends on the
    // returned status alone.
    auto st = detect::usePack(dir, [this](const detect::Refusal& r) { logRefusal(r); });
    if (!st) {
        platform::stdlog("reference images: " + st.error().message + "; the built-in ones are used");
        detect::useBuiltIn();
    }
}

base::Status App::UseBuiltInReferences() {
    std::lock_guard changing(refsMu);
    const fs::path dir = Dirs.Data / detect::kPackFolder;
    const fs::path off = detect::packSibling(dir, ".off");
    std::error_code ec;
    if (fs::exists(dir, ec)) {
        // The pack is moved, not deleted, and one set-aside copy is kept. The earlier copy has to
        // go first, because a directory cannot be renamed onto one that still has content.
        fs::remove_all(off, ec);
        fs::rename(dir, off, ec);
        // Returns before the switch, so the set in use stays as it was when the folder could not
        // be moved.
        if (ec) return base::fail(base::ErrorKind::WriteFailed, "cannot move " + dir.string() + " aside: " + ec.message());
    }
    detect::useBuiltIn();
    logf("%s", i18n::T("log.refsBuiltIn"));
    return {};
}

base::Result<detect::Lesson> App::TeachReferences(std::span<const detect::Shot> shots, bool save,
                                                  detect::TeachRefusal* refusal) {
    auto lesson = detect::Teach(shots, detect::Refs(), refusal);
    // A failed teach, a lesson with a failed check and a trial without save all end here, before
    // the pack folder is touched.
    if (!lesson || !lesson->ok() || !save) return lesson;
    std::lock_guard changing(refsMu);
    const auto today = platform::localTime(std::chrono::system_clock::now());
    char day[16];
    std::snprintf(day, sizeof day, "%04d-%02d-%02d", today.year, today.month, today.day);
    if (auto st = detect::WritePack(Dirs.Data / detect::kPackFolder, *lesson, true, day); !st) return st.error();
    // Reads the pack back from disk to bring the new images into use; after a failed write this is
    // not reached.
    LoadReferences();
    logf("%s", i18n::T("log.refsTaught", static_cast<std::int64_t>(lesson->images.size())));
    return lesson;
}

// All or nothing: the first frame that does not fit ends the decoding, and no shots are returned.
base::Result<TeachRequest> decodeTeachRequest(std::string_view body, const TeachSources& from, TeachRefused* refused) {
    auto gone = [refused](TeachRefused::Gone what, std::string_view id, base::Error e) {
        if (refused) refused->gone = what, refused->id = id;
        return e;
    };
    auto refuse = [](const std::string& why) { return base::fail(base::ErrorKind::Refused, why); };
    // The false turns exceptions off: malformed JSON comes back as a discarded value, tested on
    // the next line.
    const auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return refuse("the request must be a JSON object");
    TeachRequest out;
    if (auto save = j.find("save"); save != j.end()) {
        if (!save->is_boolean()) return refuse("\"save\" must be true or false");
        out.save = save->get<bool>();
    }
    const auto frames = j.find("frames");
    if (frames == j.end() || !frames->is_array() || frames->empty()) return refuse("\"frames\" must be a list of frames");
    for (std::size_t i = 0; i < frames->size(); ++i) {
        const auto& f = (*frames)[i];
        const std::string label = "frame " + std::to_string(i + 1);
        // A missing key, a value that is not a string and a frame that is not an object all read
        // as empty text, so the checks below need only one test.
        auto text = [&](const char* key) -> std::string {
            auto it = f.is_object() ? f.find(key) : f.end();
            return it != f.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        detect::Shot shot;
        auto screen = detect::screenByName(text("screen"));
        if (!screen) return refuse(label + ": \"screen\" must name a screen, not \"" + text("screen") + "\"");
        shot.screen = *screen;
        shot.left = text("left");
        shot.right = text("right");
        if (const std::string id = text("strip"); !id.empty()) {
            if (shot.screen != detect::Screen::Names) return refuse(label + ": a name strip is for the screen \"names\"");
            auto strip = from.strip(id);
            // The strip knows which side it came from, so "name" replaces that side's text; the
            // other side keeps what the request gave.
            if (!strip) return gone(TeachRefused::Gone::Strip, id, strip.error());
            (strip->left ? shot.left : shot.right) = text("name");
            shot.rgb = std::move(strip->rgb);
            shot.label = id;
            out.shots.push_back(std::move(shot));
            continue;
        }
        if (shot.screen == detect::Screen::Names) return refuse(label + ": the screen \"names\" is taught from a \"strip\"");
        std::string bytes;
        // An inline image wins when a frame carries both "image" and "frame". Its label is its
        // place in the list, counted from 1, while an offered frame is labelled with its id.
        if (const std::string image = text("image"); !image.empty()) {
            auto decoded = base::unbase64(image);
            if (!decoded) return refuse(label + ": \"image\" is not Base64");
            bytes = std::move(*decoded);
            shot.label = label;
        } else if (const std::string id = text("frame"); !id.empty()) {
            auto got = from.frame(id);
            if (!got) return gone(TeachRefused::Gone::Frame, id, got.error());
            bytes = std::move(*got);
            shot.label = id;
        } else {
            return refuse(label + ": give its \"image\" or the \"frame\" it is");
        }
        auto rgb = detect::decodeScreenshot({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
        if (!rgb) return refuse(label + ": " + rgb.error().message);
        shot.rgb = std::move(*rgb);
        out.shots.push_back(std::move(shot));
    }
    return out;
}

nlohmann::ordered_json lessonJSON(const detect::Lesson& lesson, bool saved) {
    using Why = detect::Taught::Why;
    auto images = nlohmann::ordered_json::array();
    for (const detect::Taught& t : lesson.images) {
        const char* why = t.why == Why::Weak ? "weak" : t.why == Why::FiresElsewhere ? "fires" : t.why == Why::Misread ? "misread" : "";
        images.push_back({{"file", t.file}, {"from", t.from}, {"own", t.own}, {"other", t.other},
                          {"otherFrom", t.otherFrom}, {"problem", t.problem}, {"why", why}, {"readAs", t.readAs}});
    }
    return {{"ok", lesson.ok()}, {"saved", saved}, {"images", images}};
}

nlohmann::ordered_json refusedJSON(const base::Error& error, const TeachRefused& why) {
    nlohmann::ordered_json out = {{"error", error.message}};
    // Tested first, since a frame or strip that was gone stopped the request while it was being
    // decoded, before any teaching.
    if (why.gone != TeachRefused::Gone::None) {
        out["refused"] = {{"why", why.gone == TeachRefused::Gone::Frame ? "frameGone" : "stripGone"}, {"frame", why.id}};
        return out;
    }
    using Why = detect::TeachRefusal::Why;
    const detect::TeachRefusal& r = why.teach;
    // Each case that breaks out of the switch must set this: it is written below as a C string,
    // which must not be null.
    const char* kind = nullptr;
    switch (r.why) {
    case Why::NotShown: kind = "notShown"; break;
    case Why::NameUnlike: kind = "nameUnlike"; break;
    case Why::NameMissing: kind = "nameMissing"; break;
    case Why::NameWidth: kind = "nameWidth"; break;
    case Why::NotACharacter: kind = "notCharacter"; break;
    case Why::None:
    case Why::NoShot:
    case Why::NotAFrame:
    case Why::NoName: return out;  // the page never sends these: the message says it
    }
    out["refused"] = {{"why", kind}, {"frame", r.label}, {"screen", detect::screenName(r.screen)}, {"file", r.file},
                      {"name", r.name}, {"side", r.side == 0 ? "left" : "right"}, {"score", r.score},
                      {"width", r.width}, {"min", detect::kNameMinW}, {"max", detect::kNameMaxW}};
    return out;
}

}  // namespace pelorin::core
