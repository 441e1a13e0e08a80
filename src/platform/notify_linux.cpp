// Notifications on Linux: libnotify, which calls org.freedesktop.Notifications on the session bus.
// There is no icon here; the menu's labels and callbacks go unused.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <libnotify/notify.h>

#include <mutex>

#include "platform/notify.hpp"

namespace pelorin::platform {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
// The time the service has to answer before a notification is given up.
constexpr int kAnswerMs = 3000;

struct ObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
struct VariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
struct GFree {
    void operator()(gpointer p) const { g_free(p); }
};
using GChars = std::unique_ptr<char, GFree>;

// libnotify's state is the process's: one session for every Notifier, and one main context in which
// the signal subscriptions of its bus proxy queue their events. That context is thread-default
// while libnotify runs and drained afterwards, so nothing piles up in the global default context
// that no one here runs.
std::mutex gMutex;
int gUsers = 0;
GMainContext* gContext = nullptr;

class ContextScope {
public:
    explicit ContextScope(GMainContext* c) : c_(c) { g_main_context_push_thread_default(c_); }
    ~ContextScope() {
        while (g_main_context_iteration(c_, FALSE)) {
        }
        g_main_context_pop_thread_default(c_);
    }
    ContextScope(const ContextScope&) = delete;
    ContextScope& operator=(const ContextScope&) = delete;

private:
    GMainContext* c_;
};

std::string messageOf(GError* e) {
    if (!e) return "unknown error";
    if (g_dbus_error_is_remote_error(e)) g_dbus_error_strip_remote_error(e);
    return e->message;
}

base::ErrorKind kindOf(GError* e) {
    return e && g_error_matches(e, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ? base::ErrorKind::TimedOut
                                                                     : base::ErrorKind::NotFound;
}

// D-Bus carries valid UTF-8 only.
GChars validUtf8(const std::string& s) { return GChars(g_utf8_make_valid(s.data(), static_cast<gssize>(s.size()))); }

bool hasCapability(GVariant* reply, const char* cap) {
    GVariant* list = g_variant_get_child_value(reply, 0);
    gsize n = 0;
    const gchar** caps = g_variant_get_strv(list, &n);
    bool found = false;
    for (gsize i = 0; i < n && !found; ++i) found = g_strcmp0(caps[i], cap) == 0;
    g_free(caps);
    g_variant_unref(list);
    return found;
}

}  // namespace

struct Notifier::Impl {
    std::unique_ptr<GdkPixbuf, ObjectUnref> image;  // shown with each notification when set
};

Notifier::Notifier(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<std::unique_ptr<Notifier>> Notifier::start(DesktopPresence presence) {
    auto impl = std::make_unique<Impl>();
    if (!presence.iconPng.empty()) {
        std::unique_ptr<GdkPixbufLoader, ObjectUnref> loader(gdk_pixbuf_loader_new());
        bool ok = gdk_pixbuf_loader_write(loader.get(), presence.iconPng.data(), presence.iconPng.size(), nullptr);
        // Closed in any case, which a loader needs before it goes.
        ok = gdk_pixbuf_loader_close(loader.get(), nullptr) && ok;
        GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
        if (pixbuf) impl->image.reset(GDK_PIXBUF(g_object_ref(pixbuf)));
    }
    std::lock_guard lock(gMutex);
    if (gUsers == 0) {
        if (!notify_init("Pelorin")) return base::fail("libnotify did not start");
        gContext = g_main_context_new();
    }
    ++gUsers;
    return std::unique_ptr<Notifier>(new Notifier(std::move(impl)));
}

Notifier::~Notifier() {
    std::lock_guard lock(gMutex);
    if (--gUsers > 0) return;
    {
        ContextScope scope(gContext);
        notify_uninit();
    }
    g_main_context_unref(gContext);
    gContext = nullptr;
}

base::Status Notifier::notify(const std::string& title, const std::string& body) {
    std::lock_guard lock(gMutex);
    ContextScope scope(gContext);
    GError* raw = nullptr;
    std::unique_ptr<GDBusConnection, ObjectUnref> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    std::unique_ptr<GError, ErrorFree> err(raw);
    if (!bus) return base::fail(base::ErrorKind::NotFound, "no session bus: " + messageOf(err.get()));
    // libnotify shares this connection; losing the bus must not end the program.
    g_dbus_connection_set_exit_on_close(bus.get(), FALSE);

    // Asked here first with a short limit: libnotify waits up to 25 s for a service that does not
    // answer. The answer also says whether the body is read as markup.
    std::unique_ptr<GVariant, VariantUnref> caps(
        g_dbus_connection_call_sync(bus.get(), kService, kPath, kService, "GetCapabilities", nullptr,
                                    G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kAnswerMs, nullptr, &raw));
    err.reset(raw);
    if (!caps) return base::fail(kindOf(err.get()), "no notification service: " + messageOf(err.get()));

    // libnotify names the image's hint by the service's version, which it learns here.
    if (!notify_get_server_info(nullptr, nullptr, nullptr, nullptr))
        return base::fail(base::ErrorKind::NotFound, "the notification service did not say what it is");

    GChars summary = validUtf8(title), text = validUtf8(body);
    if (hasCapability(caps.get(), "body-markup")) text.reset(g_markup_escape_text(text.get(), -1));
    std::unique_ptr<NotifyNotification, ObjectUnref> n(notify_notification_new(summary.get(), text.get(), nullptr));
    if (impl_->image) notify_notification_set_image_from_pixbuf(n.get(), impl_->image.get());
    notify_notification_set_hint(n.get(), "desktop-entry", g_variant_new_string("pelorin"));
    raw = nullptr;
    const bool shown = notify_notification_show(n.get(), &raw);
    err.reset(raw);
    if (!shown) return base::fail(kindOf(err.get()), "the notification was not shown: " + messageOf(err.get()));
    return {};
}

void Notifier::setLabels(std::string, std::string) {}

}  // namespace pelorin::platform
