#pragma once
// The sign-in part of the application state, and what a match clip carries to Drive: its file
// properties and its file name.
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/jobs.hpp"
#include "gdrive/drive.hpp"

namespace pelorin::core {

// Google sign-in (uploads.cpp): the Drive client, made by New from the settings and never
// replaced; it has its own lock, taken after the application's mutex when both are held.
struct SignInState {
    std::shared_ptr<gdrive::Client> drive;
    std::atomic<bool> unreachable{false};  // the last upload found Google out of reach
    std::atomic<bool> toldSignIn{false};   // the player was told that Google asks for a new sign-in
};

// Why an upload waits, for the page: a text key, its arguments and the technical detail.
struct WaitReason {
    std::string key;
    std::vector<std::string> args;
    std::string detail;
};
// The reason for a failed upload: sign-in needed, Google out of reach (tried again at nextTry, a
// time of day), the Drive full, or refused (the detail is then in the words).
WaitReason uploadWaitReason(const base::Error& e, bool signInNeeded, const std::string& nextTry);

// A property's key and value together stay within this many bytes (Drive's limit).
inline constexpr std::size_t kPropertyBytes = 120;
// The longest wait before a failed upload is offered again.
inline constexpr std::chrono::minutes kMaxUploadWait{10};
// At most this many round starts go into "rs".
inline constexpr std::size_t kRoundStartsKept = 9;

struct DriveMeta {
    gdrive::Properties props;  // sent as appProperties and, copied, as properties
    std::string name;          // "2026-01-02 15.04 vs KAZUYA (WIN 3-1).mp4"
};

// The clip's properties (every value within the byte limit) and its file name; the start time in
// the name is local, the one in "at" UTC.
DriveMeta driveProps(const Job& job);

// The thumbnail's file name beside the clip's: ".mp4" becomes ".jpg".
std::string thumbName(std::string_view clipName);

}  // namespace pelorin::core
