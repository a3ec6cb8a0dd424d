// The org.kde.StatusNotifierItem object: a fixed picture and tooltip; a context-menu request is the
// right-click.

#include <cstring>

#include "platform/linux/tray_icon_dbus.hpp"

namespace zelvo::platform::sni {

namespace {

// Must equal the interface name in ITEM_XML, because export_object finds the interface description
// by it.
constexpr const char* ITEM_INTERFACE = "org.kde.StatusNotifierItem";

// GDBus checks calls against this description before they reach the handlers. A property added
// here needs a branch in get_property that returns exactly the declared type.
constexpr const char* ITEM_XML = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// A list with one picture, or an empty list when there are no pixels. The result is a floating
// reference that the enclosing variant or GDBus takes over.
GVariant* pixmaps(const IconPixmap& pixmap) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
    if (!pixmap.argb.empty()) {
        // Copies the pixels, so the variant does not depend on `pixmap` afterwards. The "@ay"
        // below takes over this floating reference, so no unref is needed.
        GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixmap.argb.data(), pixmap.argb.size(), 1);
        g_variant_builder_add(&list, "(ii@ay)", pixmap.width, pixmap.height, bytes);
    }
    return g_variant_builder_end(&list);
}

// The element type has to be given, since an empty array has no child to take it from.
GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// Returns either a value or null with `error` set, as GDBus expects.
GVariant* get_property(GDBusConnection*, const char*, const char*, const char*, const char* name, GError** error,
                       gpointer data) {
    const auto& item = *static_cast<const ItemContent*>(data);
    const auto is = [name](const char* n) { return std::strcmp(name, n) == 0; };
    if (is("Category")) return g_variant_new_string("ApplicationStatus");
    if (is("Id")) return g_variant_new_string(item.id.c_str());
    if (is("Title")) return g_variant_new_string(item.tooltip.c_str());
    if (is("Status")) return g_variant_new_string("Active");
    if (is("WindowId")) return g_variant_new_int32(0);
    if (is("IconThemePath") || is("IconName") || is("OverlayIconName") || is("AttentionIconName") ||
        is("AttentionMovieName"))
        return g_variant_new_string("");
    if (is("IconPixmap")) return pixmaps(item.pixmap);
    if (is("OverlayIconPixmap") || is("AttentionIconPixmap")) return no_pixmaps();
    // The tooltip is a tuple of icon name, pictures, title and text; the string goes in as the
    // title.
    if (is("ToolTip")) return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), item.tooltip.c_str(), "");
    // FALSE tells hosts that the item is more than a menu, so they may call Activate on a left
    // click. method_call answers that without doing anything.
    if (is("ItemIsMenu")) return g_variant_new_boolean(FALSE);
    // The same path under which export_menu registers the menu, so hosts can find it from here.
    if (is("Menu")) return g_variant_new_object_path(MENU_PATH);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No such property: %s", name);
    return nullptr;
}

void method_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant*,
                 GDBusMethodInvocation* invocation, gpointer data) {
    const auto& item = *static_cast<const ItemContent*>(data);
    // Hosts that draw no menu of their own ask for it here: that is the right-click. Left clicks,
    // middle clicks and scrolling do nothing.
    if (std::strcmp(method, "ContextMenu") == 0) item.send(TrayEvent::RightClick);
    // Every call gets an answer, including the ignored ones, or the caller would wait until its
    // timeout. Null stands for an empty reply, which fits because no method here has an out
    // argument.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

// There is no setter, since all properties are declared read-only.
const GDBusInterfaceVTable item_vtable = {method_call, get_property, nullptr, {}};

}  // namespace

Result<guint> export_item(GDBusConnection* connection, const ItemContent& content) {
    // Parsed once, on the first export, and kept until the program ends.
    static GDBusNodeInfo* const node = g_dbus_node_info_new_for_xml(ITEM_XML, nullptr);
    return export_object(connection, ITEM_PATH, node, ITEM_INTERFACE, item_vtable, content);
}

// Shared by the item and the menu. Only the address of `content` is registered, and GDBus passes
// it to each handler as `data`. The const_cast is there because user data is a plain gpointer; the
// handlers turn it back into a const reference.
Result<guint> export_object(GDBusConnection* connection, const char* path, GDBusNodeInfo* xml, const char* interface,
                            const GDBusInterfaceVTable& vtable, const ItemContent& content) {
    GError* error = nullptr;
    const guint id =
        g_dbus_connection_register_object(connection, path, g_dbus_node_info_lookup_interface(xml, interface), &vtable,
                                          const_cast<ItemContent*>(&content), nullptr, &error);
    // GLib never gives out 0 as a registration id; it means failure, with `error` set. One cause
    // is that the path already has an object with this interface.
    if (!id) {
        auto failure = fail(error->message);
        g_error_free(error);
        return failure;
    }
    return id;
}

}  // namespace zelvo::platform::sni
