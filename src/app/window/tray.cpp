// The tray icon as a StatusNotifierItem (org.kde.StatusNotifierItem) with a
// com.canonical.dbusmenu menu, registered with the session's
// StatusNotifierWatcher. The host opens the menu on a right click; a left
// click arrives as Activate and shows the main window.
#include <gio/gio.h>
#include <unistd.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "app/window/window_internal.h"

namespace qm::window::detail {

namespace {

constexpr const char* kTrayId = "quillmark-main-tray";
constexpr const char* kTrayTitle = "卷宗台";
// Registration passes the watcher a bus name and no path, so the item has to sit at this
// conventional path to be found.
constexpr const char* kItemPath = "/StatusNotifierItem";
// Used both to export the menu object and as the item's Menu property; the host follows the
// property, so the two must agree.
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// The host sends the id back in menu events, the name picks the handler in dispatch_menu_event,
// and the label is the text shown. Id 0 stands for the menu root, so no entry may use it.
struct MenuItem {
    int id;
    const char* name;
    const char* label;
};
// The menu, in its order.
constexpr MenuItem kMenu[] = {{1, "tray_open", "打开卷宗台"}, {2, "tray_quit", "退出"}};

// GDBus checks the arguments of incoming calls against this description before on_method runs,
// which is why the handlers can unpack them with fixed format strings. A signature changed here
// must be changed in the matching g_variant_get or reply as well.
constexpr const char* kIntrospection = R"XML(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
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
    <signal name="LayoutUpdated">
      <arg name="revision" type="u"/>
      <arg name="parent" type="i"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg name="id" type="i"/>
      <arg name="timestamp" type="u"/>
    </signal>
  </interface>
</node>
)XML";

// Holds what build acquires step by step, so that release can undo whatever part was reached. A
// null pointer, a zero id or an empty service marks a step that has nothing to undo.
struct Tray {
    GDBusConnection* bus = nullptr;
    GDBusNodeInfo* node = nullptr;
    guint item_reg = 0;
    guint menu_reg = 0;
    guint watcher_watch = 0;
    // The watch reports the watcher we just registered with; skip that one.
    bool skip_first_appearance = true;
    // Our bus name. It is cleared again when the bus does not grant it, because release gives back
    // a non-empty one.
    std::string service;
    TrayHandlers handlers;
};
// The D-Bus callbacks read this pointer instead of user data, so one that arrives after stop_tray
// finds null and leaves the handlers alone.
Tray* g_tray = nullptr;

// Takes ownership of the error: the message is copied before the free, and the caller must not use
// its pointer afterwards. The fallback covers a null error or one without a message.
std::string take_error(GError* error, const char* fallback) {
    std::string text = error && error->message ? error->message : fallback;
    if (error) g_error_free(error);
    return text;
}

// Gives null for an unknown id and also for 0, since the root is not in kMenu; callers test for 0
// separately.
const MenuItem* find_item(int id) {
    for (const auto& item : kMenu) {
        if (item.id == id) return &item;
    }
    return nullptr;
}

// Tells whether a property belongs in the reply. A null or empty name list asks for everything, so
// it matches any name.
bool wanted(GVariant* names, const char* name) {
    if (!names || g_variant_n_children(names) == 0) return true;
    // Only the array is allocated here; the strings still belong to the variant. That is why
    // g_free is used below and not g_strfreev.
    const gchar** list = g_variant_get_strv(names, nullptr);
    bool found = false;
    for (const gchar** p = list; p && *p; ++p) {
        if (g_strcmp0(*p, name) == 0) found = true;
    }
    g_free(list);
    return found;
}

// Builds the property dictionary of one entry, with a null item standing for the root. The result
// is a floating reference: a container it is put into takes it over, and a caller that keeps it
// must sink it.
GVariant* item_properties(const MenuItem* item, GVariant* names) {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    if (!item) {
        // This property is what tells the host that the root has entries beneath it.
        if (wanted(names, "children-display")) {
            g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
        }
        return g_variant_builder_end(&props);
    }
    if (wanted(names, "label")) g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(item->label));
    if (wanted(names, "enabled")) g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(TRUE));
    if (wanted(names, "visible")) g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
    if (wanted(names, "type")) g_variant_builder_add(&props, "{sv}", "type", g_variant_new_string("standard"));
    return g_variant_builder_end(&props);
}

// Builds a node as id, properties and child nodes, calling itself for the entries under the root.
// Depth counts the levels still to descend, and a negative one means no limit. For the root, depth
// 0 gives an empty child list, while depth 1 gives entries 1 and 2, each built with depth 0.
GVariant* layout_of(int id, int depth, GVariant* names) {
    const MenuItem* item = id == 0 ? nullptr : find_item(id);
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (id == 0 && depth != 0) {
        for (const auto& child : kMenu) {
            // The v format boxes each child in a variant, which the av array requires. An
            // unlimited depth is passed on as -1 instead of being counted down.
            g_variant_builder_add(&children, "v", layout_of(child.id, depth < 0 ? -1 : depth - 1, names));
        }
    }
    // The av format consumes the builder, so no separate end call is needed.
    return g_variant_new("(i@a{sv}av)", id, item_properties(item, names), &children);
}

// Maps a clicked id to its handler by way of the item's name. An unknown id, a stopped tray or an
// unset handler makes it do nothing.
void dispatch_menu_event(int id) {
    const MenuItem* item = find_item(id);
    if (!item || !g_tray) return;
    const std::string name = item->name;
    if (name == "tray_open" && g_tray->handlers.open) {
        g_tray->handlers.open();
    } else if (name == "tray_quit" && g_tray->handlers.quit) {
        g_tray->handlers.quit();
    }
}

// Serves both exported objects and tells them apart by interface name. Each path answers the
// invocation exactly once, because answering gives up our hold on it; a new branch must do the
// same.
void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* method,
               GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
    const std::string iface = interface;
    const std::string m = method;
    if (iface == "org.kde.StatusNotifierItem") {
        // Answer first: a handler may open a window and spin the loop.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        if (m == "Activate" && g_tray && g_tray->handlers.open) g_tray->handlers.open();
        // A right click is the host's to answer with the menu; secondary
        // clicks and scrolling do nothing here.
        return;
    }
    if (m == "GetLayout") {
        gint parent = 0, depth = -1;
        GVariant* names = nullptr;
        // The @as format hands out a new reference to the names, so the error path and the normal
        // path each release it.
        g_variant_get(params, "(ii@as)", &parent, &depth, &names);
        if (parent != 0 && !find_item(parent)) {
            g_variant_unref(names);
            g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error.UnknownId",
                                                       "unknown menu item");
            return;
        }
        GVariant* layout = layout_of(parent, depth, names);
        g_variant_unref(names);
        // The menu is a compile-time constant, so its revision stays at 1.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u@(ia{sv}av))", 1u, layout));
    } else if (m == "GetGroupProperties") {
        GVariant* ids = nullptr;
        GVariant* names = nullptr;
        g_variant_get(params, "(@ai@as)", &ids, &names);
        GVariantBuilder out;
        g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
        gsize n = 0;
        // The array is lent from inside ids, so ids may be released only after the loop.
        const gint32* list = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &n, sizeof(gint32)));
        for (gsize i = 0; i < n; ++i) {
            // Unknown ids are left out of the reply without an error: a request for 0, 1 and 9
            // gets entries for 0 and 1.
            if (list[i] == 0 || find_item(list[i])) {
                g_variant_builder_add(&out, "(i@a{sv})", list[i],
                                      item_properties(list[i] == 0 ? nullptr : find_item(list[i]), names));
            }
        }
        g_variant_unref(ids);
        g_variant_unref(names);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
    } else if (m == "GetProperty") {
        gint id = 0;
        const gchar* name = nullptr;
        g_variant_get(params, "(i&s)", &id, &name);
        GVariant* props = item_properties(id == 0 ? nullptr : find_item(id), nullptr);
        // The dictionary arrives floating; sinking it makes it a real reference that the unref
        // below can end. The looked-up value carries its own reference and outlives the
        // dictionary.
        g_variant_ref_sink(props);
        GVariant* value = g_variant_lookup_value(props, name, nullptr);
        g_variant_unref(props);
        if (!value) {
            g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error.UnknownProperty",
                                                       "unknown property");
            return;
        }
        // The v format boxes the value again and takes its own reference, so ours still has to be
        // dropped afterwards.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
        g_variant_unref(value);
    } else if (m == "Event") {
        gint id = 0;
        const gchar* event = nullptr;
        g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
        // Compared before the reply, because event points into params, which may be freed once the
        // invocation has been answered.
        const bool clicked = g_strcmp0(event, "clicked") == 0;
        g_dbus_method_invocation_return_value(invocation, nullptr);
        // Run after the reply, so the host is not kept waiting while a handler works.
        if (clicked) dispatch_menu_event(id);
    } else if (m == "EventGroup") {
        GVariantIter* iter = nullptr;
        g_variant_get(params, "(a(isvu))", &iter);
        GVariantBuilder errors;
        g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
        // Clicks are collected here and acted on only after the whole group has been answered, in
        // the order they came.
        std::vector<int> clicked;
        gint id = 0;
        const gchar* event = nullptr;
        GVariant* data = nullptr;
        guint32 ts = 0;
        // Each step frees the data of the round before, so breaking out of this loop early would
        // leak it.
        while (g_variant_iter_loop(iter, "(i&svu)", &id, &event, &data, &ts)) {
            // Ids outside kMenu are reported back, while events other than clicks on known ids are
            // passed over. With a click on 1, a hover on 2 and a click on 7, the errors hold 7 and
            // only entry 1 is dispatched.
            if (!find_item(id)) {
                g_variant_builder_add(&errors, "i", id);
            } else if (g_strcmp0(event, "clicked") == 0) {
                clicked.push_back(id);
            }
        }
        g_variant_iter_free(iter);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
        for (int c : clicked) dispatch_menu_event(c);
    } else if (m == "AboutToShow") {
        // The layout does not change while the program runs, so the host need not fetch it again
        // before showing it.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (m == "AboutToShowGroup") {
        // Two empty arrays: no entry needs an update, and no id is reported as an error.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                                                        g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    } else {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }
}

// With no child to infer it from, the element type has to be given explicitly.
GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// Answers property reads for both objects, again by interface name. Values are returned floating
// for GDBus to take over. A null return must come with the error set, which the shared end of the
// function does for names that no branch matched.
GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                          const gchar* property, GError** error, gpointer) {
    const std::string iface = interface;
    const std::string p = property;
    if (iface == "org.kde.StatusNotifierItem") {
        if (p == "Category") return g_variant_new_string("ApplicationStatus");
        if (p == "Id") return g_variant_new_string(kTrayId);
        if (p == "Title") return g_variant_new_string(kTrayTitle);
        if (p == "Status") return g_variant_new_string("Active");
        if (p == "WindowId") return g_variant_new_int32(0);
        // The program ships no window icon: a generic themed icon stands in.
        if (p == "IconName") return g_variant_new_string("x-office-document");
        if (p == "OverlayIconName" || p == "AttentionIconName" || p == "AttentionMovieName" || p == "IconThemePath")
            return g_variant_new_string("");
        if (p == "IconPixmap" || p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return empty_pixmaps();
        // The order is fixed by the signature in the description: icon name, pixmaps, title, text.
        if (p == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), kTrayTitle, "");
        // False tells the host that the item does more than show a menu, so a left click is sent
        // as Activate and reaches the open handler.
        if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
        if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    } else {
        if (p == "Version") return g_variant_new_uint32(3);
        if (p == "TextDirection") return g_variant_new_string("ltr");
        if (p == "Status") return g_variant_new_string("normal");
        if (p == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    }
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "unknown property %s", property);
    return nullptr;
}

// The setter is null because the description declares every property read-only.
const GDBusInterfaceVTable kVTable = {on_method, on_get_property, nullptr, {nullptr}};

// Gives the watcher our bus name and blocks for up to 5000 ms. The no-auto-start flag keeps the
// call from launching a watcher, so with none running it fails.
std::expected<void, std::string> register_with_watcher(Tray& tray) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(tray.bus, kWatcherName, kWatcherPath, kWatcherName,
                                                  "RegisterStatusNotifierItem", g_variant_new("(s)", tray.service.c_str()),
                                                  nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &error);
    if (!reply) return std::unexpected("托盘注册失败：" + take_error(error, "StatusNotifierWatcher 没有应答"));
    g_variant_unref(reply);
    return {};
}

// A panel restarted later brings a new watcher: register again with it.
void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer) {
    // Whatever appears after this is a new watcher. Clearing the flag here also covers one that
    // went away between our registration and the start of the watch, where no first appearance was
    // reported.
    if (g_tray) g_tray->skip_first_appearance = false;
}

// The first report after build_tray normally just clears the flag; after a panel restart the next
// one registers again. A failure then has no caller to go to and is dropped, and a later watcher
// brings another try.
void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer) {
    if (!g_tray) return;
    if (g_tray->skip_first_appearance) {
        g_tray->skip_first_appearance = false;
        return;
    }
    (void)register_with_watcher(*g_tray);
}

// Undoes build from whatever point it reached, and accepts null. The watch ends first, and the bus
// reference is dropped only after the calls that still need the connection.
void release(Tray* tray) {
    if (!tray) return;
    if (tray->watcher_watch) g_bus_unwatch_name(tray->watcher_watch);
    if (tray->bus) {
        if (tray->item_reg) g_dbus_connection_unregister_object(tray->bus, tray->item_reg);
        if (tray->menu_reg) g_dbus_connection_unregister_object(tray->bus, tray->menu_reg);
        // The session connection is shared within the process and may outlive our reference, so
        // the name must be given back explicitly. If it were kept, a later RequestName would
        // answer 4, already owner, and build would refuse that because it is not 1.
        if (!tray->service.empty()) {
            // Waits at most 1000 ms and ignores a failure, since the teardown goes on either way.
            GVariant* r = g_dbus_connection_call_sync(tray->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "ReleaseName",
                                                      g_variant_new("(s)", tray->service.c_str()), nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
            if (r) g_variant_unref(r);
        }
        g_object_unref(tray->bus);
    }
    if (tray->node) g_dbus_node_info_unref(tray->node);
    delete tray;
}

// Connects, checks for a watcher, exports both objects, claims a bus name and registers it,
// stopping at the first failure. What was acquired by then stays in tray, so the caller must pass
// it to release.
std::expected<void, std::string> build(Tray& tray) {
    GError* error = nullptr;
    tray.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!tray.bus) return std::unexpected("连接会话总线失败：" + take_error(error, "没有会话总线"));

    // Asked before anything is exported, so a session without a tray gets a clear message and
    // leaves little to undo.
    GVariant* owner = g_dbus_connection_call_sync(tray.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!owner) return std::unexpected("查询 StatusNotifierWatcher 失败：" + take_error(error, "无应答"));
    gboolean has_watcher = FALSE;
    g_variant_get(owner, "(b)", &has_watcher);
    g_variant_unref(owner);
    if (!has_watcher) return std::unexpected(std::string("会话总线上没有 StatusNotifierWatcher（系统托盘不可用）"));

    // The interface lookups below return pointers owned by this node, so it must last through both
    // registrations; release drops it.
    tray.node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
    if (!tray.node) return std::unexpected("托盘接口描述无效：" + take_error(error, "解析失败"));
    // Calls to the object are delivered in the main context that is the thread's default here, so
    // build has to run on a thread whose loop serves that context.
    tray.item_reg = g_dbus_connection_register_object(tray.bus, kItemPath,
                                                      g_dbus_node_info_lookup_interface(tray.node, "org.kde.StatusNotifierItem"),
                                                      &kVTable, nullptr, nullptr, &error);
    if (!tray.item_reg) return std::unexpected("导出托盘对象失败：" + take_error(error, "注册失败"));
    tray.menu_reg = g_dbus_connection_register_object(tray.bus, kMenuPath,
                                                      g_dbus_node_info_lookup_interface(tray.node, "com.canonical.dbusmenu"),
                                                      &kVTable, nullptr, nullptr, &error);
    if (!tray.menu_reg) return std::unexpected("导出托盘菜单失败：" + take_error(error, "注册失败"));

    // The process id keeps two running instances apart: process 4711 asks for
    // org.kde.StatusNotifierItem-4711-1.
    tray.service = fmt::format("org.kde.StatusNotifierItem-{}-1", ::getpid());
    GVariant* name = g_dbus_connection_call_sync(tray.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", "RequestName",
                                                 g_variant_new("(su)", tray.service.c_str(), 4u /* DO_NOT_QUEUE */),
                                                 G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!name) {
        const std::string text = take_error(error, "无应答");
        // Without this, release would try to give back a name that was not granted.
        tray.service.clear();
        return std::unexpected("申请托盘总线名失败：" + text);
    }
    guint32 result = 0;
    g_variant_get(name, "(u)", &result);
    g_variant_unref(name);
    // Because queueing is declined, a name held by another connection is answered at once, with 3,
    // instead of putting us in line for it.
    if (result != 1 /* PRIMARY_OWNER */) {
        tray.service.clear();
        return std::unexpected(std::string("托盘总线名已被占用"));
    }
    // Comes last because the host may read the item and its menu as soon as the watcher announces
    // them.
    return register_with_watcher(tray);
}

}  // namespace

std::expected<void, std::string> build_tray(const TrayHandlers& handlers) {
    // A second call while the tray is up succeeds and keeps the handlers of the first.
    if (g_tray) return {};
    auto* tray = new Tray();
    tray->handlers = handlers;
    g_tray = tray;
    if (auto built = build(*tray); !built) {
        // Cleared before the record is freed, so no callback can reach it through a dangling
        // pointer.
        g_tray = nullptr;
        release(tray);
        return built;
    }
    // Started only after build has registered with the present watcher, which is what makes it
    // right to skip the first appearance.
    tray->watcher_watch = g_bus_watch_name_on_connection(tray->bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                         on_watcher_appeared, on_watcher_vanished, nullptr, nullptr);
    return {};
}

// Detaches the record before taking it down, so callbacks arriving meanwhile see no tray. Without
// a tray it does nothing, and build_tray can be called again afterwards.
void stop_tray() {
    Tray* tray = g_tray;
    g_tray = nullptr;
    release(tray);
}

}  // namespace qm::window::detail
