#pragma once

// The notification-area icon with its tooltip and its one-entry menu, "Exit".

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "base/error.hpp"
#include "platform/event_loop.hpp"

namespace zelvo {

// The icon's picture: resources/tray_icon.ico, compiled in by the build (which fails when the size differs).
inline constexpr std::size_t TRAY_ICON_IMAGE_SIZE = 1150;
extern const std::array<unsigned char, TRAY_ICON_IMAGE_SIZE> TRAY_ICON_IMAGE;

}  // namespace zelvo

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
