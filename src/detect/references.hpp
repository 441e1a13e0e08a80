#pragma once
// The set of reference images in use: the built-in one, or a pack folder whose files replace the
// built-in files of the same name. Sets are swapped whole; a set once in use stays valid until the
// program ends, so a frame being analysed during a swap never reads freed images.
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "detect/features.hpp"

namespace pelorin::detect {

// The screen a reference image belongs to; a bit set of them says where an image may fire.
// What a teaching frame shows; Names: only the name strips of a HUD, on black (names that did not read).
enum class Screen { Versus, Hud, PracticeLight, PracticeDark, Ranked, Money, MoneyPC, Names };
inline constexpr unsigned bit(Screen s) { return 1u << unsigned(s); }

// Where detection searches an image: a fixed region of the grey image, or relative to the TOTAL caption.
enum class Place { Fixed, Coin, WinBonus };

// One image of the set besides the names.
struct RefFile {
    const char* file;  // "vs.png"
    int w, h;
    Tmpl References::*member;
    double threshold;  // detection counts it above this score
    unsigned screens;  // the screens on which it fires
    Place place;
    int x0, y0, x1, y1;  // the fixed search region
};
std::span<const RefFile> refFiles();

inline constexpr int kNameH = 18;
inline constexpr int kNameMinW = 20;
inline constexpr int kNameMaxW = 87;
// The characters' display names, sorted.
std::span<const std::string_view> characterNames();
bool isCharacter(std::string_view display);
// "ARMOR KING", 1 -> "ARMOR_KING.png"; k > 1 -> "ARMOR_KING~k.png".
std::string nameFile(std::string_view display, int k);

// The pack folder's name in the data folder.
inline constexpr const char* kPackFolder = "references";

// The folder of a pack: the images under their built-in file names, names under "names/", and
// "pack.json" with the day it was taught.
inline constexpr const char* kPackInfoFile = "pack.json";

struct PackInfo {
    bool builtIn = true;
    int images = 0;     // images of the pack in use, names not counted
    int names = 0;      // name images of the pack in use
    std::string taught;  // "2026-12-16", empty when unknown
};

// A file of a pack that was not taken, and why; its built-in image is used instead.
struct Refusal {
    enum class Why { Unreadable, WrongSize, NotACharacter };
    std::string path;  // the file as found
    Why why = Why::Unreadable;
    std::string detail;  // Unreadable: the decoder's reason
    int w = 0, h = 0;    // WrongSize: the file's size
    std::string wanted;  // WrongSize: the size it must have ("58x57", "20 to 87 wide and 18 high")
    int wantW = 0, wantWMax = 0, wantH = 0;  // the same as numbers; wantWMax > 0 for a range of widths
    // "reference image PATH is 10x10, not 58x57; the built-in one is used"
    std::string line() const;
};

struct LoadedSet {
    References refs;
    PackInfo info;
    std::vector<Refusal> refused;
};

// The built-in set.
const References& builtIn();
// The built-in set with each good file of dir in place of its built-in one. A file of the wrong
// size or that does not decode is refused and its built-in one kept. Fails (NotFound) when dir is
// not a folder.
base::Result<LoadedSet> loadPack(const std::filesystem::path& dir);
// Which files of dir a pack holds, relative to dir ("vs.png", "names/JIN.png").
std::vector<std::string> packFiles(const std::filesystem::path& dir);

// The folder beside a pack's folder with suffix added to its name (".new", ".old").
std::filesystem::path packSibling(const std::filesystem::path& dir, const char* suffix);
// Puts back a pack that a swap interrupted after moving it aside; called before a pack is read.
void RecoverPack(const std::filesystem::path& dir);

// Makes refs the set that Refs() returns.
void install(References refs, PackInfo info);
// The description of the set in use.
PackInfo installedInfo();
// Loads dir and installs it; refused files are passed to note one by one.
base::Status usePack(const std::filesystem::path& dir, const std::function<void(const Refusal&)>& note);
// Installs the built-in set again.
void useBuiltIn();

// The score of one image of set on a grey image where detection looks for it; -1 when it has no place.
double refScore(const References& set, const RefFile& f, const std::vector<double>& grey);

// How each image of a set fared over a series of frames: its highest score and on how many frames
// it passed its threshold (names: the vote score, on either name strip).
struct RefStat {
    std::string file;  // "vs.png", "names/JIN.png"
    double best = -1;
    std::int64_t passed = 0;
};
class RefTally {
public:
    explicit RefTally(const References& set);
    void Add(const Frame& frame);
    const std::vector<RefStat>& Stats() const { return stats_; }
    std::int64_t Frames() const { return frames_; }

private:
    const References& set_;
    std::vector<RefStat> stats_;
    std::int64_t frames_ = 0;
    std::vector<double> grey_;
};

}  // namespace pelorin::detect
