// The com.canonical.dbusmenu object: a root with one entry, "Exit". Hosts draw the menu themselves
// and report the click with Event or (most of them) EventGroup.

#include <array>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "platform/linux/tray_icon_dbus.hpp"

namespace zelvo::platform::sni {

namespace {

// Must equal the interface name in MENU_XML, which export_menu has looked up by it.
constexpr const char* MENU_INTERFACE = "com.canonical.dbusmenu";
// Stays the same for the whole run because the menu never changes.
constexpr guint32 LAYOUT_REVISION = 1;
// dbusmenu fixes 0 as the id of the root. The id of the entry is free to choose, as long as it
// differs.
constexpr gint32 ROOT_ID = 0;
constexpr gint32 EXIT_ID = 1;

// GDBus checks the incoming argument types against this description, so the format strings in
// method_call have to agree with it. The out arguments likewise fix the type of each reply.
constexpr const char* MENU_XML = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
  </interface>
</node>)xml";

// The guard to pass before item_properties or layout, which treat every id other than the root as
// "Exit".
bool known(gint32 id) { return id == ROOT_ID || id == EXIT_ID; }

// The properties of one item, limited to `wanted` unless that is empty.
GVariant* item_properties(gint32 id, std::span<const std::string_view> wanted) {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    // Takes over `value` in both cases: the builder absorbs the floating reference, or the value
    // is sunk and released at once. With `wanted` holding only "label", the "Exit" item yields
    // just its label and the other three values are freed.
    const auto add = [&](const char* name, GVariant* value) {
        bool take = wanted.empty();
        for (auto w : wanted) take = take || w == name;
        if (take) g_variant_builder_add(&props, "{sv}", name, value);
        else g_variant_unref(g_variant_ref_sink(value));
    };
    if (id == ROOT_ID) {
        // Tells the host that the root has children to show.
        add("children-display", g_variant_new_string("submenu"));
    } else {
        add("type", g_variant_new_string("standard"));
        add("label", g_variant_new_string("Exit"));
        add("enabled", g_variant_new_boolean(TRUE));
        add("visible", g_variant_new_boolean(TRUE));
    }
    return g_variant_builder_end(&props);
}

// Builds an item and its children as (id, properties, children). Depth 0 means no children, and a
// negative depth means no limit. For the root, depth 1 adds "Exit" with depth 0, and -1 adds it
// with -1. "Exit" has no children, so the recursion ends after one step.
GVariant* layout(gint32 id, gint32 depth, std::span<const std::string_view> wanted) {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (id == ROOT_ID && depth != 0)
        g_variant_builder_add(&children, "v", layout(EXIT_ID, depth < 0 ? depth : depth - 1, wanted));
    // The "av" in the format takes the builder itself and finishes it, so no g_variant_builder_end
    // is needed.
    return g_variant_new("(i@a{sv}av)", id, item_properties(id, wanted), &children);
}

// The views borrow their text from the array's data instead of copying it.
std::vector<std::string_view> strings(GVariant* array) {
    std::vector<std::string_view> out;
    GVariantIter iter;
    g_variant_iter_init(&iter, array);
    const char* s;
    while (g_variant_iter_next(&iter, "&s", &s)) out.emplace_back(s);
    return out;
}

std::vector<gint32> ints(GVariant* array) {
    std::vector<gint32> out;
    GVariantIter iter;
    g_variant_iter_init(&iter, array);
    gint32 i;
    while (g_variant_iter_next(&iter, "i", &i)) out.push_back(i);
    return out;
}

// An empty vector may have a null data pointer, so the empty array is made from its type alone.
// Otherwise the values are copied and the vector may go away.
GVariant* int_array(const std::vector<gint32>& values) {
    if (values.empty()) return g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0);
    return g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, values.data(), values.size(), sizeof(gint32));
}

// Only a click on "Exit" does something; opened, closed and hovered events are ignored.
void handle_event(const ItemContent& item, gint32 id, const char* event_id) {
    if (id == EXIT_ID && std::strcmp(event_id, "clicked") == 0) item.send(TrayEvent::Exit);
}

// This answers the call, so callers must return right after it; an invocation may be answered only
// once.
void invalid_id(GDBusMethodInvocation* invocation, gint32 id) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "No menu item %d", id);
}

// Handles all methods of the interface. Each branch ends in exactly one reply or error, which also
// uses up the invocation.
void method_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* params,
                 GDBusMethodInvocation* invocation, gpointer data) {
    const auto& item = *static_cast<const ItemContent*>(data);
    const std::string_view name = method;
    if (name == "GetLayout") {
        gint32 parent, depth;
        GVariant* names;
        // "@as" hands out the array as a variant with a reference of its own, which has to be
        // released.
        g_variant_get(params, "(ii@as)", &parent, &depth, &names);
        const auto wanted = strings(names);
        g_variant_unref(names);
        if (!known(parent)) return invalid_id(invocation, parent);
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(u@(ia{sv}av))", LAYOUT_REVISION, layout(parent, depth, wanted)));
    } else if (name == "GetGroupProperties") {
        GVariant *ids, *names;
        g_variant_get(params, "(@ai@as)", &ids, &names);
        const auto wanted = strings(names);
        GVariantBuilder result;
        g_variant_builder_init(&result, G_VARIANT_TYPE("a(ia{sv})"));
        // Unknown ids are left out of the result without an error, unlike in GetLayout and
        // GetProperty, which refuse the call.
        for (gint32 id : ints(ids))
            if (known(id)) g_variant_builder_add(&result, "(i@a{sv})", id, item_properties(id, wanted));
        g_variant_unref(ids);
        g_variant_unref(names);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &result));
    } else if (name == "GetProperty") {
        gint32 id;
        const char* property;
        g_variant_get(params, "(i&s)", &id, &property);
        if (!known(id)) return invalid_id(invocation, id);
        // Reuses item_properties as a filter: with one wanted name the dictionary has one entry or
        // none. Asking the root for "label" gives none, so the call is refused below.
        const std::string_view wanted[] = {property};
        // Sinking turns the floating reference into a real one, so that the unref below frees the
        // dictionary.
        GVariant* props = g_variant_ref_sink(item_properties(id, wanted));
        // The value comes with its own reference and stays valid after `props` is released.
        GVariant* value = g_variant_lookup_value(props, property, nullptr);
        g_variant_unref(props);
        if (!value)
            return g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                         "No property %s", property);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(@v)", g_variant_new_variant(value)));
        // g_variant_new_variant took a reference of its own because the value is not floating, so
        // the one from the lookup is released here.
        g_variant_unref(value);
    } else if (name == "Event") {
        gint32 id;
        const char* event_id;
        // The null pointers skip the event's data and timestamp, which are not used.
        g_variant_get(params, "(i&svu)", &id, &event_id, nullptr, nullptr);
        if (!known(id)) return invalid_id(invocation, id);
        handle_event(item, id, event_id);
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "EventGroup") {
        GVariant* events;
        g_variant_get(params, "(@a(isvu))", &events);
        // Collects the ids that do not exist, while the events for known ones are handled at once.
        // Ids 1 and 7 trigger item 1 and return [7].
        std::vector<gint32> errors;
        gsize count = g_variant_n_children(events);
        for (gsize i = 0; i < count; ++i) {
            gint32 id;
            const char* event_id;
            g_variant_get_child(events, i, "(i&svu)", &id, &event_id, nullptr, nullptr);
            if (known(id)) handle_event(item, id, event_id);
            else errors.push_back(id);
        }
        g_variant_unref(events);
        // Only when every id is unknown does the whole call fail, naming the first: ids 7 and 8
        // give an error for 7. The count check keeps an empty group away from errors.front() and
        // gives it an empty list as its reply.
        if (count > 0 && errors.size() == count) return invalid_id(invocation, errors.front());
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", int_array(errors)));
    } else if (name == "AboutToShow") {
        // The menu is fixed, so a host never has to fetch it again before showing it.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (name == "AboutToShowGroup") {
        GVariant* ids;
        g_variant_get(params, "(@ai)", &ids);
        std::vector<gint32> errors;
        for (gint32 id : ints(ids))
            if (!known(id)) errors.push_back(id);
        g_variant_unref(ids);
        // The first array names the items that need an update, and there are none; the second
        // names the unknown ids.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai@ai)", int_array({}), int_array(errors)));
    } else {
        // Keeps the rule that each call is answered, even for a method declared in MENU_XML
        // without a branch here.
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "No method %s",
                                              method);
    }
}

// The menu's properties are constants, so the user data is not needed. As in the item, null is
// returned only together with `error`.
GVariant* get_property(GDBusConnection*, const char*, const char*, const char*, const char* name, GError** error,
                       gpointer) {
    const std::string_view n = name;
    if (n == "Version") return g_variant_new_uint32(3);
    if (n == "TextDirection") return g_variant_new_string("ltr");
    if (n == "Status") return g_variant_new_string("normal");
    // Null with length 0 makes an empty array of strings, matching the declared type "as".
    if (n == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No such property: %s", name);
    return nullptr;
}

// No setter, because all four properties are read-only.
const GDBusInterfaceVTable menu_vtable = {method_call, get_property, nullptr, {}};

}  // namespace

Result<guint> export_menu(GDBusConnection* connection, const ItemContent& content) {
    // Parsed on the first call only; later exports share the same description.
    static GDBusNodeInfo* const node = g_dbus_node_info_new_for_xml(MENU_XML, nullptr);
    return export_object(connection, MENU_PATH, node, MENU_INTERFACE, menu_vtable, content);
}

}  // namespace zelvo::platform::sni
