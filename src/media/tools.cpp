#include "media/tools.hpp"

#include "base/paths.hpp"
#include "base/text.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"

namespace pelorin::media {
namespace {

// Fills a capability cache from one listing run; a failed run leaves it empty, and a run cut short
// by the end of ctx leaves no cache at all (it decides nothing).
void fill(std::optional<std::map<std::string, bool, std::less<>>>& cache, const std::filesystem::path& ffmpeg,
          const std::vector<std::string>& what, std::vector<std::string> (*parse)(std::string_view),
          const base::Context& ctx) {
    std::vector<std::string> args{"-hide_banner"};
    args.insert(args.end(), what.begin(), what.end());
    auto out = Tools::run(ctx, ffmpeg, args, kTestLimit);
    if (!out && ctx.cancelled()) return;
    cache.emplace();
    if (!out) return;
    for (auto& name : parse(*out)) (*cache)[name] = true;
}

}  // namespace

Tools::Tools(const Tools& o) {
    std::lock_guard lock(o.mu);
    FFmpeg = o.FFmpeg;
    FFprobe = o.FFprobe;
    Encoder = o.Encoder;
    filters = o.filters;
    devices = o.devices;
    options = o.options;
}

Tools& Tools::operator=(const Tools& o) {
    if (this == &o) return *this;
    Tools copy(o);
    std::lock_guard lock(mu);
    FFmpeg = std::move(copy.FFmpeg);
    FFprobe = std::move(copy.FFprobe);
    Encoder = std::move(copy.Encoder);
    filters = std::move(copy.filters);
    devices = std::move(copy.devices);
    options = std::move(copy.options);
    return *this;
}

std::vector<std::string> parseFilters(std::string_view output) {
    // "flags name in->out description"; the header and the legend have no "->" in the third field.
    std::vector<std::string> names;
    for (auto line : base::lines(output)) {
        auto f = base::words(line);
        if (f.size() >= 3 && f[2].find("->") != std::string_view::npos) names.emplace_back(f[1]);
    }
    return names;
}

std::vector<std::string> parseInputDevices(std::string_view output) {
    // " D  x11grab  description" or " DE video4linux2,v4l2 description"; the legend's second field is "=".
    std::vector<std::string> names;
    for (auto line : base::lines(output)) {
        if (line.empty() || (line[0] != ' ' && line[0] != '\t')) continue;
        auto f = base::words(line);
        if (f.size() < 2 || f[1] == "=") continue;
        auto flags = f[0];
        if (flags.size() > 2 || flags.find_first_not_of("DE.") != std::string_view::npos) continue;
        if (flags.find('D') == std::string_view::npos) continue;
        for (auto name : base::split(f[1], ',')) {
            if (!name.empty()) names.emplace_back(name);
        }
    }
    return names;
}

std::vector<std::string> parseOptions(std::string_view output) {
    // "-name [arg]  description" at the start of a line; section headers and text start otherwise.
    std::vector<std::string> names;
    for (auto line : base::lines(output)) {
        if (line.size() < 2 || line[0] != '-') continue;
        auto f = base::words(line);
        if (!f.empty()) names.emplace_back(f[0]);
    }
    return names;
}

base::Result<std::string> Tools::run(const base::Context& ctx, const std::filesystem::path& path,
                                     const std::vector<std::string>& args, std::chrono::milliseconds limit) {
    std::vector<std::string> argv{base::utf8(path)};
    argv.insert(argv.end(), args.begin(), args.end());
    auto t = platform::runTool(argv, limit, ctx, {.belowNormalPriority = true});
    if (!t.exited) return base::fail(t.error);
    if (!t.ok()) return base::fail("ffmpeg: " + t.error + " " + t.tail());
    return std::move(t.output.out) + t.output.err;
}

bool Tools::HasFilter(std::string_view name, const base::Context& ctx) const {
    std::lock_guard lock(mu);
    if (!filters) fill(filters, FFmpeg, {"-filters"}, parseFilters, ctx);
    return filters && filters->find(name) != filters->end();
}

bool Tools::HasInputDevice(std::string_view name, const base::Context& ctx) const {
    std::lock_guard lock(mu);
    if (!devices) fill(devices, FFmpeg, {"-devices"}, parseInputDevices, ctx);
    return devices && devices->find(name) != devices->end();
}

bool Tools::HasOption(std::string_view name, const base::Context& ctx) const {
    std::lock_guard lock(mu);
    if (!options) fill(options, FFmpeg, {"-h", "long"}, parseOptions, ctx);
    return options && options->find(name) != options->end();
}

bool Tools::CanCapture(const base::Context& ctx) const {
    return platform::onWindows() ? HasFilter("gfxcapture", ctx) : HasInputDevice("x11grab", ctx);
}

std::string Tools::PickEncoder(const base::Context& ctx) const {
    std::lock_guard lock(mu);
    if (!Encoder.empty()) return Encoder;
    for (std::string_view enc : kEncoders) {
        if (ctx.cancelled()) break;
        auto r = run(ctx, FFmpeg,
                     {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=black:s=320x180:r=30:d=0.5",
                      "-c:v", std::string(enc), "-f", "null", "-"},
                     kTestLimit);
        if (r) {
            Encoder = enc;
            return Encoder;
        }
    }
    // Nothing worked: the CPU encoder. A test cut short by the application's end decides nothing.
    if (ctx.cancelled()) return "libx264";
    Encoder = "libx264";
    return Encoder;
}

std::string Tools::encoder() const {
    std::lock_guard lock(mu);
    return Encoder;
}

}  // namespace pelorin::media
