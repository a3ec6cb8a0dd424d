#pragma once

#include <optional>

#include "platform/event_loop.hpp"
#include "platform/tray_icon.hpp"
#include "wake/stop_channel.hpp"

namespace zelvo {

// The event loop's handler: owns the tray icon and the one stop sender.
class App {
public:
    App(platform::TrayIcon tray, StopSender stop) : tray_(std::move(tray)), stop_(std::move(stop)) {}

    void handle(platform::TrayEvent event, platform::EventLoop& loop) {
        switch (event) {
        case platform::TrayEvent::RightClick: tray_.show_menu(); break;
        case platform::TrayEvent::Exit:
            // Only the first Exit sends; every Exit asks the loop to end.
            if (auto stop = std::exchange(stop_, std::nullopt)) stop->send();
            loop.exit();
            break;
        }
    }

private:
    platform::TrayIcon tray_;
    std::optional<StopSender> stop_;
};

}  // namespace zelvo
