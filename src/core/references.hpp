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
// Fails (Refused) with the reason for a body that does not fit.
base::Result<TeachRequest> decodeTeachRequest(std::string_view body, const TeachSources& from);

// {"ok": every check passed, "saved": bool, "images": [{"file", "from", "own", "other", "otherFrom", "problem",
//   "why": "" | "weak" | "fires" | "misread", "readAs"}]}
nlohmann::ordered_json lessonJSON(const detect::Lesson& lesson, bool saved);

}  // namespace pelorin::core
