#pragma once
// Teaching the game's look from frames: new reference images cut from frames of known screens,
// checked against each other before they are written as a pack.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "detect/features.hpp"
#include "detect/references.hpp"

namespace pelorin::detect {

// "vs", "hud", "practice-light", "practice-dark", "ranked", "money", "money-pc", "names".
std::string_view screenName(Screen s);
std::optional<Screen> screenByName(std::string_view name);

// A teaching frame and what it shows.
struct Shot {
    Screen screen = Screen::Versus;
    std::vector<std::uint8_t> rgb;  // kFrameBytes
    std::string left, right;        // the characters' display names on a HUD frame (Names: one may be empty)
    std::string label;              // how messages name the frame (a file name)
};

// A picture of any size fitted to 1280x720 as the capture fits it: scaled keeping its shape,
// centred on black.
std::vector<std::uint8_t> fitFrame(const std::uint8_t* rgb, int w, int h);
// A PNG screenshot as a frame. Fails (NotFound) when unreadable, (Refused) when it does not decode.
base::Result<std::vector<std::uint8_t>> loadScreenshot(const std::filesystem::path& png);
// A PNG or JPEG picture as a frame. Fails (Refused) when it does not decode.
base::Result<std::vector<std::uint8_t>> decodeScreenshot(std::span<const unsigned char> picture);

// One new image and how it scored.
struct Taught {
    std::string file;  // "vs.png", "names/ARMOR_KING.png"
    Tmpl image;
    std::string from;       // label of its frame
    double own = -1;        // score on its own frame
    double other = -1;      // highest score on the frames of other screens, -1 without any
    std::string otherFrom;  // label of that frame
    std::string problem;    // empty when the image passed its checks
    enum class Why { None, Weak, FiresElsewhere, Misread };
    Why why = Why::None;    // the problem's kind
    std::string readAs;     // Misread: the name read instead ("" for no one)
};

struct Lesson {
    std::vector<Taught> images;
    bool ok() const;
    // One line per refused image: which and why.
    std::string problems() const;
};

// Why a teach was refused, for callers that word it themselves (the page, in the player's language).
struct TeachRefusal {
    enum class Why {
        None,
        NoShot,         // no frame given
        NotAFrame,      // a shot that is not a 1280x720 RGB frame
        NoName,         // a name strip with no name given
        NotACharacter,  // name: not one of the characters
        NotShown,       // the shot does not show its screen: file scores score there
        NameUnlike,     // the name on side does not look like name (score)
        NameMissing,    // no name is printed on side
        NameWidth,      // the name on side is width pixels wide, outside the names' widths
    };
    Why why = Why::None;
    std::string label;  // the shot's
    Screen screen = Screen::Versus;
    std::string file;
    std::string name;
    int side = 0;  // 0 left, 1 right
    double score = 0;
    int width = 0;
};

// Cuts every image the shots give, where the matching image of base fits best, and checks them with
// base's other images. Fails (Refused) when a shot does not show its screen or names an unknown
// character, and then fills refusal when given; a lesson whose images do not separate the screens
// comes back with problems set.
base::Result<Lesson> Teach(std::span<const Shot> shots, const References& base, TeachRefusal* refusal = nullptr);

// The refusal in English, as Teach's error says it.
std::string describe(const TeachRefusal& r);

// The set base with the lesson's images in place.
References withLesson(const References& base, const Lesson& lesson);

// Writes the lesson as the pack dir: into a new folder beside it, which then replaces dir whole.
// With keep, the files of the pack in dir that the lesson does not replace are kept. taught is the
// day ("2026-12-16"). Fails (WriteFailed) with dir left as it was.
base::Status WritePack(const std::filesystem::path& dir, const Lesson& lesson, bool keep, const std::string& taught);

}  // namespace pelorin::detect
