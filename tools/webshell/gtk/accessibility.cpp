// The accessibility bus that WebKit hands to the web process's sandbox.
//
// WebKit starts the sandbox's D-Bus proxy under bubblewrap with the folder of the accessibility
// bus's socket bound in, and ends the whole program when that proxy cannot start. A bus can be
// advertised after its socket is gone: the X root window's AT_SPI_BUS and a session bus's
// accessibility launcher both outlive the folder of a bus started for a session whose home or
// runtime folder was removed, and AT_SPI_BUS_ADDRESS outlives the desktop session it came from.
// GTK only warns about such a bus; WebKit would take the program down with its first web process.
//
// So before the first web process starts, the bus is looked up where GTK's own accessibility
// looks (AT_SPI_BUS_ADDRESS, the X root window, the session bus's launcher) and settled in
// AT_SPI_BUS_ADDRESS, which WebKit reads first whatever its version: the address itself when its
// local socket answers (the web view then joins the bus the window's accessibility is on), and
// "disabled:" (no bus) when it does not (the web view then goes without, as GTK already does). An
// address that is not local stays WebKit's to use, and so does the lack of one.
#include <string>
#include <string_view>

#include "backend.hpp"
#include "kestrin/log.hpp"
#include "kestrin/text.hpp"

// Last: the X11 headers define macros (Status, None, ...) that the headers above use as names.
#include <gdk/gdkx.h>

namespace webshell::gtk {
namespace {

constexpr const char* address_variable = "AT_SPI_BUS_ADDRESS";

// The address an X display's root window advertises ("" for none, or on another display kind).
std::string root_window_address() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return {};
    GdkAtom type = nullptr;
    gint format = 0;
    gint length = 0;
    guchar* data = nullptr;
    if (!gdk_property_get(gdk_get_default_root_window(), gdk_atom_intern_static_string("AT_SPI_BUS"),
                          gdk_atom_intern_static_string("STRING"), 0, 4096, FALSE, &type, &format, &length, &data)) {
        return {};
    }
    std::string address;
    if (data && format == 8 && length > 0) address.assign(reinterpret_cast<const char*>(data), std::size_t(length));
    g_free(data);
    return address;
}

// The address the session bus's accessibility launcher gives ("" without a session bus or launcher).
std::string session_launcher_address() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return {};
    GVariant* reply =
        g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
                                    G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    g_object_unref(bus);
    if (!reply) return {};
    const gchar* address = nullptr;
    g_variant_get(reply, "(&s)", &address);
    std::string result = address ? address : "";
    g_variant_unref(reply);
    return result;
}

// The address from the X root window, or else from the session bus (GTK's order).
std::string display_address() {
    if (auto root = root_window_address(); !root.empty()) return root;
    return session_launcher_address();
}

// True when every address in the list (";"-separated) is a local socket: a connection to one
// is made or refused at once.
bool local_only(std::string_view address) {
    while (!address.empty()) {
        const auto end = address.find(';');
        const auto entry = address.substr(0, end);
        if (!entry.empty() && !entry.starts_with("unix:")) return false;
        if (end == std::string_view::npos) break;
        address.remove_prefix(end + 1);
    }
    return true;
}

bool answers(const std::string& address) {
    GError* error = nullptr;
    GIOStream* stream = g_dbus_address_get_stream_sync(address.c_str(), nullptr, nullptr, &error);
    if (!stream) {
        g_clear_error(&error);
        return false;
    }
    g_io_stream_close(stream, nullptr, nullptr);
    g_object_unref(stream);
    return true;
}

}  // namespace

void settle_accessibility_bus() {
    const char* set = g_getenv(address_variable);
    const bool from_environment = set && *set;
    const std::string address = from_environment ? std::string(set) : display_address();
    if (address.empty() || !local_only(address)) return;
    if (answers(address)) {
        if (!from_environment) g_setenv(address_variable, address.c_str(), TRUE);
        return;
    }
    kestrin::log::warn(log_target, "The accessibility bus {} does not answer: the web view goes without one",
                       kestrin::text::escape_for_log(address));
    g_setenv(address_variable, "disabled:", TRUE);
}

}  // namespace webshell::gtk
