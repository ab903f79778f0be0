// Stand-ins for the desktop session services the program talks to, for the
// window tests: a StatusNotifierWatcher (the tray host's registry), a
// notification service and a file manager. Every call they receive is appended to a record
// file, one line each, so a test script can check what the program did.
//
//   desktop_standins <record file>
//
// Prints "ready" on standard output once all three names are owned.
#include <gio/gio.h>

#include <cstdio>
#include <string>

namespace {

// Answers D-Bus calls for three session services from one process and logs them for a test script.
// main stores the record path, parses the interface XML and requests the three bus names; on_bus
// then exports one object per interface, all sharing one function table. From there the main loop
// drives everything: on_method dispatches calls, on_property serves reads, and on_name counts the
// names until "ready" can be printed. All callbacks run on that loop's thread, so the globals need
// no lock.
std::string g_record;
GDBusNodeInfo* g_node = nullptr;
// Starts at 1 because zero is not a valid notification id.
guint g_next_notification = 1;
int g_names_owned = 0;

// Opens, appends and closes for each line, so a script can read a call's line while this process
// is still running.
void record(const std::string& line) {
    if (FILE* f = std::fopen(g_record.c_str(), "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

// GDBus checks incoming calls against this description and refuses undeclared methods or wrong
// argument types before on_method runs. A new method therefore needs an entry here as well as a
// branch there.
constexpr const char* kXml = R"XML(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
  </interface>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>
)XML";

// Holds the latest registered item only: a second registration replaces the first. Empty until one
// arrives.
std::string g_item;

// Serves all three interfaces and looks at the method name alone, which works because no two of
// them share one. Each branch must finish the invocation exactly once, or the caller waits until
// its call times out.
void on_method(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
               GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
    const std::string m = method;
    if (m == "RegisterStatusNotifierItem") {
        const gchar* service = nullptr;
        g_variant_get(params, "(&s)", &service);
        // An item names its bus name (or only its path, then the sender is the name).
        g_item = service && service[0] == '/' ? sender : service;
        // With service "/StatusNotifierItem" from sender ":1.42" the line reads "register :1.42
        // sender=:1.42".
        record("register " + g_item + " sender=" + sender);
        // The null destination broadcasts the signal to every subscriber.
        g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                      "StatusNotifierItemRegistered", g_variant_new("(s)", g_item.c_str()), nullptr);
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (m == "RegisterStatusNotifierHost" || m == "CloseNotification") {
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (m == "GetCapabilities") {
        // The "^as" format finds the end of the array by its null entry.
        const gchar* caps[] = {"body", nullptr};
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (m == "GetServerInformation") {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "standin", "qm", "1", "1.2"));
    } else if (m == "Notify") {
        const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        guint32 replaces = 0;
        // The "&s" strings point into params and must not be freed. The three null pointers skip
        // the actions, hints and timeout.
        g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body, nullptr, nullptr,
                      nullptr);
        record(std::string("notify summary=") + summary + " body=" + body);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", g_next_notification++));
    } else if (m == "ShowItems" || m == "ShowFolders") {
        // Plain "as" allocates an iterator, which has to be freed after the loop. Each URI gets
        // its own line, so an empty list records nothing.
        GVariantIter* uris = nullptr;
        const gchar* startup = nullptr;
        g_variant_get(params, "(as&s)", &uris, &startup);
        const gchar* uri = nullptr;
        while (g_variant_iter_next(uris, "&s", &uri)) record(std::string(m == "ShowItems" ? "show-items " : "show-folders ") + uri);
        g_variant_iter_free(uris);
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {
        // Reached only by a method that kXml declares but no branch above handles.
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }
}

// Undeclared properties are refused by GDBus, so the final return serves ProtocolVersion, the one
// name left.
GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                      gpointer) {
    const std::string p = property;
    if (p == "RegisteredStatusNotifierItems") {
        // The explicit length gives an empty list before any registration, not a list holding one
        // empty string.
        const gchar* items[] = {g_item.c_str(), nullptr};
        return g_variant_new_strv(items, g_item.empty() ? 0 : 1);
    }
    if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    return g_variant_new_int32(0);
}

// The setter is null because every declared property is read-only.
const GDBusInterfaceVTable kVTable = {on_method, on_property, nullptr, {nullptr}};

// Passed with the first name request only, since exporting the same interface twice on one path
// fails. It runs before that name is requested, so its object is there when callers find the name.
void on_bus(GDBusConnection* bus, const gchar*, gpointer) {
    g_dbus_connection_register_object(bus, "/StatusNotifierWatcher",
                                      g_dbus_node_info_lookup_interface(g_node, "org.kde.StatusNotifierWatcher"),
                                      &kVTable, nullptr, nullptr, nullptr);
    g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications",
                                      g_dbus_node_info_lookup_interface(g_node, "org.freedesktop.Notifications"),
                                      &kVTable, nullptr, nullptr, nullptr);
    g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1",
                                      g_dbus_node_info_lookup_interface(g_node, "org.freedesktop.FileManager1"),
                                      &kVTable, nullptr, nullptr, nullptr);
}

void on_name(GDBusConnection*, const gchar*, gpointer) {
    // The 3 must match the number of g_bus_own_name calls in main.
    if (++g_names_owned == 3) {
        std::printf("ready\n");
        // Output to a pipe is buffered, so without the flush a waiting script would not see the
        // line.
        std::fflush(stdout);
    }
}

// GDBus also calls this when a name cannot be obtained at all, for example because another service
// holds it, or when there is no bus connection.
void on_lost(GDBusConnection*, const gchar* name, gpointer) {
    std::fprintf(stderr, "desktop_standins: lost %s\n", name);
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: desktop_standins <record file>\n");
        return 2;
    }
    // The path and the parsed XML must be set before the loop runs, because the callbacks use
    // both.
    g_record = argv[1];
    g_node = g_dbus_node_info_new_for_xml(kXml, nullptr);
    g_bus_own_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE, on_bus, on_name,
                   on_lost, nullptr, nullptr);
    g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, on_name,
                   on_lost, nullptr, nullptr);
    g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, on_name,
                   on_lost, nullptr, nullptr);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    // Nothing quits this loop: the process ends through on_lost or when it is killed.
    g_main_loop_run(loop);
    return 0;
}
