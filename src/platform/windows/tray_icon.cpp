// The tray icon on the notification area: a hidden top-level window owns the icon and its menu.
// Top-level, not message-only, because only top-level windows hear the "TaskbarCreated" broadcast.

#include "platform/tray_icon.hpp"

#include <windows.h>
#include <shellapi.h>

#include <iterator>

#include "platform/windows/session_end.hpp"
#include "platform/windows/session_watch.hpp"
#include "platform/windows/tray_icon_logic.hpp"
#include "platform/windows/win_text.hpp"

namespace zelvo::platform {

using namespace win_tray;
using win::end_session;

namespace {

// A first NIM_ADD that fails is tried again every 10 s for the first minute.
constexpr UINT_PTR ADD_RETRY_TIMER = 1;
constexpr UINT ADD_RETRY_PERIOD_MS = 10000;
constexpr int ADD_RETRIES = 6;

}  // namespace

struct TrayIcon::Impl {
    EventLoop::Proxy send;
    std::wstring tooltip;
    HICON icon = nullptr;
    HMENU menu = nullptr;
    HWND window = nullptr;
    UINT taskbar_created = 0;
    int add_retries_left = 0;

    ~Impl() {
        if (window) {
            win::unwatch_session(window);
            NOTIFYICONDATAW data = icon_data();
            Shell_NotifyIconW(NIM_DELETE, &data);
            DestroyWindow(window);
        }
        if (menu) DestroyMenu(menu);
        if (icon) DestroyIcon(icon);
    }

    NOTIFYICONDATAW icon_data() const {
        NOTIFYICONDATAW data{};
        data.cbSize = sizeof(data);
        data.hWnd = window;
        data.uID = ICON_ID;
        return data;
    }

    // The shell may not be ready yet (Explorer busy at sign-in): it announces itself with
    // "TaskbarCreated", and until then a timer tries again a few times.
    bool add_icon() const {
        NOTIFYICONDATAW data = icon_data();
        data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
        data.uCallbackMessage = WM_TRAY_CALLBACK;
        data.hIcon = icon;
        tooltip.copy(data.szTip, std::size(data.szTip) - 1);
        return Shell_NotifyIconW(NIM_ADD, &data);
    }

    void add_icon_or_retry() {
        if (add_icon()) {
            if (add_retries_left > 0) KillTimer(window, ADD_RETRY_TIMER);
            add_retries_left = 0;
        } else if (add_retries_left == 0) {
            add_retries_left = ADD_RETRIES;
            SetTimer(window, ADD_RETRY_TIMER, ADD_RETRY_PERIOD_MS, nullptr);
        }
    }

    void show_menu_now() const {
        POINT cursor;
        if (!GetCursorPos(&cursor)) return;
        // In the foreground, the menu closes when the user clicks elsewhere.
        SetForegroundWindow(window);
        TrackPopupMenu(menu, 0, cursor.x, cursor.y, 0, window, nullptr);
        PostMessageW(window, WM_NULL, 0, 0);
    }

    LRESULT handle(UINT msg, WPARAM wparam, LPARAM lparam) {
        if (msg == WM_TRAY_CALLBACK) {
            // Left clicks and double clicks are not bound.
            if (LOWORD(lparam) == WM_RBUTTONUP) send(TrayEvent::RightClick);
            return 0;
        }
        if (msg == WM_SHOW_MENU) {
            show_menu_now();
            return 0;
        }
        if (msg == WM_COMMAND && HIWORD(wparam) == 0 && LOWORD(wparam) == EXIT_COMMAND) {
            send(TrayEvent::Exit);
            return 0;
        }
        if (msg == taskbar_created && taskbar_created != 0) {
            add_icon_or_retry();
            return 0;
        }
        if (msg == WM_TIMER && wparam == ADD_RETRY_TIMER) {
            if (add_icon() || --add_retries_left <= 0) {
                KillTimer(window, ADD_RETRY_TIMER);
                add_retries_left = 0;
            }
            return 0;
        }
        // taskkill without /F and the Restart Manager ask with WM_CLOSE: the same as the menu's Exit
        // (left to DefWindowProcW it would destroy the window and leave the process running).
        if (msg == WM_CLOSE) {
            send(TrayEvent::Exit);
            return 0;
        }
        if (msg == WM_WTSSESSION_CHANGE) {
            win::session_changed(wparam, lparam);
            return 0;
        }
        if (msg == WM_QUERYENDSESSION) return TRUE;
        if (msg == WM_ENDSESSION) {
            if (wparam) end_session();
            return 0;
        }
        return DefWindowProcW(window, msg, wparam, lparam);
    }

    static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
        auto* self = reinterpret_cast<Impl*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        return self ? self->handle(msg, wparam, lparam) : DefWindowProcW(hwnd, msg, wparam, lparam);
    }
};

Result<TrayIcon> TrayIcon::build(EventLoop& loop, std::string tooltip, std::span<const unsigned char> ico) {
    auto impl = std::make_unique<Impl>();
    // Each event is sent on as a user event; whether the send succeeds is not our concern.
    impl->send = loop.proxy();

    auto icon = icon_from_ico(ico);
    if (!icon) return fail("Failed to load the tray icon image", icon.error());
    impl->icon = *icon;
    impl->tooltip = tooltip_text(tooltip);

    impl->menu = CreatePopupMenu();
    if (!impl->menu || !AppendMenuW(impl->menu, MF_STRING, EXIT_COMMAND, L"Exit"))
        return fail("Failed to create the tray menu", win::last_error());

    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = Impl::window_proc;
    wc.hInstance = instance;
    wc.lpszClassName = WINDOW_CLASS;
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        return fail("Failed to register the tray window class", win::last_error());
    impl->window = CreateWindowExW(0, WINDOW_CLASS, L"Zelvo Murek", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                                   instance, nullptr);
    if (!impl->window) return fail("Failed to create the tray window", win::last_error());
    SetWindowLongPtrW(impl->window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(impl.get()));

    impl->taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
    // An elevated instance would not hear the broadcast of a restarted Explorer otherwise.
    if (impl->taskbar_created) ChangeWindowMessageFilterEx(impl->window, impl->taskbar_created, MSGFLT_ALLOW, nullptr);
    impl->add_icon_or_retry();
    win::watch_session(impl->window);  // this top-level window hears the session's changes too
    return TrayIcon(std::move(impl));
}

TrayIcon::TrayIcon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TrayIcon::TrayIcon(TrayIcon&&) noexcept = default;
TrayIcon& TrayIcon::operator=(TrayIcon&&) noexcept = default;
TrayIcon::~TrayIcon() = default;

// Shown from the window's own message, so the menu's modal loop does not run inside the caller.
void TrayIcon::show_menu() { PostMessageW(impl_->window, WM_SHOW_MENU, 0, 0); }

}  // namespace zelvo::platform
