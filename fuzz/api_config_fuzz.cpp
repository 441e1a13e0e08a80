// The body of POST /api/config: decoding never fails badly, and whatever it decoded is written
// by encodeConfig in a form that decodes to the same settings.
#include "core/config.hpp"
#include "scratch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace core = pelorin::core;
    using pelorin::fuzz::check;

    core::Config cfg;  // as the route does: a fresh value
    auto st = core::decodeConfig(pelorin::fuzz::text(data, size), cfg);
    check(st.ok() || !st.error().message.empty(), "failure without a message");

    std::string json = core::encodeConfig(cfg);
    check(json.find_first_of("<>&") == std::string::npos, "<, > or & left unescaped");
    core::Config again;
    check(core::decodeConfig(json, again).ok(), "encodeConfig output does not decode");
    check(again == cfg, "encodeConfig output decodes to other settings");
    return 0;
}
