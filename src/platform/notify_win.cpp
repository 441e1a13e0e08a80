// The notification-area icon on Windows. A hidden window on a thread of its own owns the icon
// (Shell_NotifyIconW) and shows its menu; notifications are the icon's balloons, which Windows 10
// and 11 show as toasts.
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "platform/notify.hpp"
#include "platform/win_util.hpp"

namespace pelorin::platform {
namespace {

constexpr UINT kIconId = 1;
constexpr UINT kIconMessage = WM_APP + 1;  // the icon's mouse and keyboard events
constexpr UINT kIconLost = WM_APP + 2;     // a change of the icon failed: add it again
constexpr UINT kClose = WM_APP + 3;        // the Notifier goes: remove the icon, end the thread
constexpr UINT_PTR kRetryTimer = 1;        // adds the icon until the notification area takes it
constexpr UINT kRetryMs = 2000;
constexpr UINT kOpenItem = 1, kQuitItem = 2;
constexpr const wchar_t* kClassName = L"PelorinNotifyIcon";

// s into a fixed field, cut to fit without splitting a surrogate pair.
template <std::size_t N>
void copyField(wchar_t (&field)[N], const std::wstring& s) {
    std::size_t n = std::min(s.size(), N - 1);
    if (n < s.size() && n > 0 && IS_HIGH_SURROGATE(s[n - 1])) --n;
    s.copy(field, n);
    field[n] = L'\0';
}

// A menu label: '&' would mark the next letter as the item's key.
std::wstring menuText(const std::string& label) {
    std::wstring out;
    for (wchar_t c : win::wide(label)) {
        if (c == L'&') out += L'&';
        out += c;
    }
    return out;
}

}  // namespace

struct Notifier::Impl {
    DesktopPresence presence;
    std::mutex labelsMu;  // guards presence.openLabel and presence.quitLabel
    HICON icon = nullptr;
    bool ownIcon = false;
    HWND hwnd = nullptr;  // set before start() returns
    UINT taskbarCreated = 0;
    std::atomic<bool> added{false};  // the icon is in the notification area
    bool version4 = false;           // the shell sends NOTIFYICON_VERSION_4 events
    ULONGLONG lastOpen = 0;
    std::jthread thread;

    ~Impl() {
        if (ownIcon) DestroyIcon(icon);
    }

    NOTIFYICONDATAW data(UINT flags) const {
        NOTIFYICONDATAW d{};
        d.cbSize = sizeof(d);
        d.hWnd = hwnd;
        d.uID = kIconId;
        d.uFlags = flags;
        return d;
    }

    bool addIcon() {
        NOTIFYICONDATAW d = data(NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP);
        d.uCallbackMessage = kIconMessage;
        d.hIcon = icon;
        copyField(d.szTip, L"Pelorin");
        // An icon still there from before (a restarted taskbar may keep it) is taken over.
        if (!Shell_NotifyIconW(NIM_ADD, &d) && !Shell_NotifyIconW(NIM_MODIFY, &d)) return false;
        d.uVersion = NOTIFYICON_VERSION_4;
        version4 = Shell_NotifyIconW(NIM_SETVERSION, &d);
        added = true;
        return true;
    }

    void keepAdding() {
        added = false;
        if (addIcon()) KillTimer(hwnd, kRetryTimer);
        else SetTimer(hwnd, kRetryTimer, kRetryMs, nullptr);
    }

    void open() {
        // A double click, or Enter on the icon, comes as more than one event.
        const ULONGLONG now = GetTickCount64();
        if (lastOpen != 0 && now - lastOpen < GetDoubleClickTime()) return;
        lastOpen = now;
        if (presence.onOpen) presence.onOpen();
    }

    void showMenu(POINT at) {
        HMENU menu = CreatePopupMenu();
        if (!menu) return;
        {
            std::lock_guard lock(labelsMu);
            AppendMenuW(menu, MF_STRING, kOpenItem, menuText(presence.openLabel).c_str());
            AppendMenuW(menu, MF_STRING, kQuitItem, menuText(presence.quitLabel).c_str());
        }
        SetMenuDefaultItem(menu, kOpenItem, FALSE);
        // The menu closes on a click elsewhere only when its window is in the foreground.
        SetForegroundWindow(hwnd);
        const UINT align = GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
        const UINT item = static_cast<UINT>(TrackPopupMenuEx(
            menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON | TPM_BOTTOMALIGN | align, at.x, at.y, hwnd, nullptr));
        PostMessageW(hwnd, WM_NULL, 0, 0);
        DestroyMenu(menu);
        if (item == kOpenItem) {
            if (presence.onOpen) presence.onOpen();
        } else if (item == kQuitItem) {
            if (presence.onQuit) presence.onQuit();
        }
    }

    void iconEvent(WPARAM w, LPARAM l) {
        const UINT event = version4 ? LOWORD(l) : static_cast<UINT>(l);
        if (event == NIN_BALLOONUSERCLICK) {
            open();
        } else if (version4) {
            // The anchor point comes with the event (also for the keyboard).
            if (event == WM_CONTEXTMENU) showMenu(POINT{static_cast<short>(LOWORD(w)), static_cast<short>(HIWORD(w))});
            else if (event == NIN_SELECT || event == NIN_KEYSELECT || event == WM_LBUTTONDBLCLK) open();
        } else {
            POINT at{};
            GetCursorPos(&at);
            if (event == WM_RBUTTONUP) showMenu(at);
            else if (event == WM_LBUTTONUP || event == WM_LBUTTONDBLCLK) open();
        }
    }

    LRESULT handle(HWND h, UINT msg, WPARAM w, LPARAM l) {
        if (msg == taskbarCreated && taskbarCreated != 0) {
            keepAdding();
            return 0;
        }
        switch (msg) {
        case kIconMessage:
            iconEvent(w, l);
            return 0;
        case kIconLost:
            if (!added) keepAdding();
            return 0;
        case WM_TIMER:
            if (w == kRetryTimer) keepAdding();
            return 0;
        case WM_CLOSE:
            // Someone asks the program to end (taskkill without /f, for one).
            if (presence.onQuit) presence.onQuit();
            return 0;
        case kClose:
            DestroyWindow(h);
            return 0;
        case WM_DESTROY: {
            KillTimer(h, kRetryTimer);
            NOTIFYICONDATAW d = data(0);
            if (added) Shell_NotifyIconW(NIM_DELETE, &d);
            added = false;
            PostQuitMessage(0);
            return 0;
        }
        default:
            return DefWindowProcW(h, msg, w, l);
        }
    }

    static LRESULT CALLBACK windowProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
        if (msg == WM_NCCREATE)
            SetWindowLongPtrW(h, GWLP_USERDATA,
                              reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(l)->lpCreateParams));
        auto* self = reinterpret_cast<Impl*>(GetWindowLongPtrW(h, GWLP_USERDATA));
        return self ? self->handle(h, msg, w, l) : DefWindowProcW(h, msg, w, l);
    }

    void run(std::promise<base::Status> ready) {
        HINSTANCE inst = GetModuleHandleW(nullptr);
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = &Impl::windowProc;
        wc.hInstance = inst;
        wc.lpszClassName = kClassName;
        if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
            ready.set_value(base::fail("notification icon window class: " + win::errorText(GetLastError())));
            return;
        }
        // A hidden top-level window, not a message-only one: only top-level windows hear the
        // "TaskbarCreated" broadcast of a restarted taskbar.
        hwnd = CreateWindowExW(WS_EX_TOOLWINDOW, kClassName, L"Pelorin", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, inst,
                               this);
        if (!hwnd) {
            ready.set_value(base::fail("notification icon window: " + win::errorText(GetLastError())));
            return;
        }
        taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
        // An elevated program hears that message only when it lets it in.
        if (taskbarCreated) ChangeWindowMessageFilterEx(hwnd, taskbarCreated, MSGFLT_ALLOW, nullptr);
        keepAdding();
        ready.set_value({});
        MSG m;
        while (GetMessageW(&m, nullptr, 0, 0) > 0) {
            TranslateMessage(&m);
            DispatchMessageW(&m);
        }
    }
};

Notifier::Notifier(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<std::unique_ptr<Notifier>> Notifier::start(DesktopPresence presence) {
    auto impl = std::make_unique<Impl>();
    impl->presence = std::move(presence);
    const auto& png = impl->presence.iconPng;
    if (!png.empty())
        impl->icon = CreateIconFromResourceEx(const_cast<PBYTE>(png.data()), static_cast<DWORD>(png.size()), TRUE,
                                              0x00030000, GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON),
                                              LR_DEFAULTCOLOR);
    impl->ownIcon = impl->icon != nullptr;
    if (!impl->icon) impl->icon = LoadIconW(nullptr, IDI_APPLICATION);

    std::promise<base::Status> ready;
    auto started = ready.get_future();
    impl->thread = std::jthread([p = impl.get(), r = std::move(ready)]() mutable { p->run(std::move(r)); });
    base::Status s = started.get();
    if (!s) {
        impl->thread.join();
        return s.error();
    }
    return std::unique_ptr<Notifier>(new Notifier(std::move(impl)));
}

Notifier::~Notifier() {
    PostMessageW(impl_->hwnd, kClose, 0, 0);
    impl_->thread.join();
}

base::Status Notifier::notify(const std::string& title, const std::string& body) {
    if (!impl_->added) return base::fail(base::ErrorKind::NotFound, "the notification area is not there");
    // Called on this thread: the balloon goes to the taskbar's window, and nothing here waits on
    // the icon's thread, which may be busy with its menu.
    NOTIFYICONDATAW d = impl_->data(NIF_INFO);
    copyField(d.szInfoTitle, win::wide(title));
    // An empty text would take the balloon away instead.
    copyField(d.szInfo, body.empty() ? std::wstring(L" ") : win::wide(body));
    d.dwInfoFlags = NIIF_USER | NIIF_RESPECT_QUIET_TIME;
    d.hBalloonIcon = impl_->icon;
    if (!Shell_NotifyIconW(NIM_MODIFY, &d)) {
        impl_->added = false;
        PostMessageW(impl_->hwnd, kIconLost, 0, 0);
        return base::fail(base::ErrorKind::NotFound, "the notification area did not take the notification");
    }
    return {};
}

void Notifier::setLabels(std::string openLabel, std::string quitLabel) {
    std::lock_guard lock(impl_->labelsMu);
    impl_->presence.openLabel = std::move(openLabel);
    impl_->presence.quitLabel = std::move(quitLabel);
}

}  // namespace pelorin::platform
