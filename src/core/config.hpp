#pragma once
// Folders, settings (config.json), the encoder rule and version comparison.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"

namespace pelorin::core {

struct Dirs {
    std::filesystem::path Config;  // settings, sign-in, jobs, log
    std::filesystem::path Data;    // clips, rec, downloaded tools, debug
};

// What is recorded: the game's window or a capture card.
enum class SourceKind { Game, Card };
// As config.json and the state document write it: "game", "card".
std::string_view sourceText(SourceKind s);
// "card" is a card; anything else the game.
SourceKind sourceFromText(std::string_view text);

// The limit on kept match videos: its default and its range.
inline constexpr int kKeepGBDefault = 20;
inline constexpr int kKeepGBMost = 100000;

struct Config {
    std::string Lang;
    int Resolution = 0;
    std::string Encoder;
    SourceKind Source = SourceKind::Game;
    std::string CardVideo;
    std::string CardAudio;
    bool KeepLocal = false;
    std::string SiteURL;   // never stored
    std::string ClientID;  // never stored
    int KeepGB = kKeepGBDefault;  // the most match videos kept on this PC, in GB (1024³ bytes)

    Config normalized() const;
    bool operator==(const Config&) const = default;
};

// Finds and creates the folders.
base::Result<Dirs> AppDirs();
// The folders under the given roaming and (when known) local application-data folders, created.
base::Result<Dirs> makeDirs(const std::filesystem::path& roaming, const std::optional<std::filesystem::path>& local);

Config LoadConfig(const std::filesystem::path& configFolder, const std::string& siteURL, const std::string& clientID);
base::Status SaveConfig(const std::filesystem::path& configFolder, const Config& cfg);

// Applies the keys of a JSON object to cfg: keys present replace, unknown keys are ignored.
// Fails when the text is not a JSON object or a key has the wrong type (the other keys still apply).
base::Status decodeConfig(std::string_view json, Config& cfg);
// config.json's exact text: its keys in order (the seven first ones, then "keepGB"), two-space
// indent, <, > and & escaped, no final line feed.
std::string encodeConfig(const Config& cfg);

// Why the encoder in use is not what the choice asks for.
enum class EncoderFallback {
    None,
    NoGpu,      // a GPU encoder was chosen and the tools found none
    GpuFailed,  // sessions kept failing with the GPU encoder
};
// The reason as the state document writes it: "", "noGpu", "gpuFailed".
std::string_view fallbackText(EncoderFallback f);

// The encoder a choice leads to, given the encoder the tools found working, and the fallback reason.
std::pair<std::string, EncoderFallback> encoderFor(std::string_view choice, std::string_view detected);

// Whether version text a is newer than b (dotted numeric parts).
bool Newer(std::string_view a, std::string_view b);

}  // namespace pelorin::core
