#pragma once
// The page's teaching requests and answers as JSON.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "core/unread_names.hpp"
#include "detect/teach.hpp"

namespace pelorin::core {

// The data folder's folder of frames that the page may teach from, by id ("<id>.jpg").
inline constexpr const char* kTeachFramesFolder = "frames";

struct TeachRequest {
    std::vector<detect::Shot> shots;
    bool save = false;
};

// Where the frames a request names by id come from: frames the server offers (their bytes), and kept
// name strips (as teaching frames).
struct TeachSources {
    std::function<base::Result<std::string>(std::string_view)> frame;
    std::function<base::Result<StripFrame>(std::string_view)> strip;
};

// {"save": bool, "frames": [{"screen": "hud", "image": Base64 PNG or JPEG | "frame": id,
//   "left": name, "right": name}, ..., {"screen": "names", "strip": id, "name": name}]}.
// Why a teach request was refused, for the page to word in the player's language: a frame or name
// strip it names that is no longer offered, or the teach's own refusal.
struct TeachRefused {
    enum class Gone { None, Frame, Strip };
    Gone gone = Gone::None;
    std::string id;  // the frame or strip
    detect::TeachRefusal teach;
};

// Fails (Refused) with the reason for a body that does not fit; sets refused's gone and id for a
// frame or strip that is not offered.
base::Result<TeachRequest> decodeTeachRequest(std::string_view body, const TeachSources& from,
                                              TeachRefused* refused = nullptr);

// {"ok": every check passed, "saved": bool, "images": [{"file", "from", "own", "other", "otherFrom", "problem",
//   "why": "" | "weak" | "fires" | "misread", "readAs"}]}
nlohmann::ordered_json lessonJSON(const detect::Lesson& lesson, bool saved);

// {"error": message} and, for what the page can word itself, "refused": {"why": "frameGone" |
//   "stripGone" | "notShown" | "nameUnlike" | "nameMissing" | "nameWidth" | "notCharacter", "frame",
//   "screen", "file", "name", "side": "left" | "right", "score", "width", "min", "max"}.
nlohmann::ordered_json refusedJSON(const base::Error& error, const TeachRefused& why);

}  // namespace pelorin::core
