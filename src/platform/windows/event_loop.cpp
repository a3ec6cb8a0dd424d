#include "platform/event_loop.hpp"

#include <windows.h>

#include "platform/windows/win_text.hpp"

namespace zelvo::platform {

namespace {

constexpr UINT WM_TRAY_EVENT = WM_APP + 1;
constexpr wchar_t WINDOW_CLASS[] = L"ZelvoMurekEventLoop";

}  // namespace

// User events travel as messages to a message-only window, so a modal menu loop cannot lose them.
struct EventLoop::Impl {
    HWND window = nullptr;
    bool quit = false;
    const std::function<void(TrayEvent)>* handler = nullptr;

    ~Impl() {
        if (window) DestroyWindow(window);
    }

    static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
        if (msg == WM_TRAY_EVENT) {
            auto* self = reinterpret_cast<Impl*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
            if (self && self->handler) (*self->handler)(static_cast<TrayEvent>(wparam));
            return 0;
        }
        return DefWindowProcW(hwnd, msg, wparam, lparam);
    }
};

void EventLoop::hold_exit_requests() {}  // Exit only comes from the tray menu here

Result<EventLoop> EventLoop::build() {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = Impl::window_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = WINDOW_CLASS;
    if (!RegisterClassExW(&wc)) return fail("RegisterClassExW failed", win::last_error());
    auto impl = std::make_unique<Impl>();
    impl->window = CreateWindowExW(0, WINDOW_CLASS, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
    if (!impl->window) return fail("CreateWindowExW failed", win::last_error());
    SetWindowLongPtrW(impl->window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(impl.get()));
    return EventLoop(std::move(impl));
}

EventLoop::EventLoop(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EventLoop::EventLoop(EventLoop&&) noexcept = default;
EventLoop& EventLoop::operator=(EventLoop&&) noexcept = default;
EventLoop::~EventLoop() = default;

EventLoop::Proxy EventLoop::proxy() const {
    // A post to a window that is gone fails, and the event is dropped.
    return [window = impl_->window](TrayEvent event) {
        PostMessageW(window, WM_TRAY_EVENT, static_cast<WPARAM>(event), 0);
    };
}

Result<> EventLoop::run(const std::function<void(TrayEvent)>& handler) {
    impl_->handler = &handler;
    MSG msg;
    while (!impl_->quit) {
        const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        if (got == 0) break;
        if (got == -1) {
            impl_->handler = nullptr;
            return fail("GetMessageW failed", win::last_error());
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    impl_->handler = nullptr;
    return {};
}

void EventLoop::exit() {
    impl_->quit = true;
    // Asked from a sent message (WM_ENDSESSION), GetMessageW would otherwise sleep on: wake it.
    PostMessageW(impl_->window, WM_NULL, 0, 0);
}

}  // namespace zelvo::platform
