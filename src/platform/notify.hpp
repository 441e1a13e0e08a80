#pragma once
// The program's presence on the desktop: desktop notifications, and on Windows the notification-area
// icon with its menu. Windows: Shell_NotifyIcon on a hidden window of its own thread, notifications
// as the icon's balloons (toasts on Windows 10 and 11). Linux: libnotify on the session bus, no icon.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace pelorin::platform {

struct DesktopPresence {
    std::vector<std::uint8_t> iconPng;  // the program's icon as PNG; empty: the system's program icon
    std::string openLabel, quitLabel;   // the icon menu's two items (Windows)
    // Windows only; called on the icon's own thread, so they must not destroy the Notifier.
    // onOpen: the menu's first item, a click on the icon or on a notification. onQuit: the menu's
    // second item, or the system asking the program to close (taskkill without /f).
    std::function<void()> onOpen, onQuit;
};

// Lives as long as the icon (Windows) or the notification session (Linux). One at a time per process.
class Notifier {
public:
    // Windows: fails when the icon's window or thread cannot be made. A missing notification area
    // is no failure: the icon appears when the taskbar does. Linux: fails when libnotify does not
    // start; a missing notification service shows only in notify().
    static base::Result<std::unique_ptr<Notifier>> start(DesktopPresence presence);
    ~Notifier();
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    // Shows a notification (UTF-8). Fails, within a few seconds at most, when nothing shows it: no
    // notification area or no notification service. Any thread.
    base::Status notify(const std::string& title, const std::string& body);
    // The icon menu's items from now on (Windows; nothing on Linux). Any thread.
    void setLabels(std::string openLabel, std::string quitLabel);

    struct Impl;

private:
    explicit Notifier(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace pelorin::platform
