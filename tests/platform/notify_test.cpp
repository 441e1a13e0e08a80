// Desktop notifications. Linux: a bus of the test's own with a notification service of its own,
// which records the calls libnotify makes. Windows (wine): the notification-area icon and its
// balloons.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/notify.hpp"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include <map>
#else
#include <gio/gio.h>

#include <cstdlib>
#include <stop_token>

#include "platform/process.hpp"
#include "support/temp_dir.hpp"
#endif

namespace pelorin::test {
std::span<const unsigned char> notifyIconPng();  // the program's icon, embedded by the build
}

using namespace pelorin;
using namespace std::chrono_literals;

namespace {

platform::DesktopPresence presence() {
    platform::DesktopPresence p;
    auto png = test::notifyIconPng();
    p.iconPng.assign(png.begin(), png.end());
    p.openLabel = "Open the page";
    p.quitLabel = "Quit";
    return p;
}

}  // namespace

#ifndef _WIN32
namespace {

// Sets DBUS_SESSION_BUS_ADDRESS while it lives.
class SessionBusAddress {
public:
    explicit SessionBusAddress(const std::string& address) {
        if (const char* v = std::getenv("DBUS_SESSION_BUS_ADDRESS")) before_ = v;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    }
    ~SessionBusAddress() {
        if (before_) ::setenv("DBUS_SESSION_BUS_ADDRESS", before_->c_str(), 1);
        else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }

private:
    std::optional<std::string> before_;
};

// dbus-daemon on a socket in a folder of its own, with no services to start on demand.
class PrivateBus {
public:
    PrivateBus() {
        const auto conf = dir_ / "bus.conf";
        test::writeFile(conf,
                        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                        "<busconfig><type>session</type><listen>unix:dir=" +
                            dir_.path().string() +
                            "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                            "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/><allow own=\"*\"/>"
                            "</policy></busconfig>\n");
        platform::SpawnOptions o;
        o.pipeStdout = true;
        auto p = platform::Process::start(
            {"dbus-daemon", "--config-file=" + conf.string(), "--nofork", "--print-address=1"}, o);
        if (!p) {
            error_ = p.error().message;
            return;
        }
        proc_.emplace(std::move(*p));
        // The address, written once the bus listens; the daemon is killed when it takes too long.
        std::mutex mu;
        std::condition_variable_any cv;
        std::jthread guard([&](std::stop_token st) {
            std::unique_lock lock(mu);
            if (!cv.wait_for(lock, st, 10s, [] { return false; }) && !st.stop_requested()) proc_->kill();
        });
        char c = 0;
        while (proc_->readStdout(&c, 1) == 1 && c != '\n') address_ += c;
        if (address_.empty()) error_ = "dbus-daemon did not start";
    }

    const std::string& address() const { return address_; }
    const std::string& error() const { return error_; }

private:
    test::TempDir dir_;
    std::optional<platform::Process> proc_;  // killed with the object
    std::string address_, error_;
};

struct Received {
    std::string app, summary, body;
    std::vector<std::string> hints;
};

// org.freedesktop.Notifications on the bus at address, on a thread of its own: answers what libnotify
// asks first, and keeps each notification.
class FakeNotificationService {
public:
    explicit FakeNotificationService(const std::string& address) {
        std::promise<std::string> ready;
        auto started = ready.get_future();
        thread_ = std::jthread([this, address, r = std::move(ready)]() mutable { run(address, std::move(r)); });
        error_ = started.get();
    }
    ~FakeNotificationService() {
        stop_ = true;
        g_main_context_wakeup(context_);
        thread_.join();
        g_main_context_unref(context_);
    }

    const std::string& error() const { return error_; }

    std::vector<Received> waitFor(std::size_t count) {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, 10s, [&] { return received_.size() >= count; });
        return received_;
    }

private:
    static constexpr const char* kInterface =
        "<node><interface name='org.freedesktop.Notifications'>"
        "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
        "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
        "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
        "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
        "<arg type='u' direction='out'/></method>"
        "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
        "</interface></node>";

    static void call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                     GVariant* args, GDBusMethodInvocation* call, gpointer self) {
        auto* s = static_cast<FakeNotificationService*>(self);
        const std::string m = method;
        if (m == "GetServerInformation") {
            g_dbus_method_invocation_return_value(call, g_variant_new("(ssss)", "fake", "Pelorin tests", "1", "1.2"));
        } else if (m == "GetCapabilities") {
            const gchar* caps[] = {"body", "body-markup", nullptr};
            g_dbus_method_invocation_return_value(call, g_variant_new("(^as)", caps));
        } else if (m == "Notify") {
            const gchar *app = nullptr, *summary = nullptr, *body = nullptr;
            GVariant* hints = nullptr;
            g_variant_get(args, "(&su&s&s&sas@a{sv}i)", &app, nullptr, nullptr, &summary, &body, nullptr, &hints,
                          nullptr);
            Received r{app, summary, body, {}};
            GVariantIter it;
            g_variant_iter_init(&it, hints);
            const gchar* key = nullptr;
            while (g_variant_iter_next(&it, "{&sv}", &key, nullptr)) r.hints.push_back(key);
            g_variant_unref(hints);
            {
                std::lock_guard lock(s->mu_);
                s->received_.push_back(std::move(r));
            }
            s->cv_.notify_all();
            g_dbus_method_invocation_return_value(call, g_variant_new("(u)", 7u));
        } else {
            g_dbus_method_invocation_return_value(call, nullptr);
        }
    }

    void run(const std::string& address, std::promise<std::string> ready) {
        g_main_context_push_thread_default(context_);
        GError* e = nullptr;
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &e);
        GDBusNodeInfo* node = bus ? g_dbus_node_info_new_for_xml(kInterface, &e) : nullptr;
        static const GDBusInterfaceVTable vtable{&FakeNotificationService::call, nullptr, nullptr, {}};
        guint object = node ? g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications",
                                                                node->interfaces[0], &vtable, this, nullptr, &e)
                            : 0;
        GVariant* owned =
            object ? g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", "RequestName",
                                                 g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
                                                 G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e)
                   : nullptr;
        std::string error = e ? e->message : "";
        if (owned) {
            guint32 reply = 0;
            g_variant_get(owned, "(u)", &reply);
            if (reply != 1) error = "the service name is taken";
            g_variant_unref(owned);
        }
        if (e) g_error_free(e);
        ready.set_value(error);
        if (error.empty())
            while (!stop_) g_main_context_iteration(context_, TRUE);
        if (object) g_dbus_connection_unregister_object(bus, object);
        if (node) g_dbus_node_info_unref(node);
        if (bus) {
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_context_pop_thread_default(context_);
    }

    GMainContext* context_ = g_main_context_new();
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Received> received_;
    std::string error_;
    std::jthread thread_;
};

// notify() with the time it took.
std::pair<base::Status, std::chrono::steady_clock::duration> timedNotify(platform::Notifier& n) {
    const auto t0 = std::chrono::steady_clock::now();
    auto s = n.notify("Match saved", "Round 3 & the <final>");
    return {std::move(s), std::chrono::steady_clock::now() - t0};
}

}  // namespace

TEST(Notifier, TheNotificationReachesTheService) {
    PrivateBus bus;
    ASSERT_TRUE(bus.error().empty()) << bus.error();
    SessionBusAddress env(bus.address());
    FakeNotificationService service(bus.address());
    ASSERT_TRUE(service.error().empty()) << service.error();

    auto n = platform::Notifier::start(presence());
    ASSERT_TRUE(n.ok()) << n.error().message;
    auto [shown, took] = timedNotify(**n);
    ASSERT_TRUE(shown.ok()) << shown.error().message;
    EXPECT_LT(took, 5s);
    auto got = service.waitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].app, "Pelorin");
    EXPECT_EQ(got[0].summary, "Match saved");
    EXPECT_EQ(got[0].body, "Round 3 &amp; the &lt;final&gt;") << "the service reads markup";
    std::string hints;
    for (const auto& h : got[0].hints) hints += h + " ";
    EXPECT_NE(hints.find("image-data "), std::string::npos) << hints;
    EXPECT_NE(hints.find("desktop-entry "), std::string::npos) << hints;
    (*n)->setLabels("x", "y");  // nothing on Linux
    n->reset();
}

TEST(Notifier, WithoutABusItFailsAtOnce) {
    test::TempDir dir;
    SessionBusAddress env("unix:path=" + (dir / "no-bus").string());
    auto n = platform::Notifier::start(presence());
    ASSERT_TRUE(n.ok()) << n.error().message;
    auto [shown, took] = timedNotify(**n);
    EXPECT_FALSE(shown.ok());
    EXPECT_LT(took, 5s);
}

TEST(Notifier, WithoutANotificationServiceItFailsAtOnce) {
    PrivateBus bus;
    ASSERT_TRUE(bus.error().empty()) << bus.error();
    SessionBusAddress env(bus.address());
    auto n = platform::Notifier::start(presence());
    ASSERT_TRUE(n.ok()) << n.error().message;
    auto [shown, took] = timedNotify(**n);
    ASSERT_FALSE(shown.ok());
    EXPECT_EQ(shown.error().kind, base::ErrorKind::NotFound) << shown.error().message;
    EXPECT_LT(took, 5s);
}

#else
namespace {

// A notification area for wine without a display, which has none: a "Shell_TrayWnd" window that
// takes what Shell_NotifyIconW sends it (wine passes NIM_ADD, NIM_MODIFY, ... as the dwData of a
// WM_COPYDATA), on a thread of its own.
class FakeTray {
public:
    FakeTray() {
        std::promise<HWND> ready;
        auto made = ready.get_future();
        thread_ = std::jthread([this, r = std::move(ready)]() mutable { run(std::move(r)); });
        hwnd_ = made.get();
    }
    ~FakeTray() {
        if (hwnd_) PostMessageW(hwnd_, WM_CLOSE, 0, 0);
    }

    bool ok() const { return hwnd_ != nullptr; }
    int count(DWORD message) const {
        std::lock_guard lock(mu_);
        auto it = counts_.find(message);
        return it == counts_.end() ? 0 : it->second;
    }

private:
    static LRESULT CALLBACK proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
        if (msg == WM_COPYDATA) {
            auto* self = reinterpret_cast<FakeTray*>(GetWindowLongPtrW(h, GWLP_USERDATA));
            std::lock_guard lock(self->mu_);
            ++self->counts_[reinterpret_cast<COPYDATASTRUCT*>(l)->dwData];
            return TRUE;
        }
        if (msg == WM_DESTROY) PostQuitMessage(0);
        return DefWindowProcW(h, msg, w, l);
    }

    void run(std::promise<HWND> ready) {
        WNDCLASSW wc{};
        wc.lpfnWndProc = &FakeTray::proc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"Shell_TrayWnd";
        RegisterClassW(&wc);
        HWND h = CreateWindowExW(0, L"Shell_TrayWnd", nullptr, WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, wc.hInstance,
                                 nullptr);
        if (h) SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        ready.set_value(h);
        MSG m;
        while (h && GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
    }

    mutable std::mutex mu_;
    std::map<ULONG_PTR, int> counts_;
    HWND hwnd_ = nullptr;
    std::jthread thread_;
};

}  // namespace

TEST(Notifier, TheIconShowsNotificationsAndAnswersItsWindow) {
    std::atomic<int> opened{0}, quit{0};
    auto p = presence();
    p.onOpen = [&] { ++opened; };
    p.onQuit = [&] { ++quit; };
    const bool realTray = FindWindowW(L"Shell_TrayWnd", nullptr) != nullptr;
    auto n = platform::Notifier::start(std::move(p));
    ASSERT_TRUE(n.ok()) << n.error().message;
    HWND w = FindWindowW(L"PelorinNotifyIcon", nullptr);
    ASSERT_NE(w, nullptr);
    const UINT taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");

    std::optional<FakeTray> tray;
    if (!realTray) {
        // Nothing shows while there is no notification area; the icon comes when one announces itself.
        auto none = (*n)->notify("Match saved", "Round 3");
        ASSERT_FALSE(none.ok());
        EXPECT_EQ(none.error().kind, base::ErrorKind::NotFound);
        tray.emplace();
        ASSERT_TRUE(tray->ok());
        SendMessageW(w, taskbarCreated, 0, 0);
        EXPECT_GE(tray->count(NIM_ADD), 1);
    }
    auto shown = (*n)->notify("Match saved", "Round 3 — Jin & Kazuya ✓");
    EXPECT_TRUE(shown.ok()) << shown.error().message;
    if (tray) {
        EXPECT_GE(tray->count(NIM_MODIFY), 1);
    }
    (*n)->setLabels("Seite öffnen", "Beenden");

    // A click on the balloon opens the page; a request to close the program quits it.
    SendMessageW(w, WM_APP + 1, 0, NIN_BALLOONUSERCLICK);
    SendMessageW(w, WM_CLOSE, 0, 0);
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(quit, 1);
    // A restarted taskbar gets the icon again.
    SendMessageW(w, taskbarCreated, 0, 0);
    shown = (*n)->notify("Upload done", "");
    EXPECT_TRUE(shown.ok()) << shown.error().message;

    n->reset();
    EXPECT_FALSE(IsWindow(w));
    if (tray) {
        EXPECT_EQ(tray->count(NIM_DELETE), 1);
    }
}
#endif
