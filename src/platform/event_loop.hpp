#pragma once

// The main thread's event loop: it sleeps until a user event (a TrayEvent) or a window message
// arrives, and delivers user events to one handler on the main thread.

#include <functional>
#include <memory>

#include "base/error.hpp"

namespace zelvo::platform {

enum class TrayEvent { RightClick, Exit };

class EventLoop {
public:
    // A thread-safe sender of user events into the loop; a send after the loop is gone is dropped.
    using Proxy = std::function<void(TrayEvent)>;

    // Call first thing on the main thread, before any other thread starts: an outside request to end
    // (SIGINT/SIGTERM on Linux) that arrives before the loop is built is held for it, not lost.
    static void hold_exit_requests();

    // Call once, on the main thread.
    static Result<EventLoop> build();

    EventLoop(EventLoop&&) noexcept;
    EventLoop& operator=(EventLoop&&) noexcept;
    ~EventLoop();

    Proxy proxy() const;

    // Runs until the handler has asked for the end with exit(). On Linux, SIGINT and SIGTERM
    // arrive as TrayEvent::Exit.
    Result<> run(const std::function<void(TrayEvent)>& handler);

    // Asks the loop to end after the event at hand.
    void exit();

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    explicit EventLoop(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace zelvo::platform
