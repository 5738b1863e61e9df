// The process's logging: our console sink on standard output (info and above, colour unless
// NO_COLOR says otherwise) and a bridge that feeds GLib's log (GTK and WebKit log through it)
// into the same sink at the same maximum level.
#pragma once

#include <string_view>

#include "kestrin/log.hpp"
#include "kestrin/result.hpp"

namespace kestrin_gui {

// The log target of the application's own lines.
inline constexpr std::string_view log_target = "kestrin_gui";

// Installs both, once per process. Fails when a sink is already installed or the GLib bridge is
// already in place; the error text is the cause, and the caller reports it as "Unable to install
// global subscriber: <cause>".
kestrin::Status install_logging();

// The GLib log writer behind the bridge, for tests: forwards one GLib record (its MESSAGE and
// GLIB_DOMAIN fields) at the matching level: ERROR and CRITICAL as Error, WARNING as Warn,
// MESSAGE and INFO as Info, DEBUG as Debug. The target is the GLib domain ("glib" without one).
void forward_glib_record(int glib_level, const char* domain, const char* message);

}  // namespace kestrin_gui
