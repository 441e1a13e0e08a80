/*
 * Turns the settings into JSON and back, makes the program's folders, picks the recording's
 * encoder and compares version numbers. Loading starts from defaults, lays the keys of config.json
 * over them and then normalizes, so a damaged file still yields usable settings. Decoding checks
 * only JSON types; the allowed values are enforced separately by normalized(). The site address
 * and client id come from the caller and are neither read from nor written to the file.
 */
#include "core/config.hpp"

#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/read_file.hpp"
#include "base/text.hpp"
#include "core/clip_files.hpp"
#include "core/json.hpp"
#include "i18n/i18n.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"

namespace pelorin::core {

Config Config::normalized() const {
    Config c = *this;
    if (!i18n::Valid(c.Lang)) c.Lang = i18n::Detect();
    if (c.Resolution != 360 && c.Resolution != 1080) c.Resolution = 720;
    if (c.Encoder != "cpu" && c.Encoder != "gpu") c.Encoder = "auto";
    // A value outside the range becomes the default, not the nearest limit.
    if (c.KeepGB < 1 || c.KeepGB > kKeepGBMost) c.KeepGB = kKeepGBDefault;
    return c;
}

std::string_view sourceText(SourceKind s) { return s == SourceKind::Card ? "card" : "game"; }

// Any text but "card" means the game, so an unknown source is not an error.
SourceKind sourceFromText(std::string_view text) { return text == "card" ? SourceKind::Card : SourceKind::Game; }

base::Result<Dirs> makeDirs(const std::filesystem::path& roaming, const std::optional<std::filesystem::path>& local) {
    // Without a local folder both paths are the same directory under roaming.
    Dirs d{roaming / "Pelorin", (local ? *local : roaming) / "Pelorin"};
    // A folder that already exists is no error, so this can run at each start; the first failure
    // ends it and leaves the folders made so far.
    for (const auto& p : {d.Config, d.Data, clipsFolder(d), d.Data / "rec"}) {
        std::error_code ec;
        std::filesystem::create_directories(p, ec);
        if (ec) return base::fail("mkdir " + p.string() + ": " + ec.message());
    }
    return d;
}

base::Result<Dirs> AppDirs() {
    auto roaming = platform::roamingAppData();
    if (!roaming) return roaming.error();
    return makeDirs(*roaming, platform::localAppData());
}

// Keys that fit are written to cfg even when another key fails, and only the first mismatch is
// reported. A caller that wants all or nothing must pass a copy. Absent and null keys leave their
// field as it was.
base::Status decodeConfig(std::string_view text, Config& cfg) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded()) return base::fail("invalid JSON");
    if (!j.is_object()) return base::fail("the settings must be a JSON object");
    std::optional<base::Error> err;
    auto mismatch = [&](const char* key, const char* want) {
        if (!err) err = base::fail(std::string("\"") + key + "\" must be " + want);
    };
    auto text_ = [&](const char* key, std::string& into) {
        auto it = j.find(key);
        if (it == j.end()) return;
        if (it->is_string()) into = it->get<std::string>();
        else if (!it->is_null()) mismatch(key, "a text");
    };
    text_("lang", cfg.Lang);
    auto whole = [&](const char* key, int& into) {
        auto it = j.find(key);
        if (it == j.end()) return;
        bool fits = false;
        // The library counts unsigned numbers as integers too, so they are tested first: a value
        // above the signed 64-bit range would otherwise turn negative before the range check.
        // 3000000000 does not fit an int and is a mismatch, as is 720.0, which is a float.
        if (it->is_number_unsigned()) {
            fits = it->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<int>::max());
        } else if (it->is_number_integer()) {
            auto v = it->get<std::int64_t>();
            fits = v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max();
        }
        if (fits) into = it->get<int>();
        else if (!it->is_null()) mismatch(key, "a whole number");
    };
    whole("resolution", cfg.Resolution);
    text_("encoder", cfg.Encoder);
    // Seeded with the current source, so that a missing or null key converts back to the same
    // value.
    std::string source(sourceText(cfg.Source));
    text_("source", source);
    cfg.Source = sourceFromText(source);
    text_("cardVideo", cfg.CardVideo);
    text_("cardAudio", cfg.CardAudio);
    if (auto it = j.find("keepLocal"); it != j.end()) {
        if (it->is_boolean()) cfg.KeepLocal = it->get<bool>();
        else if (!it->is_null()) mismatch("keepLocal", "true or false");
    }
    whole("keepGB", cfg.KeepGB);
    if (err) return *err;
    return {};
}

Config LoadConfig(const std::filesystem::path& configFolder, const std::string& siteURL, const std::string& clientID) {
    Config c;
    // Defaults go in before decoding, because decodeConfig touches only the keys it finds.
    c.Lang = i18n::Detect();
    c.Resolution = 720;
    c.SiteURL = siteURL;
    c.ClientID = clientID;
    // A missing, unreadable or broken file changes nothing; a key of the wrong type keeps its default.
    if (auto text = base::readFile(configFolder / "config.json")) (void)decodeConfig(*text, c);
    return c.normalized();
}

std::string encodeConfig(const Config& cfg) {
    nlohmann::ordered_json j;
    j["lang"] = cfg.Lang;
    j["resolution"] = cfg.Resolution;
    j["encoder"] = cfg.Encoder;
    j["source"] = sourceText(cfg.Source);
    j["cardVideo"] = cfg.CardVideo;
    j["cardAudio"] = cfg.CardAudio;
    j["keepLocal"] = cfg.KeepLocal;
    j["keepGB"] = cfg.KeepGB;
    // With the replace handler, invalid UTF-8 in a text such as a device name becomes a
    // replacement character; the default handler would throw.
    return jsonForHTML(j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

base::Status SaveConfig(const std::filesystem::path& configFolder, const Config& cfg) {
    return platform::writeFileAtomic(configFolder / "config.json", encodeConfig(cfg));
}

std::string_view fallbackText(EncoderFallback f) {
    switch (f) {
        case EncoderFallback::NoGpu: return "noGpu";
        case EncoderFallback::GpuFailed: return "gpuFailed";
        case EncoderFallback::None: break;
    }
    return "";
}

// Only an explicit "gpu" reports NoGpu when detection found nothing better than libx264; "auto"
// takes the same CPU encoder without a fallback reason.
std::pair<std::string, EncoderFallback> encoderFor(std::string_view choice, std::string_view detected) {
    using enum EncoderFallback;
    if (choice == "cpu") return {"libx264", None};
    if (choice == "gpu") {
        if (detected.empty() || detected == "libx264") return {"libx264", NoGpu};
        return {std::string(detected), None};
    }
    if (detected.empty()) return {"libx264", None};
    return {std::string(detected), None};
}

namespace {

// A version part's integer value: optional sign and digits; anything else 0; clamped to the range.
std::int64_t versionPart(std::string_view s) {
    if (s.empty()) return 0;
    bool neg = s[0] == '-';
    std::string_view digits = (s[0] == '+' || s[0] == '-') ? s.substr(1) : s;
    if (digits.empty()) return 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return 0;
    }
    std::uint64_t v = 0;
    bool overflow = false;
    for (char c : digits) {
        // Up to this bound v * 10 + 9 still fits 64 bits, so the step below cannot wrap.
        if (v > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) {
            overflow = true;
            break;
        }
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    // The negative range reaches one further than the positive, hence the + 1. Unsigned 0 - v
    // wraps and the cast gives the negative number, which also works for the minimum, where
    // negating a signed value would overflow.
    if (neg) return (overflow || v > static_cast<std::uint64_t>(kMax) + 1) ? kMin : static_cast<std::int64_t>(0 - v);
    return (overflow || v > static_cast<std::uint64_t>(kMax)) ? kMax : static_cast<std::int64_t>(v);
}

}  // namespace

// Parts compare as numbers from the left, so "1.10" is newer than "1.9". Missing parts count as 0:
// "1.2" and "1.2.0" are equal, and neither is newer. A part with other characters is 0 as well,
// which puts "1.3-beta" before "1.3".
bool Newer(std::string_view a, std::string_view b) {
    auto pa = base::split(a, '.'), pb = base::split(b, '.');
    for (std::size_t i = 0; i < pa.size() || i < pb.size(); ++i) {
        std::int64_t x = i < pa.size() ? versionPart(pa[i]) : 0;
        std::int64_t y = i < pb.size() ? versionPart(pb[i]) : 0;
        if (x != y) return x > y;
    }
    return false;
}

}  // namespace pelorin::core
