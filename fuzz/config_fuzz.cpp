// config.json as the program reads it at start: any bytes in the settings folder give valid
// settings, and those settings survive saving and loading again unchanged.
#include "core/config.hpp"
#include "i18n/i18n.hpp"
#include "scratch.hpp"

namespace {

using pelorin::fuzz::check;

const pelorin::fuzz::Scratch& scratch() {
    static const pelorin::fuzz::Scratch s("config");
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace core = pelorin::core;
    auto folder = scratch().emptyFolder("settings");
    scratch().write("settings/config.json", data, size);

    core::Config c = core::LoadConfig(folder, "https://site.example", "client");
    check(pelorin::i18n::Valid(c.Lang), "language not valid");
    check(c.Resolution == 360 || c.Resolution == 720 || c.Resolution == 1080, "resolution not 360, 720 or 1080");
    check(c.Encoder == "auto" || c.Encoder == "gpu" || c.Encoder == "cpu", "encoder not auto, gpu or cpu");
    check(core::sourceFromText(core::sourceText(c.Source)) == c.Source, "source does not survive its text");
    check(c.SiteURL == "https://site.example" && c.ClientID == "client", "site URL or client id changed");
    check(c.normalized() == c, "loaded settings not normalized");

    check(core::SaveConfig(folder, c).ok(), "SaveConfig failed");
    check(core::LoadConfig(folder, "https://site.example", "client") == c, "saved settings load differently");
    return 0;
}
