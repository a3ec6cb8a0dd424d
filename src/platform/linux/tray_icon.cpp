// The tray icon as a StatusNotifierItem on the session bus. Without a bus or without a watcher the
// program runs on with no icon; the icon appears whenever a watcher does (a panel started or
// restarted later), the way "TaskbarCreated" brings it back on Windows.

#include "platform/tray_icon.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "platform/linux/tray_icon_dbus.hpp"

namespace zelvo::platform {

namespace {

constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";
constexpr const char* ITEM_ID = "zelvo-murek";

}  // namespace

struct TrayIcon::Impl {
    sni::ItemContent content;
    std::string bus_name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
    GCancellable* cancellable = g_cancellable_new();
    GDBusConnection* connection = nullptr;
    guint owner_id = 0;
    guint watcher_id = 0;
    guint item_registration = 0;
    guint menu_registration = 0;

    ~Impl() {
        // No callback runs after the unwatch and unown calls; unowning releases the name at once.
        if (watcher_id) g_bus_unwatch_name(watcher_id);
        g_cancellable_cancel(cancellable);
        if (connection) {
            if (item_registration) g_dbus_connection_unregister_object(connection, item_registration);
            if (menu_registration) g_dbus_connection_unregister_object(connection, menu_registration);
        }
        if (owner_id) g_bus_unown_name(owner_id);
        if (connection) {
            g_dbus_connection_flush_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
        g_object_unref(cancellable);
    }

    static void on_bus_acquired(GDBusConnection* connection, const char*, gpointer data) {
        auto& self = *static_cast<Impl*>(data);
        self.connection = G_DBUS_CONNECTION(g_object_ref(connection));
        // A session bus that goes away must not end the program (GIO's default for this connection).
        g_dbus_connection_set_exit_on_close(connection, FALSE);
        // An object that cannot be exported leaves the icon blank or menu-less; the program runs on.
        self.item_registration = sni::export_item(connection, self.content).value_or(0);
        self.menu_registration = sni::export_menu(connection, self.content).value_or(0);
    }

    // Registering before the name is ours would point the watcher at a name nobody owns.
    static void on_name_acquired(GDBusConnection* connection, const char*, gpointer data) {
        auto& self = *static_cast<Impl*>(data);
        if (!self.watcher_id)
            self.watcher_id = g_bus_watch_name_on_connection(connection, WATCHER_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                             on_watcher_appeared, nullptr, data, nullptr);
    }

    static void on_name_lost(GDBusConnection*, const char*, gpointer data) {
        auto& self = *static_cast<Impl*>(data);
        if (self.watcher_id) g_bus_unwatch_name(std::exchange(self.watcher_id, 0));
    }

    // Called for the watcher present at start and again each time one appears.
    static void on_watcher_appeared(GDBusConnection* connection, const char*, const char* owner, gpointer data) {
        auto& self = *static_cast<Impl*>(data);
        // The reply does not matter: a watcher that refuses simply shows no icon.
        g_dbus_connection_call(connection, owner, WATCHER_PATH, WATCHER_NAME, "RegisterStatusNotifierItem",
                               g_variant_new("(s)", self.bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                               self.cancellable, nullptr, nullptr);
    }
};

Result<TrayIcon> TrayIcon::build(EventLoop& loop, std::string tooltip, std::span<const unsigned char> ico) {
    auto pixmap = sni::icon_pixmap_from_ico(ico);
    if (!pixmap) return fail("Failed to load the tray icon image", pixmap.error());

    auto impl = std::make_unique<Impl>();
    impl->content = {ITEM_ID, std::move(tooltip), std::move(*pixmap), loop.proxy()};
    // Connecting happens in the background; the callbacks run on the main loop once it runs.
    impl->owner_id =
        g_bus_own_name(G_BUS_TYPE_SESSION, impl->bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, Impl::on_bus_acquired,
                       Impl::on_name_acquired, Impl::on_name_lost, impl.get(), nullptr);
    return TrayIcon(std::move(impl));
}

TrayIcon::TrayIcon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TrayIcon::TrayIcon(TrayIcon&&) noexcept = default;
TrayIcon& TrayIcon::operator=(TrayIcon&&) noexcept = default;
TrayIcon::~TrayIcon() = default;

// StatusNotifierItem hosts draw the menu from the exported dbusmenu themselves.
void TrayIcon::show_menu() {}

}  // namespace zelvo::platform
