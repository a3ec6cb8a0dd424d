#include "platform/event_loop.hpp"

#include <glib-unix.h>
#include <glib.h>

#include <pthread.h>

#include <csignal>
#include <mutex>

namespace zelvo::platform {

// Lives as long as anything may still send into the loop.
struct DeliveryState {
    std::mutex mutex;
    const std::function<void(TrayEvent)>* handler = nullptr;  // set while run() runs
};

struct EventLoop::Impl {
    GMainLoop* loop = nullptr;
    std::shared_ptr<DeliveryState> delivery = std::make_shared<DeliveryState>();
    guint signal_sources[2] = {0, 0};

    ~Impl() {
        for (auto id : signal_sources)
            if (id) g_source_remove(id);
        if (loop) g_main_loop_unref(loop);
    }
};

namespace {

struct PendingEvent {
    std::weak_ptr<DeliveryState> delivery;
    TrayEvent event;
};

gboolean deliver(gpointer data) {
    const auto* pending = static_cast<PendingEvent*>(data);
    if (auto delivery = pending->delivery.lock()) {
        const std::function<void(TrayEvent)>* handler;
        {
            std::lock_guard lock(delivery->mutex);
            handler = delivery->handler;
        }
        if (handler) (*handler)(pending->event);
    }
    return G_SOURCE_REMOVE;
}

void send_event(const std::weak_ptr<DeliveryState>& delivery, TrayEvent event) {
    // g_idle_add is safe from any thread; the event runs on the main context.
    g_idle_add_full(G_PRIORITY_DEFAULT, deliver, new PendingEvent{delivery, event},
                    [](gpointer p) { delete static_cast<PendingEvent*>(p); });
}

gboolean on_signal(gpointer data) {
    send_event(static_cast<EventLoop::Impl*>(data)->delivery, TrayEvent::Exit);
    return G_SOURCE_CONTINUE;
}

}  // namespace

namespace {

sigset_t exit_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

// Blocked in every thread (threads inherit the mask), so they stay pending until build() unblocks
// them on the main thread with GLib's handlers in place.
void EventLoop::hold_exit_requests() {
    const auto set = exit_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Result<EventLoop> EventLoop::build() {
    auto impl = std::make_unique<Impl>();
    impl->loop = g_main_loop_new(nullptr, FALSE);
    if (!impl->loop) return fail("GLib main loop could not be created");
    // An orderly end from outside: SIGINT and SIGTERM act as the menu's "Exit".
    impl->signal_sources[0] = g_unix_signal_add(SIGINT, on_signal, impl.get());
    impl->signal_sources[1] = g_unix_signal_add(SIGTERM, on_signal, impl.get());
    const auto set = exit_signals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return EventLoop(std::move(impl));
}

EventLoop::EventLoop(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EventLoop::EventLoop(EventLoop&&) noexcept = default;
EventLoop& EventLoop::operator=(EventLoop&&) noexcept = default;
EventLoop::~EventLoop() = default;

EventLoop::Proxy EventLoop::proxy() const {
    return [delivery = std::weak_ptr(impl_->delivery)](TrayEvent event) { send_event(delivery, event); };
}

Result<> EventLoop::run(const std::function<void(TrayEvent)>& handler) {
    {
        std::lock_guard lock(impl_->delivery->mutex);
        impl_->delivery->handler = &handler;
    }
    g_main_loop_run(impl_->loop);
    std::lock_guard lock(impl_->delivery->mutex);
    impl_->delivery->handler = nullptr;
    return {};
}

void EventLoop::exit() { g_main_loop_quit(impl_->loop); }

}  // namespace zelvo::platform
