#include "detect/references.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/paths.hpp"
#include "base/read_file.hpp"
#include "detect/assets.hpp"
#include "detect/namehud.hpp"

namespace fs = std::filesystem;

namespace pelorin::detect {

namespace {

constexpr unsigned kHudScreens = bit(Screen::Hud) | bit(Screen::PracticeLight) | bit(Screen::PracticeDark);
constexpr unsigned kPracticeScreens = bit(Screen::PracticeLight) | bit(Screen::PracticeDark);
constexpr unsigned kMoneyScreens = bit(Screen::Money) | bit(Screen::MoneyPC);

const RefFile kFiles[] = {
    {"vs.png", 58, 57, &References::vs, 0.75, bit(Screen::Versus), Place::Fixed, 282, 125, 360, 202},
    {"rankpts.png", 50, 30, &References::rankpts, 0.75, bit(Screen::Ranked), Place::Fixed, 10, 27, 80, 77},
    {"tp_left.png", 41, 8, &References::tpLeft, 0.7, kHudScreens, Place::Fixed, 54, 8, 118, 30},
    {"tp_left_prowess.png", 48, 8, &References::tpLeftProwess, 0.7, kHudScreens, Place::Fixed, 54, 8, 118, 30},
    {"tp_right.png", 41, 8, &References::tpRight, 0.7, kHudScreens, Place::Fixed, 490, 8, 590, 30},
    {"tp_right_prowess.png", 48, 8, &References::tpRightProwess, 0.7, kHudScreens, Place::Fixed, 490, 8, 590, 30},
    {"infinity.png", 38, 23, &References::infinity, 0.6, kPracticeScreens, Place::Fixed, 290, 8, 350, 46},
    {"infinity_dark.png", 38, 23, &References::infinityDark, 0.6, kPracticeScreens, Place::Fixed, 290, 8, 350, 46},
    {"total.png", 25, 11, &References::total, 0.7, kMoneyScreens, Place::Fixed, 5, 15, 70, 175},
    {"coin.png", 16, 17, &References::coin, 0.7, kMoneyScreens, Place::Coin, 0, 0, 0, 0},
    {"winbonus.png", 41, 11, &References::winbonus, 0.75, kMoneyScreens, Place::WinBonus, 0, 0, 0, 0},
    {"winbonus_pc.png", 41, 11, &References::winbonusPC, 0.75, kMoneyScreens, Place::WinBonus, 0, 0, 0, 0},
};

constexpr std::string_view kCharacters[] = {
    "ALISA",    "ANNA",     "ARMOR KING", "ASUKA",  "AZUCENA", "BOB",      "BRYAN",   "CLAUDIO",    "CLIVE",
    "DEVIL JIN", "DRAGUNOV", "EDDY",      "FAHKUMRAM", "FENG", "HEIHACHI", "HWOARANG", "JACK-8",    "JIN",
    "JUN",      "KAZUYA",   "KING",       "KUMA",   "KUNIMITSU", "LARS",   "LAW",     "LEE",        "LEO",
    "LEROY",    "LIDIA",    "LILI",       "MIARY ZO", "NINA",  "PANDA",    "PAUL",    "RAVEN",      "REINA",
    "SHAHEEN",  "STEVE",    "VICTOR",     "XIAOYU", "YOSHIMITSU", "ZAFINA"};

constexpr std::string_view kNamesDir = "names/";

void sortNames(References& r) {
    std::stable_sort(r.names.begin(), r.names.end(),
                     [](const NameTmpl& a, const NameTmpl& b) { return a.Name < b.Name; });
}

struct BuiltIn {
    References refs;
    base::Status status;
};

BuiltIn loadBuiltIn() {
    BuiltIn out;
    auto files = embeddedAssets();
    for (const RefFile& s : kFiles) {
        const std::string path = std::string("assets/") + s.file;
        auto it = std::find_if(files.begin(), files.end(), [&](const EmbeddedFile& f) { return f.path == path; });
        if (it == files.end()) {
            out.status = base::fail(path + ": missing");
            return out;
        }
        auto t = loadGray(it->data);
        if (!t) {
            out.status = base::fail(path + ": " + t.error().message);
            return out;
        }
        out.refs.*s.member = std::move(*t);
    }
    constexpr std::string_view prefix = "assets/names/";
    for (const EmbeddedFile& f : files) {
        std::string_view path = f.path;
        if (path.substr(0, prefix.size()) != prefix) continue;
        auto t = loadGray(f.data);
        if (!t) {
            out.status = base::fail(std::string(path) + ": " + t.error().message);
            return out;
        }
        const std::string_view file = path.substr(prefix.size());
        out.refs.names.push_back({displayName(file), std::move(*t), std::string(file)});
    }
    sortNames(out.refs);
    return out;
}

const BuiltIn& builtInSet() {
    static const BuiltIn b = loadBuiltIn();
    return b;
}

// The set in use; every set ever installed is kept so that a reader holding an older one stays valid.
struct Installed {
    std::mutex mu;
    std::vector<std::unique_ptr<const References>> sets;
    PackInfo info;
};
Installed& installed() {
    static Installed i;
    return i;
}
std::atomic<const References*> gCurrent{nullptr};

base::Result<Tmpl> readImage(const fs::path& p) {
    auto data = base::readFile(p);
    if (!data) return base::fail(base::ErrorKind::NotFound, "cannot be read");
    return loadGray({reinterpret_cast<const unsigned char*>(data->data()), data->size()});
}

std::string sizeText(std::int64_t w, std::int64_t h) { return std::to_string(w) + "x" + std::to_string(h); }

}  // namespace

std::string displayName(std::string_view file) {
    if (file.size() >= 4 && file.substr(file.size() - 4) == ".png") file.remove_suffix(4);
    if (auto k = file.find('~'); k != std::string_view::npos) file = file.substr(0, k);
    std::string out(file);
    std::replace(out.begin(), out.end(), '_', ' ');
    return out;
}

std::span<const RefFile> refFiles() { return kFiles; }
std::span<const std::string_view> characterNames() { return kCharacters; }

bool isCharacter(std::string_view display) {
    return std::binary_search(std::begin(kCharacters), std::end(kCharacters), display);
}

std::string nameFile(std::string_view display, int k) {
    std::string out(display);
    std::replace(out.begin(), out.end(), ' ', '_');
    if (k > 1) out += "~" + std::to_string(k);
    return out + ".png";
}

base::Status Init() { return builtInSet().status; }

const References& builtIn() {
    const BuiltIn& b = builtInSet();
    if (!b.status) {
        std::fprintf(stderr, "built-in reference image: %s\n", b.status.error().message.c_str());
        std::abort();
    }
    return b.refs;
}

const References& Refs() {
    const References* r = gCurrent.load(std::memory_order_acquire);
    return r ? *r : builtIn();
}

std::vector<std::string> packFiles(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const RefFile& f : kFiles)
        if (fs::is_regular_file(dir / f.file, ec)) out.emplace_back(f.file);
    std::vector<std::string> names;
    for (fs::directory_iterator it(dir / "names", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string file = it->path().filename().string();
        if (file.size() > 4 && file.substr(file.size() - 4) == ".png" && it->is_regular_file(ec))
            names.push_back(std::string(kNamesDir) + file);
    }
    std::sort(names.begin(), names.end());
    out.insert(out.end(), names.begin(), names.end());
    return out;
}

base::Result<LoadedSet> loadPack(const fs::path& dir) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec))
        return base::fail(base::ErrorKind::NotFound, "reference folder " + dir.string() + " does not exist");
    LoadedSet out;
    const BuiltIn& b = builtInSet();
    if (!b.status) return b.status.error();
    out.refs = b.refs;
    out.info.builtIn = false;
    for (const std::string& rel : packFiles(dir)) {
        auto t = readImage(dir / fs::path(rel));
        const bool isName = rel.rfind(kNamesDir, 0) == 0;
        const std::string file = isName ? rel.substr(kNamesDir.size()) : rel;
        const RefFile* slot = nullptr;
        if (!isName) {
            slot = &*std::find_if(std::begin(kFiles), std::end(kFiles), [&](const RefFile& f) { return file == f.file; });
        }
        Refusal no{base::utf8((dir / fs::path(rel)).make_preferred())};
        if (!t) {
            no.detail = t.error().message;
        } else if (slot && (t->w != slot->w || t->h != slot->h)) {
            no.why = Refusal::Why::WrongSize;
            no.wanted = sizeText(slot->w, slot->h);
            no.wantW = int(slot->w), no.wantH = int(slot->h);
        } else if (isName && (t->h != kNameH || t->w < kNameMinW || t->w > kNameMaxW)) {
            no.why = Refusal::Why::WrongSize;
            no.wanted = std::to_string(kNameMinW) + " to " + std::to_string(kNameMaxW) + " wide and " +
                        std::to_string(kNameH) + " high";
            no.wantW = kNameMinW, no.wantWMax = kNameMaxW, no.wantH = kNameH;
        } else if (isName && !isCharacter(displayName(file))) {
            no.why = Refusal::Why::NotACharacter;
        } else {
            no.path.clear();
        }
        if (!no.path.empty()) {
            if (t) no.w = int(t->w), no.h = int(t->h);
            out.refused.push_back(std::move(no));
            continue;
        }
        if (slot) {
            out.refs.*slot->member = std::move(*t);
            ++out.info.images;
            continue;
        }
        ++out.info.names;
        auto same = std::find_if(out.refs.names.begin(), out.refs.names.end(),
                                 [&](const NameTmpl& n) { return n.file == file; });
        if (same != out.refs.names.end()) {
            same->t = std::move(*t);
        } else {
            out.refs.names.push_back({displayName(file), std::move(*t), file});
        }
    }
    sortNames(out.refs);
    if (auto meta = base::readFile(dir / kPackInfoFile)) {
        auto j = nlohmann::json::parse(*meta, nullptr, false);
        if (j.is_object() && j.contains("taught") && j["taught"].is_string()) out.info.taught = j["taught"];
    }
    return out;
}

fs::path packSibling(const fs::path& dir, const char* suffix) {
    fs::path d = dir;
    if (!d.has_filename()) d = d.parent_path();
    return d.parent_path() / (d.filename().string() + suffix);
}

void RecoverPack(const fs::path& dir) {
    const fs::path old = packSibling(dir, ".old");
    std::error_code ec;
    if (!fs::exists(dir, ec) && fs::is_directory(old, ec)) fs::rename(old, dir, ec);
}

void install(References refs, PackInfo info) {
    Installed& in = installed();
    std::lock_guard lock(in.mu);
    in.sets.push_back(std::make_unique<const References>(std::move(refs)));
    in.info = std::move(info);
    gCurrent.store(in.sets.back().get(), std::memory_order_release);
}

PackInfo installedInfo() {
    Installed& in = installed();
    std::lock_guard lock(in.mu);
    return in.info;
}

std::string Refusal::line() const {
    std::string why;
    switch (this->why) {
    case Why::Unreadable: why = detail; break;
    case Why::WrongSize: why = "is " + sizeText(w, h) + ", not " + wanted; break;
    case Why::NotACharacter: why = "is not the name of a character"; break;
    }
    return "reference image " + path + " " + why + "; the built-in one is used";
}

base::Status usePack(const fs::path& dir, const std::function<void(const Refusal&)>& note) {
    RecoverPack(dir);
    auto set = loadPack(dir);
    if (!set) return set.error();
    for (const Refusal& r : set->refused)
        if (note) note(r);
    install(std::move(set->refs), std::move(set->info));
    return {};
}

void useBuiltIn() {
    Installed& in = installed();
    std::lock_guard lock(in.mu);
    in.info = PackInfo{};
    gCurrent.store(nullptr, std::memory_order_release);
}

double refScore(const References& set, const RefFile& f, const std::vector<double>& grey) {
    const double* g = grey.data();
    const Tmpl& t = set.*f.member;
    if (f.place == Place::Fixed) return nccMax(g, kGreyW, f.x0, f.y0, f.x1, f.y1, t);
    NccHit total = nccBest(g, kGreyW, 5, 15, 70, 175, set.total);
    if (f.place == Place::Coin)
        return nccMax(g, kGreyW, total.x + 60, std::max(total.y - 8, 0), total.x + 120,
                      total.y + int(set.total.h) + 8, t);
    return nccMax(g, kGreyW, std::max(total.x - 3, 0), total.y + 14, std::min(total.x + int(t.w) + 3, kGreyW),
                  std::min(total.y + int(t.h) + 22, kGreyH), t);
}

RefTally::RefTally(const References& set) : set_(set) {
    for (const RefFile& f : kFiles) stats_.push_back({f.file});
    for (const NameTmpl& n : set.names) stats_.push_back({std::string(kNamesDir) + n.file});
}

void RefTally::Add(const Frame& frame) {
    ++frames_;
    frame.gray640(grey_);
    std::size_t i = 0;
    auto tally = [&](double score, double threshold) {
        RefStat& s = stats_[i++];
        s.best = std::max(s.best, score);
        if (score > threshold) ++s.passed;
    };
    for (const RefFile& f : kFiles) tally(refScore(set_, f, grey_), f.threshold);
    const std::vector<double> left = frame.whiteRows(kLeftX0, kLeftX1, kStripY0, kStripY0 + kStripRows);
    const std::vector<double> right = frame.whiteRows(kRightX0, kRightX1, kStripY0, kStripY0 + kStripRows);
    for (const NameTmpl& n : set_.names) {
        const double l = nccMax(left.data(), kLeftX1 - kLeftX0, 0, 0, kLeftX1 - kLeftX0, kStripRows, n.t);
        const double r = nccMax(right.data(), kRightX1 - kRightX0, 0, 0, kRightX1 - kRightX0, kStripRows, n.t);
        // The vote score is reached or not; the other thresholds are exceeded.
        tally(std::max(l, r), std::nextafter(kVoteScore, 0.0));
    }
}

}  // namespace pelorin::detect
