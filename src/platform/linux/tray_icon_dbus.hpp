#pragma once

// The two D-Bus objects of the tray icon: the StatusNotifierItem and its com.canonical.dbusmenu menu.

#include <gio/gio.h>

#include <string>

#include "base/error.hpp"
#include "platform/event_loop.hpp"
#include "platform/linux/tray_icon_pixmap.hpp"

namespace zelvo::platform::sni {

inline constexpr const char* ITEM_PATH = "/StatusNotifierItem";
inline constexpr const char* MENU_PATH = "/MenuBar";

// What the objects show; it must outlive their registrations.
struct ItemContent {
    std::string id;
    std::string tooltip;
    IconPixmap pixmap;
    EventLoop::Proxy send;
};

// Each returns the registration id for g_dbus_connection_unregister_object.
Result<guint> export_item(GDBusConnection* connection, const ItemContent& content);
Result<guint> export_menu(GDBusConnection* connection, const ItemContent& content);

// Registers `content` at `path` as the one interface `xml` describes.
Result<guint> export_object(GDBusConnection* connection, const char* path, GDBusNodeInfo* xml, const char* interface,
                            const GDBusInterfaceVTable& vtable, const ItemContent& content);

}  // namespace zelvo::platform::sni
