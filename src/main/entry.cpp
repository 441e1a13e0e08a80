#include "main/entry.hpp"

#include <httplib.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "core/app.hpp"
#include "core/config.hpp"
#include "core/version.hpp"
#include "i18n/i18n.hpp"
#include "platform/files.hpp"
#include "platform/interrupt.hpp"
#include "platform/log.hpp"
#include "platform/notify.hpp"
#include "platform/process.hpp"
#include "platform/thread_name.hpp"

#ifndef PL_BUILTIN_SITE_URL
#define PL_BUILTIN_SITE_URL ""
#endif
#ifndef PL_BUILTIN_CLIENT_ID
#define PL_BUILTIN_CLIENT_ID ""
#endif

namespace pelorin::main {
namespace {

constexpr std::size_t kTrailerWindow = 4096;
constexpr std::string_view kStart = "#PLCONFIG#";
constexpr std::string_view kEnd = "#END#";
// Each hand-over request, from connecting to the last byte of the answer.
constexpr std::chrono::milliseconds kRequestTime{3000};

// A JSON object's string member, or "" when the text does not decode as such an object.
std::optional<std::string> stringMember(const std::string& text, const char* key) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Runs one request of cli within limit in all: at the deadline a watcher stops the client, which
// ends whatever step the request is in (connecting, writing or reading).
template <class Request>
auto withinTime(httplib::Client& cli, std::chrono::milliseconds limit, Request&& request) {
    std::jthread watcher([&cli, limit](std::stop_token done) {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        cv.wait_for(lock, done, limit, [] { return false; });
        // A stop that comes before the request has its socket does nothing: repeat until it ends.
        while (!done.stop_requested()) {
            cli.stop();
            cv.wait_for(lock, done, std::chrono::milliseconds(20), [] { return false; });
        }
    });
    return request();
}

}  // namespace

bool hasArg(const std::vector<std::string>& args, std::string_view name) {
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == name) return true;
    }
    return false;
}

base::Result<core::Listener> Listen() { return core::listenOn(core::kListenHost, core::kListenPort); }

bool replaceRunning(const std::string& baseURL, bool force) {
    std::string origin = baseURL;
    if (!origin.empty() && origin.back() == '/') origin.pop_back();
    httplib::Client cli(origin);
    cli.set_connection_timeout(kRequestTime);
    cli.set_read_timeout(kRequestTime);
    cli.set_write_timeout(kRequestTime);
    auto res = withinTime(cli, kRequestTime, [&] { return cli.Get("/api/state"); });
    if (!res) return false;
    auto version = stringMember(res->body, "version");
    if (!version || version->empty()) return false;
    if (!force && !core::Newer(core::kVersion, *version)) return false;
    httplib::Headers headers = {{"X-PL", "1"}};
    auto quit = withinTime(cli, kRequestTime, [&] { return cli.Post("/api/quit", headers, "{}", "application/json"); });
    return static_cast<bool>(quit);
}

std::string trailerSite(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    if (!in) return "";
    auto size = static_cast<std::size_t>(in.tellg());
    std::size_t n = std::min(size, kTrailerWindow);
    std::string tail(n, '\0');
    in.seekg(static_cast<std::streamoff>(size - n));
    if (!in.read(tail.data(), static_cast<std::streamsize>(n))) return "";
    auto s = tail.rfind(kStart);
    auto e = tail.rfind(kEnd);
    if (s == std::string::npos || e == std::string::npos || e < s + kStart.size()) return "";
    auto site = stringMember(tail.substr(s + kStart.size(), e - s - kStart.size()), "site");
    if (!site) return "";
    if (startsWith(*site, "https://") || startsWith(*site, "http://127.0.0.1")) return *site;
    return "";
}

std::string embeddedSite() {
    auto exe = platform::executablePath();
    return exe ? trailerSite(*exe) : "";
}

void openBrowser(const std::string& url) { platform::openUrl(url); }

constexpr const char* kUsage =
    "Usage: pelorin [--replace]\n"
    "Records your online TEKKEN 8 matches, cuts each into its own clip and uploads it to Google Drive.\n"
    "It is used through the page at %s, which it opens in the browser.\n"
    "\n"
    "  --replace   take over from a running copy of any version, and open no browser tab\n"
    "  --help      show this text and exit\n"
    "  --version   show the version and exit\n";

int run(const std::vector<std::string>& args) {
    if (hasArg(args, "--help")) {
        std::printf(kUsage, core::kPageURL);
        return 0;
    }
    if (hasArg(args, "--version")) {
        std::printf("Pelorin %s\n", core::kVersion);
        return 0;
    }
    bool replace = hasArg(args, "--replace");

    auto listener = Listen();
    if (!listener) {
        if (replaceRunning(core::kPageURL, replace)) {
            for (int i = 0; i < 80 && !listener; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
                listener = Listen();
            }
        }
        if (!listener) {
            openBrowser(core::kPageURL);
            return 0;
        }
    }

    auto dirs = core::AppDirs();
    if (!dirs) {
        platform::stdlog(dirs.error().message);
        return 1;
    }
    (void)platform::openLogFile(dirs->Config / "log.txt");

    base::Context ctx;
    platform::onInterrupt([ctx] { ctx.cancel(); });

    std::string site = PL_BUILTIN_SITE_URL;
    if (site.empty()) site = embeddedSite();

    // The application lives as long as the process and is never destroyed: the way out waits for
    // none of its loops (a child run they wait for is killed by the context's end).
    auto& app = *new std::shared_ptr<core::App>(core::App::New(ctx, *dirs, site, PL_BUILTIN_CLIENT_ID));
    // The notification-area icon (Windows) and the desktop's notifications: open the page, quit.
    const auto icon = core::iconFile();
    auto notifier = platform::Notifier::start({{icon.begin(), icon.end()},
                                               i18n::T("tray.open"),
                                               i18n::T("tray.quit"),
                                               [] { openBrowser(core::kPageURL); },
                                               [ctx] { ctx.cancel(); }});
    // Shared with the calls under way, so that the icon goes only after the last of them.
    std::shared_ptr<platform::Notifier> desktop;
    if (notifier) {
        desktop = std::move(*notifier);
        app->SetDesktop({[desktop](const std::string& title, const std::string& text) { return desktop->notify(title, text); },
                         [desktop] { desktop->setLabels(i18n::T("tray.open"), i18n::T("tray.quit")); }});
    } else {
        app->logf("%s", i18n::T("log.noNotifications", notifier.error()));
    }
    std::thread([a = app.get()] {
        platform::nameThisThread("app");
        a->Run();
    }).detach();

    const char* noBrowser = std::getenv("PL_NO_BROWSER");
    if ((!noBrowser || !*noBrowser) && !replace) openBrowser(core::kPageURL);

    platform::stdlog(std::string("Pelorin ") + core::kVersion + ": " + core::kPageURL);

    auto err = app->Serve(ctx, std::move(*listener), [ctx] { ctx.cancel(); });
    if (!err && !ctx.cancelled()) platform::stdlog(err.error().message);
    app->SetDesktop({});
    return 0;
}

}  // namespace pelorin::main
