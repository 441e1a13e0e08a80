#pragma once

namespace pelorin::core {

inline constexpr const char* kVersion = "1.0.22";
inline constexpr const char* kPageURL = "http://127.0.0.1:47321/";
inline constexpr const char* kListenHost = "127.0.0.1";
inline constexpr int kListenPort = 47321;

}  // namespace pelorin::core
