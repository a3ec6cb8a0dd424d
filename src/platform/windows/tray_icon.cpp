#include "platform/tray_icon.hpp"

namespace zelvo::platform {

// No icon yet: the program runs without one.
struct TrayIcon::Impl {};

Result<TrayIcon> TrayIcon::build(EventLoop&, std::string, std::span<const unsigned char>) {
    return TrayIcon(std::make_unique<Impl>());
}

TrayIcon::TrayIcon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TrayIcon::TrayIcon(TrayIcon&&) noexcept = default;
TrayIcon& TrayIcon::operator=(TrayIcon&&) noexcept = default;
TrayIcon::~TrayIcon() = default;

void TrayIcon::show_menu() {}

}  // namespace zelvo::platform
