#pragma once

// The notification-area icon with its tooltip and its one-entry menu, "Exit".

#include <memory>
#include <span>
#include <string>

#include "app/error.hpp"
#include "platform/event_loop.hpp"

namespace zelvo::platform {

class TrayIcon {
public:
    // Builds the icon on `loop`; its events go to the loop as user events. The icon is removed
    // when the TrayIcon is dropped.
    static Result<TrayIcon> build(EventLoop& loop, std::string tooltip, std::span<const unsigned char> ico);

    TrayIcon(TrayIcon&&) noexcept;
    TrayIcon& operator=(TrayIcon&&) noexcept;
    ~TrayIcon();

    // Shows the menu at the cursor; failures are ignored.
    void show_menu();

    struct Impl;

private:
    explicit TrayIcon(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace zelvo::platform
